// glb_import.hpp — bringing a GLB model the user chose into the profile's
// 3D model store.
//
// The chosen file is validated, copied under its SHA-256 into the
// `model3d/imported` folder of the cache folder (atomically, owner-only; a
// copy already there is reused when it still validates) and the stored copy
// validated again against that digest, so a file changed while it was being
// copied is never taken. Any failure is the one message the user acts on.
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
