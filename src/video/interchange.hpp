// interchange.hpp — a clip's edit and grade written for other editing and
// grading programs, without rendering anything.
//
// Three export nodes read the clip's plan tree, flattened into timeline
// leaves (one contiguous piece of one source file each, in timeline order),
// and write one file into the export folder:
// - Video EDL Export: a CMX3600 edit decision list (".edl"), frames at each
//   source's own rate and non-drop-frame timecodes at its nominal rate;
// - Video FCPXML Export: an FCPXML 1.10 document (".fcpxml"), one asset per
//   distinct source (the file named by its `media-rep`, as the format's
//   document type requires) and one asset clip per leaf;
// - Video LUT Export: a ".cube" 3D look-up table of the clip's recorded
//   auto grade (channel gains, then contrast, then saturation).
// They return the clip unchanged and write nothing in a preview run.
//
// Times stay exact fractions until a frame is counted: a time t at rate r is
// frame floor(t x r + 1/2). File and clip names enter the EDL as one line
// each: control characters and line separators become blanks and bytes that
// are not UTF-8 become U+FFFD, so no name can add an event line.
//
// The flattening walks the plan tree with its own stack, so a tree of any
// depth is safe. No state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fraction.hpp"
#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "media/clip.hpp"
#include "video/node_types.hpp"

namespace tessary::video {

// One contiguous piece of one source file on the output timeline.
struct TimelineLeaf {
  std::filesystem::path source_path;
  std::string source_id;           // the source's content digest
  core::Rational source_start;     // seconds from the start of the source file
  core::Rational source_end;       //
  core::Rational record_duration;  // seconds it occupies on the timeline
  core::Rational fps;              // the source's frame rate
};

// The leaves of `clip` in timeline order (see the header).
std::vector<TimelineLeaf> timeline_leaves(const media::Clip& clip);

// floor(t x rate + 1/2).
core::BigInt frame_at(const core::Rational& seconds, const core::Rational& rate);
// "HH:MM:SS:FF" of `frame` at the nominal rate of `rate` (at least 1; the
// rate rounded half to even, so 29.97 counts 30 and 12.5 counts 12); hours
// take more digits when they need them.
std::string timecode(const core::BigInt& frame, const core::Rational& rate);

// The CMX3600 text; `title` absent uses the clip's name. ValueError "EDL
// Export requires a nonempty timeline".
std::string cmx3600_text(const media::Clip& clip, const std::optional<std::string>& title = std::nullopt);

// The FCPXML 1.10 document; `project_name` absent uses the clip's name.
// ValueError "FCPXML Export requires a nonempty timeline".
std::string fcpxml_bytes(const media::Clip& clip, const std::optional<std::string>& project_name = std::nullopt);

// The ".cube" table of `size` points per axis (ValueError "Cube size must
// be between 2 and 129" outside 2..129). ValueError "LUT Export
// requires a graded clip" without a `video_grade` record, "Graded clip
// contains invalid RGB gains" unless it holds three finite gains.
std::string cube_bytes(const media::Clip& clip, std::int64_t size = 33);

// The file name an interchange export writes: `pattern` (absent or empty:
// "{name}" + extension) with "{name}" replaced by the clip's name, its last
// path component, every character but letters, digits, blank, "_", "-" and
// "." replaced by "_", blanks and dots stripped from both ends, and the
// extension appended unless it already ends the name (case ignored).
std::string interchange_file_name(const std::optional<std::string>& pattern, std::string_view clip_name,
                                  std::string_view extension);

// The handlers: input `video` (TypeError "Interchange export requires a
// video clip"), parameters `output_dir`, `filename`, `on_existing` and, for
// the LUT, `cube_size` (ValueError "Cube size must be between 2 and 129",
// checked first). Each returns the clip on its Video port.
core::Value video_edl_export_handler(executor::NodeContext& context, const core::Mapping& params,
                                     const core::Mapping& inputs);
core::Value video_fcpxml_export_handler(executor::NodeContext& context, const core::Mapping& params,
                                        const core::Mapping& inputs);
core::Value video_lut_export_handler(executor::NodeContext& context, const core::Mapping& params,
                                     const core::Mapping& inputs);

// The local video node types this file handles, declared with their handlers.
std::span<const VideoNodeType> interchange_node_types();

}  // namespace tessary::video
