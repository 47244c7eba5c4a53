// The desktop program's entry point.
//
// Start-up order matters: the model-cache environment variables are set here,
// before any thread exists, because setenv is not safe once other threads may
// read the environment.
#include <cstdio>
#include <exception>

#include "core/error.hpp"
#include "core/release_identity.hpp"
#include "storage/storage_locations.hpp"

int main() {
  try {
    const auto paths = tessary::storage::TessaryPaths::create();
    tessary::storage::configure_model_cache_environment(paths.models);
    std::printf("Tessary (%.*s) %.*s\n", static_cast<int>(tessary::core::APP_NAME.size()),
                tessary::core::APP_NAME.data(), static_cast<int>(tessary::core::APP_VERSION.size()),
                tessary::core::APP_VERSION.data());
    std::printf("data folder: %s\n", paths.library_root.c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Tessary could not start: %s: %s\n", tessary::error_kind_of(error),
                 error.what());
    return 1;
  }
}
