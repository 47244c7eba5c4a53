// storyboard_timeline.hpp — a storyboard rendered as one MP4 film.
//
// A dedicated storyboard (a compositor state whose only layer is a
// storyboard) becomes a film in which every shot is shown for its duration as
// a one-frame board (`timeline_shot`: the shot alone, its pixel styles scaled
// to the export size, its board number kept) flattened onto white, carrying
// the shot video's trimmed audio or silence; the shots are joined in board
// order. Shot boundaries fall on the frame nearest the running time, so no
// drift accumulates over a long board.
//
// `render_timeline` streams raw BGRA frames, one at a time, from a decoder
// child (video shots) through the compositor into one encoder child that
// makes the whole film beside its audio (every shot's trimmed sound or
// silence, joined in board order), index at the front. A still shot is
// composited once and its bytes repeated; a video shot redraws only its
// image's window of the board for each decoded frame (shot_frames.hpp), its
// texts drawn once with its first frame. Every child is spawned through the
// job (timeline_jobs.hpp), so stopping the job kills them; a child that dies
// early ends the export with "The video encoder could not finish this
// export", never with SIGPIPE. Whatever happens, no child is left, and a
// failed or cancelled export leaves no destination file and no `url` or
// `path` on its job. The encoder writes into a temporary file beside the
// destination that names this process (media's `atomic_render`), renamed
// into place once the film is whole, so a killed service leaves only a
// temporary that the next start sweeps.
//
// Publishing (the route's export) is the caller's: `TimelineServices`
// carries the preview registration and the publication into the user's
// export folder, which live above this library.
//
// Threads: `render_timeline` runs on the caller's thread (the registry's
// worker or a node's item thread) and writes its job's status fields.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "creative/compositor_state.hpp"
#include "creative/timeline_jobs.hpp"

namespace tessary::image_io {
class ImageStore;
}  // namespace tessary::image_io

namespace tessary::creative {

inline constexpr std::string_view INVALID_VIDEO_RANGE_MESSAGE = "Invalid video trim or volume";
inline constexpr std::string_view INVALID_AUDIO_MUTE_MESSAGE = "Invalid audio mute";
inline constexpr std::string_view NO_READABLE_FRAMES_MESSAGE = "The video contains no readable frames in this trim";
inline constexpr std::string_view INVALID_STORED_IMAGE_MESSAGE = "Invalid stored image";
// A shorter trim would hold less than three frames at 30 fps.
inline constexpr double MIN_TRIM_SECONDS = 0.099;
// How far past the probed duration an `out_point` may reach (containers and
// the interface's player disagree by about a frame).
inline constexpr double TRIM_END_TOLERANCE = 0.05;

// The part of a shot video that plays: seconds from its start, and the
// volume (0 when muted).
struct VideoRange {
  double start = 0.0;
  double end = 0.0;
  double volume = 1.0;
  bool operator==(const VideoRange&) const = default;
};

// The range of a shot source's `video` member against the probed duration.
// ValueError INVALID_VIDEO_RANGE_MESSAGE for an `in_point`, `out_point` or
// `volume` that is not a finite non-boolean number, breaks 0 <= start < end
// <= duration + 0.05, trims less than 0.099 s or has a volume outside 0..1;
// INVALID_AUDIO_MUTE_MESSAGE for a `muted` that is not a boolean. The end is
// clamped to the duration.
VideoRange video_range(const core::Json& video, double duration);

// The compositor state of shot `index` of `export_state` (normalized state
// JSON with a storyboard as its first layer) at `width` x `height`. The
// errors of `CompositorState::from_dict` for a scaled or renumbered style
// that leaves its bounds ("Invalid style.number_start").
CompositorState timeline_shot(const core::Json& export_state, std::size_t index, int width, int height);

// The export size of a canvas: its long edge becomes `resolution`, both
// sides even and at least 2 (halves rounded to even).
std::pair<int, int> timeline_export_size(std::int64_t canvas_width, std::int64_t canvas_height, int resolution);

// The video of a video shot, as probed.
struct ShotVideo {
  std::filesystem::path path;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool has_audio = false;
  VideoRange range;
};

// One frame of the board, in board order.
struct ShotPlanEntry {
  std::string key;                                           // "storyboard.<group>.<frame>.image"
  std::optional<std::filesystem::path> path = std::nullopt;  // the still (or the video's poster); none: no source
  std::optional<ShotVideo> video = std::nullopt;
};
using ShotPlan = std::vector<ShotPlanEntry>;

struct ShotPlanOptions {
  // Turns a source's `path` value into the file to read (raising what the
  // caller refuses); absent: the text as it stands.
  std::function<std::filesystem::path(const core::Json& path)> resolve = {};
  // Only "linked" and "input" sources may be video shots.
  bool video_kinds_only = false;
  std::function<void()> check_cancelled = {};
};

// The plan of every frame of `state`'s first storyboard layer, from the
// shot sources (a source entry whose `path` equals its `video` member's
// `poster_path` is a video shot: probed, its range from `video_range`).
// Muted or missing sources plan no file. The errors of `resolve`, the
// probe and `video_range`.
ShotPlan storyboard_shot_plan(const CompositorState& state, const core::Json& sources,
                              const std::filesystem::path& ffprobe, const ShotPlanOptions& options = {});

// What a route's export needs beyond the render.
struct TimelinePublication {
  // Registers the private copy for the interface; answers its URL.
  std::function<std::string(const std::filesystem::path& file)> register_preview;
  // Copies the file into the user's export folder under `filename`, calling
  // `before_publish` once the bytes are safely written and before the file
  // takes its name; answers the published path.
  std::function<std::filesystem::path(const std::filesystem::path& file, const std::string& filename,
                                      const std::function<void()>& before_publish)>
      publish;
};

struct TimelineServices {
  const image_io::ImageStore& images;
  // The pixel store's folder: a ".npy" still inside it is a stored record.
  std::filesystem::path images_folder;
  // Where the default destination and the private work folder go.
  std::filesystem::path previews_folder;
};

struct TimelineRequest {
  core::Json export_state;
  ShotPlan plan;
  int width = 0;
  int height = 0;
  int fps = 30;
  std::filesystem::path ffmpeg;
  // Absent: "storyboard_timeline_<job id>.mp4" in the previews folder.
  std::optional<std::filesystem::path> destination = std::nullopt;
  // Absent: the file stays where it was rendered (`path` names it).
  std::optional<TimelinePublication> publication = std::nullopt;
  // The workflow and node named in the export file name; without a
  // workflow, one named after the board holding a node "storyboard" of
  // `node_type`.
  core::Json workflow = nullptr;
  std::string node_id = {};
  std::string node_type = {};
};

// Renders the whole timeline into `job`; never raises: the outcome is the
// job's status ("complete", "failed" with its error, or "cancelled").
void render_timeline(TimelineJob& job, const TimelineServices& services, const TimelineRequest& request);

}  // namespace tessary::creative
