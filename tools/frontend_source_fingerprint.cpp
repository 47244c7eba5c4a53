// frontend_source_fingerprint — prints the fingerprint of the interface's
// sources, which the interface's build stamps into its script bundle.
//
//   frontend_source_fingerprint [FOLDER]
//
// FOLDER defaults to the program's packaged "web" folder.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "storage/frontend_fingerprint.hpp"
#include "storage/storage_locations.hpp"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fputs("usage: frontend_source_fingerprint [FOLDER]\n", stderr);
    return 2;
  }
  try {
    const std::filesystem::path folder =
        argc == 2 ? std::filesystem::path(argv[1]) : tessary::storage::resource_root() / "web";
    const std::string line = tessary::storage::frontend_source_fingerprint(folder) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "frontend_source_fingerprint: %s\n", error.what());
    return 1;
  }
}
