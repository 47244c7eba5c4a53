// export_delivery.hpp — publishing a finished export into the user's folder.
//
// Every export of this folder writes its file under a hidden temporary name
// in the destination folder first ("." + name + "." + unique part +
// extension, so `exports::remove_stale_export_temporaries` knows it); this
// makes it durable and owner-only and then moves it into place through the
// run's gate, so no export appears once a cancel was answered: "rename"
// never replaces a file (the first free "<stem>_<n><extension>"), "overwrite"
// replaces the destination atomically. The `exported` and `artifact` events
// (the latter counts the file among the job's artifacts) and the run's
// record of exported files follow the move.
//
// Any thread; no state.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/file_primitives.hpp"
#include "executor/node_context.hpp"

namespace tessary::video::internal {

// The folder, the name and the replace rule of one export.
struct ExportPlace {
  std::filesystem::path folder;
  std::filesystem::path requested;
  bool overwrite = false;
};

// The folder an export with the `output_dir` parameter `configured` goes
// to: it, else the settings' default output folder, else the built-in
// default; "~" expanded, absolute, links resolved.
std::filesystem::path export_folder(const executor::NodeContext& context, std::string_view configured);

// A fresh hidden temporary file for `place` in its folder (created first),
// after the stale temporaries of ended writers there are swept.
core::TemporaryFile export_temporary(const ExportPlace& place, std::string_view extension);

// Copies the whole file at `source` (no final link followed) into the open
// `target_fd`, in the kernel where the file system can (a shared-extent copy
// where it offers one), starting the disk writes as it goes; read and write
// otherwise. The errors of the system.
void copy_into_export(const std::filesystem::path& source, int target_fd);

// Syncs and restricts the written `temporary` (through its descriptor while
// it is open, which is then closed), then moves it into place through the
// run's gate and emits "exported" {"path", "message": "Exported <file
// name>"} and "artifact" {"path", "name", "content_sha256"}: the content
// identity of what was exported (a video export's rendered clip), which the
// job adds to its artifact ids. Returns the final path (empty when the run
// was cancelled and nothing was published). `temporary` is committed once
// moved; on every other path it removes itself.
std::filesystem::path publish_export(executor::NodeContext& context, const ExportPlace& place,
                                     core::TemporaryFile& temporary, std::string_view content_sha256);

}  // namespace tessary::video::internal
