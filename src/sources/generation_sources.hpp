// generation_sources.hpp — the generation results a loaded workflow names,
// brought up to date with the files as they are now.
//
// A node keeps a history of generations ("generations": entries whose
// "result" and "before_result" are image descriptors) and names the selected
// one by its result's digest ("generation_identity"). A source-backed result
// ("source_size" and "source_mtime_ns" both set) is the user's own file, named
// by a fingerprint of path, size and modification time; a workflow embedded in
// an exported file cannot know the final fingerprint of that very file, and a
// linked file may have changed since. `refresh_generation_sources` references
// each such authorised file again (once per distinct path and name, reading
// only the file status and, when the saved facts no longer match, its header,
// those header reads on a few threads) and rewrites the descriptors, moving the node's selected
// generation to the new digest. A run still binds the snapshot it was given.
//
// `consolidated_generation` points a stored result that lives in another
// profile's image cache at its byte-identical copy under "Profile Imports" in
// the Portable Assets folder (compared by SHA-256; links never followed).
//
// Pure apart from the image store's metadata cache, which the caller owns for
// the call. The workflow is taken by value and refreshed where it lies: a
// caller done with its workflow moves it in and pays for no copy, and one
// that keeps it gets a copy to refresh.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.hpp"

namespace tessary::image_io {
class ImageStore;
}  // namespace tessary::image_io

namespace tessary::sources {

inline constexpr const char* PROFILE_IMPORTS_FOLDER = "Profile Imports";
inline constexpr std::size_t MAX_GENERATION_SOURCE_WORKERS = 8;

// Refreshed descriptors are written in the local API's form
// (`image_io::image_descriptor`).
struct GenerationSourceRefresh {
  const image_io::ImageStore& store;
  // Whether the service may read each file of `paths` (one answer per path,
  // in order). Asked once per refresh, with every distinct path the workflow
  // names, so the trust rules are prepared once for them all.
  std::function<std::vector<bool>(const std::vector<std::string>& paths)> authorized;
  std::optional<std::filesystem::path> portable_assets;
};

// `workflow`, refreshed.
core::Json refresh_generation_sources(core::Json workflow, const GenerationSourceRefresh& refresh);

// `descriptor`, or a copy pointing at its profile import.
core::Json consolidated_generation(const core::Json& descriptor, const std::filesystem::path& portable_assets);

}  // namespace tessary::sources
