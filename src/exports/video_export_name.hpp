// video_export_name.hpp — the file name of an exported video.
//
// Every video that leaves for the user's folders (Video Export, Compress
// Export, the storyboard timeline) is named here, from the export pattern
// filled with the tokens of the workflow, the producing node and the video
// (described as an `ExportSubject`), plus its "name". The name is reduced to
// one path component of letters and digits of any script, blanks, "_", "-"
// and ".", so no token can reach another folder or hide the file.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "exports/export_naming.hpp"

namespace tessary::exports {

// `text` with every character but letters and digits of any script, blank,
// "_", "-" and "." (a byte that is not UTF-8 included) replaced by "_".
std::string file_safe(std::string_view text);

// The file name of an exported video, ending in ".mp4": the pattern (absent
// or blank: the default export pattern, with "_compressed" when
// `compressed`) without a trailing ".mp4", filled with the export tokens of
// `workflow`, `node_id` and the video plus "name", then reduced to one path
// component of letters, digits, blanks, "_", "-" and "." ("video" when
// nothing is left). ValueError "Invalid export filename token: ...".
std::string video_export_filename(const core::Json& workflow, std::string_view node_id, const ExportSubject& video,
                                  const std::optional<std::string>& pattern, bool compressed = false);

}  // namespace tessary::exports
