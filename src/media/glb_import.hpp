// glb_import.hpp — bringing a GLB model the user chose into the profile's
// 3D model store.
//
// The chosen file is validated and copied under its SHA-256 into the
// content-addressed store `model3d/imported` of the cache folder
// (`<d[0:2]>/<d[2:4]>/<d>.glb`, written once, read-only and owner-only, as
// generated models are; a model stored already is kept). The copy is checked
// against the digest before it is published and the stored file again
// after, so a file changed while it was being copied is never taken. Models
// imported before the store was sharded stay where they are
// (`model3d/imported/<d>.glb`): they are read like any model under
// `model3d`. Any failure is the one message the user acts on.
// Any thread may call it; two imports of one file write the same content.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "media/glb_validation.hpp"

namespace tessary::media {

inline constexpr std::string_view GLB_IMPORT_FAILED_MESSAGE = "Choose a valid GLB 3D model.";
inline constexpr std::string_view IMPORTED_MODEL_PROVIDER = "Imported";
inline constexpr std::string_view IMPORTED_MODEL_NAME = "Imported GLB";

struct ImportedGlb {
  ValidatedGlb stored;  // the copy in the store
  std::string name;     // the given name, else the chosen file's name
};

// ValueError GLB_IMPORT_FAILED_MESSAGE for whatever goes wrong (a link, not
// a GLB, larger than MAX_GLB_BYTES, unreadable, the store not writable).
ImportedGlb import_glb(const std::filesystem::path& source, const std::filesystem::path& cache_folder,
                       std::string_view name = {});

}  // namespace tessary::media
