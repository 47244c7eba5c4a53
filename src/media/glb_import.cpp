#include "media/glb_import.hpp"

#include <fcntl.h>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/logging.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"

namespace tessary::media {

namespace fs = std::filesystem;

namespace {

ValidatedGlb stored_copy(const ValidatedGlb& chosen, const fs::path& store) {
  const fs::path target = store / (chosen.content_sha256 + ".glb");
  if (core::entry_exists(target)) {
    try {
      return validate_glb_file(target, MAX_GLB_BYTES, {store}, chosen.content_sha256);
    } catch (const Error&) {
      // A damaged or foreign file under this name is replaced below.
    }
  }
  core::write_file_atomic_with(target, [&](int fd) {
    const core::UniqueFd source = core::open_file(chosen.path, O_RDONLY | O_NOFOLLOW);
    core::copy_descriptor_contents(source.get(), fd, chosen.path.string());
  });
  return validate_glb_file(target, MAX_GLB_BYTES, {store}, chosen.content_sha256);
}

}  // namespace

ImportedGlb import_glb(const fs::path& source, const fs::path& cache_folder, std::string_view name) {
  try {
    const ValidatedGlb chosen = validate_glb_file(source, MAX_GLB_BYTES);
    const fs::path store = cache_folder / "model3d" / "imported";
    core::create_private_directories(store);
    ImportedGlb imported{.stored = stored_copy(chosen, store), .name = core::strip_text(name)};
    if (imported.name.empty()) imported.name = chosen.path.filename().string();
    return imported;
  } catch (const Error& error) {
    core::log_warning(std::string("a 3D model could not be imported (") + error.kind() + ")");
    throw ValueError(std::string(GLB_IMPORT_FAILED_MESSAGE));
  }
}

}  // namespace tessary::media
