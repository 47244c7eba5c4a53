#include "media/glb_import.hpp"

#include <fcntl.h>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/logging.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "storage/cache_keys.hpp"
#include "storage/cache_store.hpp"

namespace tessary::media {

namespace fs = std::filesystem;

namespace {

// The chosen model in the content-addressed store, written once under its
// digest (read-only, owner-only). The copy is validated against the digest
// before it is published, so a file changed while it was copied never takes
// the digest's place; a model stored already is kept as it is.
ValidatedGlb stored_copy(const ValidatedGlb& chosen, const fs::path& root) {
  const storage::CacheStore store(root);
  const fs::path stored = store.write(chosen.content_sha256, ".glb", [&](const fs::path& temporary) {
    {
      const core::UniqueFd source = std::move(core::require_outside_file(chosen.path).fd);
      core::UniqueFd copy = core::open_file(temporary, O_WRONLY | O_TRUNC | O_NOFOLLOW);
      core::copy_descriptor_contents(source.get(), copy.get(), chosen.path.string());
      copy.close();
    }
    // The source was checked whole; a copy with its digest is the same file.
    if (storage::sha256_file(temporary) != chosen.content_sha256) throw ValueError(std::string(GLB_INTEGRITY_MESSAGE));
  });
  return validate_glb_file(stored, MAX_GLB_BYTES, {store.root()}, chosen.content_sha256);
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
