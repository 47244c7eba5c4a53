// removed_generations.hpp — exported files of removed generations, set aside
// instead of deleted.
//
// When the user removes a generation from a node, the image exported for it
// moves into "Removed Generations" directly inside the export folder, and an
// undo moves it back. `move_generation_export` finds the export among the
// regular, non-link image files of the export folder: its source fingerprint
// or (for a file named after its digest) its bytes must give the generation's
// digest, and its embedded workflow must hold the producing node. Names with
// the digest's first 12 digits are tried first, then the newest files.
//
// Neither move ever replaces a file: each destination name is claimed by a
// rename that refuses a taken name, and a name taken meanwhile (even between
// a look and the move) only sends the file on to the next free
// "<stem> 2<ext>", "<stem> 3<ext>", ...
//
// Every refusal (a bad digest, no matching export, a linked or misplaced
// removal folder, a file already gone) is an empty result; errors of the move
// itself propagate. The functions keep no state; callers that keep undo tokens
// serialise both moves under one lock of their own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::cleanup {

inline constexpr std::string_view REMOVED_GENERATIONS_FOLDER = "Removed Generations";

struct GenerationExportMove {
  std::string token;  // 32 lowercase hex digits, random
  std::filesystem::path old_path;
  std::filesystem::path new_path;
};

// Moves the export of the generation `content_sha256` made by `node_id` (any
// node when empty) from `export_folder` into its "Removed Generations".
std::optional<GenerationExportMove> move_generation_export(const std::filesystem::path& export_folder,
                                                           std::string_view content_sha256, std::string_view node_id);

// Moves `moved_path` (a file directly inside the removal folder) back into
// `export_folder` under the last part of `former_name`; the restored path.
std::optional<std::filesystem::path> restore_generation_export(const std::filesystem::path& export_folder,
                                                               const std::filesystem::path& moved_path,
                                                               std::string_view former_name);

}  // namespace tessary::cleanup
