/*
 * Turns a storyboard into one film: each board frame becomes a shot, composited as a one-frame
 * board, flattened onto white and piped as raw BGRA to a single ffmpeg child that also mixes the
 * sound. `storyboard_shot_plan` is run beforehand to choose a still or a trimmed video per shot,
 * and its entries must stand in board order, because one index picks both the plan entry and the
 * board frame. `render_timeline` then drives `TimelineRender::run`, which fixes the frame counts
 * first, since pictures and audio are both cut to them. The job object is shared by all steps: it
 * spawns the children, is polled for cancellation, and receives progress, paths and the final
 * status.
 */
#include "creative/storyboard_timeline.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/logging.hpp"
#include "core/number_text.hpp"
#include "core/path_rules.hpp"
#include "creative/compositor_render.hpp"
#include "creative/shot_frames.hpp"
#include "creative/storyboard_document.hpp"
#include "exports/video_export_name.hpp"
#include "image_io/image_store.hpp"
#include "image_io/npy_format.hpp"
#include "image_io/pixel_array.hpp"
#include "media/clip_render.hpp"
#include "media/encoder_policy.hpp"
#include "media/media_probe.hpp"
#include "media/pipe_io.hpp"

namespace tessary::creative {

namespace fs = std::filesystem;
using core::Json;
using image_io::PixelArray;

namespace {

// Slack for decimal fractions read as binary ones (1.099 - 1.0 < 0.099).
constexpr double EPSILON = 1e-9;

// Pixel-valued style fields, scaled with the export size.
constexpr std::array<std::string_view, 13> PIXEL_FIELDS = {
    "border_width",        "group_radius",         "image_margin",        "text_padding",        "frame_padding",
    "image_padding",       "group_border_width",   "image_border_width",  "caption_top_padding", "heading_top_padding",
    "number_text_padding", "caption_side_padding", "heading_side_padding"};

// One spelling for the numbers put into ffmpeg arguments and filter graphs: seconds, and the
// volume too.
std::string text_form(double value) { return core::seconds_text(value); }

// A non-boolean finite number under `key`, or `fallback` when absent or null.
double range_number(const Json& video, const char* key, double fallback) {
  // Absent and null both mean the default, while a boolean, a string or a non-finite number is an
  // error and not a reason to fall back.
  const auto* found = core::find_member(video, key);
  if (found == nullptr || found->is_null()) return fallback;
  if (!found->is_number()) throw ValueError(std::string(INVALID_VIDEO_RANGE_MESSAGE));
  const double value = found->get<double>();
  if (!std::isfinite(value)) throw ValueError(std::string(INVALID_VIDEO_RANGE_MESSAGE));
  return value;
}

// The record's own mode wins over the board style's, so a frame override can change it alone. A
// value that is not a string counts as absent, and with neither present the radius is taken to be
// in pixels.
std::string mode_of(const Json& record, const Json& style, const std::string& key) {
  for (const Json* source : {&record, &style}) {
    const auto found = source->find(key);
    if (found != source->end() && found->is_string()) return found->get<std::string>();
  }
  return "pixels";
}

// Scales the pixel-valued fields `record` holds; `style` is the board style
// the radius modes fall back to.
void scale_pixel_fields(Json& record, const Json& style, double factor) {
  if (!record.is_object()) return;
  // Fields are changed in place and only numbers are touched. With factor 0.5, a `border_width` of
  // 4 becomes 2 and a `group_radius` of 10 becomes 5.
  for (auto& [key, value] : record.items()) {
    if (!value.is_number()) continue;
    const bool size = key.ends_with("_size");
    const bool pixels = std::find(PIXEL_FIELDS.begin(), PIXEL_FIELDS.end(), key) != PIXEL_FIELDS.end();
    // A radius is a pixel length only in "pixels" mode: at factor 0.5 a pixel radius of 16 becomes
    // 8, while in another mode it stays 16, because the export size must not alter it.
    const bool radius = (key == "radius" && mode_of(record, style, "radius_mode") == "pixels") ||
                        (key == "image_radius" && mode_of(record, style, "image_radius_mode") == "pixels");
    if (!size && !pixels && !radius) continue;
    double scaled = value.get<double>() * factor;
    // Text sizes stop at 1 so that a small export cannot shrink them towards zero: 1.5 at factor
    // 0.5 gives 1.0, not 0.75. Widths and paddings have no such floor.
    if (size) scaled = std::max(1.0, scaled);
    value = scaled;
  }
}

// Straight colour over white, for every (alpha, colour) pair.
const std::array<std::uint8_t, 256 * 256>& over_white() {
  // Built once on first use, which C++ makes thread-safe, then only read. The index is alpha * 256
  // + colour: black at alpha 128 gives 127, and alpha 0 gives 255 whatever the colour.
  static const auto table = [] {
    std::array<std::uint8_t, 256 * 256> out{};
    for (int a = 0; a < 256; ++a) {
      const double alpha = a / 255.0;
      for (int c = 0; c < 256; ++c) {
        out[a * 256 + c] = static_cast<std::uint8_t>(core::round_half_even(c * alpha + 255.0 * (1.0 - alpha)));
      }
    }
    return out;
  }();
  return table;
}

// Flattens the window of `composite` into the same pixels of `frame` (a
// whole frame of the composite's size, made so when it is not).
void flatten_onto_white(const PixelArray& composite, const SurfaceWindow& window, std::vector<std::uint8_t>& frame) {
  const auto& table = over_white();
  const std::size_t width = static_cast<std::size_t>(composite.width());
  // Keeps the pixels outside the window from the previous call when the size is unchanged, which
  // lets a video shot redraw only its changed part. A frame that starts empty is filled with zeros
  // here, so its first window has to cover everything that should be seen.
  frame.resize(width * static_cast<std::size_t>(composite.height()) * 4);
  for (int y = window.y; y < window.y + window.height; ++y) {
    // An offset in samples, four per pixel. It serves as a byte offset for the 8-bit frame and,
    // added to a 16-bit pointer, as the same sample in a wide composite.
    const std::size_t first = (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(window.x)) * 4;
    std::uint8_t* out = frame.data() + first;
    const std::size_t pixels = static_cast<std::size_t>(window.width);
    if (composite.bit_depth() == 16) {
      // 16-bit samples come down to 8 bits, rounded.
      const auto* wide = reinterpret_cast<const std::uint16_t*>(composite.data()) + first;
      for (std::size_t p = 0; p < pixels; ++p) {
        std::uint8_t narrow[4];
        for (int k = 0; k < 4; ++k) {
          // Dividing by 257 maps 65535 exactly to 255; a half-scale 32768 gives about 127.5019 and
          // rounds to 128.
          narrow[k] = static_cast<std::uint8_t>(core::round_half_even(wide[4 * p + k] / 257.0));
        }
        // The alpha sample selects a row of 256 results, so each colour channel then costs one
        // lookup. The frame's own alpha is written as 255, since nothing shows through after
        // flattening.
        const std::uint8_t* row = &table[narrow[3] * 256];
        out[4 * p] = row[narrow[0]];
        out[4 * p + 1] = row[narrow[1]];
        out[4 * p + 2] = row[narrow[2]];
        out[4 * p + 3] = 255;
      }
      continue;
    }
    const std::uint8_t* in = composite.data() + first;
    for (std::size_t p = 0; p < pixels; ++p) {
      const std::uint8_t* row = &table[in[4 * p + 3] * 256];
      out[4 * p] = row[in[4 * p]];
      out[4 * p + 1] = row[in[4 * p + 1]];
      out[4 * p + 2] = row[in[4 * p + 2]];
      out[4 * p + 3] = 255;
    }
  }
}

void flatten_onto_white(const PixelArray& composite, std::vector<std::uint8_t>& frame) {
  flatten_onto_white(composite, SurfaceWindow{0, 0, composite.width(), composite.height()}, frame);
}

// Both paths are resolved first, so "..", and links in the parts that exist, cannot make an
// outside file appear to be inside. Whole path components are compared, so "images-old" is not
// taken for "images". A path that cannot be resolved counts as outside.
bool inside(const fs::path& file, const fs::path& folder) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(file, error);
  if (error) return false;
  const fs::path root = fs::weakly_canonical(folder, error);
  if (error) return false;
  const auto mismatch = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  return mismatch.first == root.end();
}

// Arrays stored in the images folder are read directly; any other path goes through the image
// store. The result is shared ownership, and the caller must hold it while drawing, because
// `StoryboardSources` keeps bare pointers.
std::shared_ptr<const PixelArray> load_still(const TimelineServices& services, const fs::path& path) {
  if (path.extension() == ".npy" && inside(path, services.images_folder)) {
    try {
      return std::make_shared<const PixelArray>(image_io::read_npy_bgra(path));
    } catch (const ValueError&) {
      throw ValueError(std::string(INVALID_STORED_IMAGE_MESSAGE));
    }
  }
  return services.images.shared_pixels(services.images.reference(path));
}

// Kills and releases a child whatever way the render ends.
struct OwnedChild {
  media::MediaChildRef child;
  ~OwnedChild() { media::end_media_process(child); }
};

// The opening arguments common to the encoder and the decoders. Only errors are logged, and
// callers append their inputs and outputs after these.
std::vector<std::string> tool_head(const fs::path& ffmpeg) {
  return {ffmpeg.string(), "-hide_banner", "-loglevel", "error"};
}

// Only the first layer is looked at, the same one `timeline_shot` rewrites. The returned reference
// points into `state`, so it lasts no longer than that document.
const Json& board_of(const Json& state) {
  const Json& layers = state.at("layers");
  if (!layers.is_array() || layers.empty() || !layers[0].is_object()) {
    throw ValueError("Choose a dedicated Storyboard to export");
  }
  return layers[0].at("storyboard");
}

// Progress counters. `total` comes from the rounded whole duration, so it can be below the number
// of frames really written when very short shots are raised to one frame.
struct Frames {
  std::size_t total = 0;
  std::size_t written = 0;
};

// One encoder child makes the whole film: every shot's frames in board order
// on its standard input, beside the film's audio (each shot's trimmed sound
// or silence, joined in board order), written to the destination with its
// index at the front. Starting it once keeps its threads busy across shot
// boundaries, and a shot costs no tool start, no intermediate file and no
// second pass of its own.
class TimelineRender {
 public:
  // Keeps references only: job, services and request must outlive the object. It is meant for one
  // `run`, because the written count and the texts are not reset between runs.
  TimelineRender(TimelineJob& job, const TimelineServices& services, const TimelineRequest& request)
      : job_(job), services_(services), request_(request) {}

  void run(const fs::path& destination) {
    const Json& board = board_of(request_.export_state);
    const Json& frames = board.at("frames");
    double seconds = 0.0;
    for (const Json& frame : frames) seconds += frame.at("duration").get<double>();
    counts_.total = static_cast<std::size_t>(core::round_half_even(seconds * request_.fps));
    if (const auto found = request_.export_state.find("text_inputs");
        found != request_.export_state.end() && found->is_object()) {
      for (const auto& [key, entry] : found->items()) {
        if (!entry.is_object()) continue;
        const auto text = entry.find("text");
        // A missing or null text becomes an empty string, and a value that is not a string is used
        // in its JSON spelling, so the number 12 draws as "12". These texts must be ready before
        // the first shot, since each shot's options point at this map.
        texts_[key] = text == entry.end() || text->is_null() ? std::string()
                      : text->is_string()                    ? text->get<std::string>()
                                                             : text->dump();
      }
    }

    // Each shot ends on the frame nearest the running time, so no drift
    // accumulates; its audio is cut to its frames.
    std::vector<std::int64_t> shot_frames;
    double elapsed = 0.0;
    std::int64_t planned = 0;
    // Stops at the shorter of the board and the plan, so that both can be indexed by shot without
    // a further check.
    for (std::size_t i = 0; i < frames.size() && i < request_.plan.size(); ++i) {
      elapsed += frames[i].at("duration").get<double>();
      // At 30 fps, three shots of 1.01 s end at 30.3, 60.6 and 90.9, rounded to 30, 61 and 91, and
      // so get 30, 31 and 30 frames. Rounding each alone would give 90.
      const auto boundary = static_cast<std::int64_t>(core::round_half_even(elapsed * request_.fps));
      // A shot too short for a frame still gets one, and a later shot gives it back: at 30 fps,
      // 0.01 s then 1.0 s plan 1 frame and then 30 - 1 = 29. The counts have to be final before
      // the encoder starts, because its audio graph is built from them.
      shot_frames.push_back(std::max<std::int64_t>(1, boundary - planned));
      planned += shot_frames.back();
    }

    job_.check();
    // The encoder fills a temporary file beside the destination that names
    // this process, and the film takes its name only once it is whole: a
    // service killed mid-export leaves a temporary the next start sweeps,
    // never a partial film under the name a reader trusts.
    media::atomic_render(destination, [&](const fs::path& temporary) {
      OwnedChild encoder{spawn_encoder(shot_frames, temporary)};
      for (std::size_t i = 0; i < shot_frames.size(); ++i) {
        job_.check();
        write_shot(i, shot_frames[i], *encoder.child);
      }
      // Closing the input is what tells ffmpeg that the frames have ended; waiting before this
      // would leave both processes waiting for each other. The check after the wait runs before
      // `atomic_render` gets control back, so a job stopped at this point does not complete the
      // film.
      encoder.child->close_input();
      job_.wait(encoder.child);
      job_.check();
    });
  }

 private:
  // The one child that makes the film: raw frames on its standard input,
  // each shot's audio from its own input, the index at the front.
  media::MediaChildRef spawn_encoder(const std::vector<std::int64_t>& shot_frames, const fs::path& destination) {
    // Argument order matters to ffmpeg: options apply to the next input or output named. The
    // format, size and rate therefore precede "pipe:0", which must be the first input for the
    // stream numbers in `audio_arguments` to hold, and the codec options come after the last
    // input.
    std::vector<std::string> encode = tool_head(request_.ffmpeg);
    encode.insert(encode.end(), {"-y", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
                                 std::to_string(request_.width) + "x" + std::to_string(request_.height), "-r",
                                 std::to_string(request_.fps), "-i", "pipe:0"});
    const std::vector<std::string> audio = audio_arguments(shot_frames);
    encode.insert(encode.end(), audio.begin(), audio.end());
    const std::vector<std::string> encoder_args =
        media::video_encoding_args(request_.ffmpeg, media::EncodingRequest{.preset = "fast"});
    encode.insert(encode.end(), encoder_args.begin(), encoder_args.end());
    encode.insert(encode.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "48000", "-ac", "2", "-movflags",
                                 "+faststart", destination.string()});
    media::MediaChildRef encoder = job_.spawn(
        encode,
        {.input = media::ChildStream::PIPE, .output = media::ChildStream::NONE, .error = media::ChildStream::NONE});
    // Asks for room for one whole BGRA frame, four bytes per pixel. The width is widened before
    // multiplying so that the product is not computed in int.
    media::widen_pipe(encoder->input_descriptor(), static_cast<std::size_t>(request_.width) * request_.height * 4);
    return encoder;
  }

  void write_frame(media::MediaChild& encoder, const std::vector<std::uint8_t>& frame,
                   const std::function<void()>& check) {
    // A failed write may be the result of a stopped job, so the job is checked first and the
    // encoder is blamed only if that check returns.
    if (!media::write_to_pipe(encoder.input_descriptor(), frame.data(), frame.size(), check)) {
      job_.check();
      throw RuntimeError(std::string(ENCODER_FAILED_MESSAGE));
    }
    ++counts_.written;
    if (counts_.total > 0) {
      // Drawing fills the first 95 percent: 45 of 90 frames reports 0.475. The cap holds when more
      // frames are written than `total` foresaw, and `render_timeline` sets 1.0 at the end.
      job_.set_progress(std::min(0.95, static_cast<double>(counts_.written) / counts_.total * 0.95));
    }
  }

  // Writes the shot's `count` frames: a still (or a shot without a source)
  // composited once, a video shot once per decoded frame, the last frame
  // held when the trim ends first.
  void write_shot(std::size_t index, std::int64_t count, media::MediaChild& encoder) {
    const ShotPlanEntry& entry = request_.plan[index];
    // The state holds this one shot's frame at the export size, so the composite has the
    // dimensions the encoder was told to expect for every raw frame.
    const CompositorState state = timeline_shot(request_.export_state, index, request_.width, request_.height);
    std::shared_ptr<const PixelArray> still;
    // A video entry also has a path, that of its poster, but it is not loaded here: the pixels for
    // its key come from the decoder instead.
    if (entry.path && !entry.video) still = load_still(services_, *entry.path);
    StoryboardSources sources;
    if (still) sources.emplace(entry.key, still.get());
    RenderOptions options;
    // Lets a shot without a source still be composited, without its picture, instead of ending the
    // whole film.
    options.skip_missing = true;
    options.storyboard_texts = &texts_;
    options.check_cancelled = [this] { job_.check(); };
    std::vector<std::uint8_t> frame;

    if (!entry.video) {
      // Nothing changes during such a shot, so the flattened bytes are made once and the same
      // buffer is sent `count` times.
      flatten_onto_white(render_composite(state, sources, options), frame);
      for (std::int64_t n = 0; n < count; ++n) {
        job_.check();
        write_frame(encoder, frame, options.check_cancelled);
      }
      return;
    }

    const ShotVideo& video = *entry.video;
    std::vector<std::string> decode = tool_head(request_.ffmpeg);
    // The seek stands before the input, so the "-t" length counts from the trim's start. Scaling
    // to the probed size makes each raw frame exactly `frame_bytes` long, without which reads
    // would drift across frame borders, and the fps filter yields one decoded frame per film
    // frame.
    decode.insert(decode.end(), {"-ss", text_form(video.range.start), "-i", video.path.string(), "-t",
                                 text_form(video.range.end - video.range.start), "-vf",
                                 "scale=" + std::to_string(video.width) + ":" + std::to_string(video.height) +
                                     ",fps=" + std::to_string(request_.fps),
                                 "-f", "rawvideo", "-pix_fmt", "bgra", "pipe:1"});
    // Owned by this scope, so a decoder with frames left over when the shot has its `count` is
    // ended as the function returns, as it is on an exception.
    OwnedChild decoder{job_.spawn(decode, {.output = media::ChildStream::PIPE, .error = media::ChildStream::NONE})};
    PixelArray decoded(static_cast<int>(video.height), static_cast<int>(video.width), 8);
    const std::size_t frame_bytes = decoded.size_bytes();
    media::widen_pipe(decoder.child->output_descriptor(), frame_bytes);
    // Keeps the shot's composite from frame to frame, and each `render` reports the window that
    // changed, so only those pixels are flattened again.
    ShotFrames shot(state, sources, entry.key, options);
    bool have_frame = false;
    for (std::int64_t n = 0; n < count; ++n) {
      job_.check();
      if (decoder.child->output_descriptor() >= 0) {
        const std::size_t got = media::read_from_pipe(decoder.child->output_descriptor(), decoded.data(), frame_bytes,
                                                      options.check_cancelled);
        // Anything less than a full frame counts as the end, including a cut-off last one. Its
        // bytes may have landed in `decoded`, but `frame` is left alone and still holds the last
        // complete picture.
        if (got == frame_bytes) {
          have_frame = true;
          const SurfaceWindow changed = shot.render(decoded);
          flatten_onto_white(shot.composite(), changed, frame);
        } else {
          // The trim ended before the shot: the last frame holds.
          decoder.child->close_output();
          // With no decoded frame there is nothing to hold: `frame` is still empty here, and
          // writing it would send the encoder no picture at all.
          if (!have_frame) throw ValueError(std::string(NO_READABLE_FRAMES_MESSAGE));
        }
      }
      write_frame(encoder, frame, options.check_cancelled);
    }
  }

  // The film's audio inputs and mapping: per shot, the trimmed sound of its
  // video at its volume padded with silence to the shot's length, or
  // silence; joined in board order beside the frames (input 0).
  std::vector<std::string> audio_arguments(const std::vector<std::int64_t>& shot_frames) const {
    std::vector<std::string> args;
    std::string graph;
    std::string joined;
    for (std::size_t k = 0; k < shot_frames.size(); ++k) {
      const ShotPlanEntry& entry = request_.plan[k];
      // The length comes from the planned frame count and not from the board's duration, so sound
      // and picture end together: 45 frames at 30 fps give 1.5 s.
      const std::string shot = text_form(static_cast<double>(shot_frames[k]) / request_.fps);
      std::string filter;
      // Muted videos also take the silent branch, because `video_range` turns muting into volume
      // 0. Both branches add exactly one input, which keeps the numbering below true.
      if (entry.video && entry.video->has_audio && entry.video->range.volume > 0) {
        const VideoRange& range = entry.video->range;
        args.insert(args.end(), {"-ss", text_form(range.start), "-i", entry.video->path.string()});
        // The first trim keeps sound past the out point from being heard. The padding has no end
        // of its own, so the second trim is what stops it, and it also cuts sound longer than the
        // shot.
        filter = "atrim=duration=" + text_form(range.end - range.start) +
                 ",asetpts=PTS-STARTPTS,volume=" + text_form(range.volume) + ",apad,atrim=duration=" + shot;
      } else {
        // This source of silence runs without end; the trim to the shot's length is what lets the
        // join move on to the next shot.
        args.insert(args.end(), {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"});
        filter = "atrim=duration=" + shot;
      }
      const std::string label = "[a" + std::to_string(k) + "]";
      // Shot k reads input k + 1, because input 0 is the frames. Two shots give
      // "[1:a:0]...[a0];[2:a:0]...[a1];" followed by "[a0][a1]concat=n=2:v=0:a=1[audio]". The
      // common rate and layout are set on each part because the join needs parts of the same
      // format.
      graph += "[" + std::to_string(k + 1) + ":a:0]" + filter + ",aformat=sample_rates=48000:channel_layouts=stereo" +
               label + ";";
      joined += label;
    }
    graph += joined + "concat=n=" + std::to_string(shot_frames.size()) + ":v=0:a=1[audio]";
    args.insert(args.end(), {"-filter_complex", graph, "-map", "0:v:0", "-map", "[audio]"});
    return args;
  }

  TimelineJob& job_;
  const TimelineServices& services_;
  const TimelineRequest& request_;
  StoryboardTexts texts_;
  Frames counts_;
};

// Needs `request.publication` to be set and a finished file at `destination`, since its content is
// hashed for the export name. The preview URL is registered first; if a later step throws,
// `render_timeline` clears it again.
void publish(TimelineJob& job, const TimelineRequest& request, const fs::path& destination) {
  const TimelinePublication& publication = *request.publication;
  job.set_url(publication.register_preview(destination));
  std::string title;
  if (const auto heading = board_of(request.export_state).find("heading");
      heading != board_of(request.export_state).end() && heading->is_string()) {
    title = heading->get<std::string>();
  }
  if (title.empty()) title = "Storyboard";
  const std::string digest = core::digest_file(destination).sha256;
  const Json workflow =
      request.workflow.is_object()
          ? request.workflow
          : Json{{"name", title}, {"nodes", Json::array({Json{{"id", "storyboard"}, {"type", request.node_type}}})}};
  const std::string node_id = request.node_id.empty() ? std::string("storyboard") : request.node_id;
  const std::string filename = exports::video_export_filename(
      workflow, node_id,
      exports::ExportSubject{.content_sha256 = digest, .name = title, .width = request.width, .height = request.height},
      std::nullopt);
  job.set_path(publication.publish(destination, filename, [&job] { job.check(); }).string());
}

}  // namespace

VideoRange video_range(const Json& video, double duration) {
  if (!video.is_object()) throw ValueError(std::string(INVALID_VIDEO_RANGE_MESSAGE));
  VideoRange range;
  range.start = range_number(video, "in_point", 0.0);
  range.end = range_number(video, "out_point", duration);
  range.volume = range_number(video, "volume", 1.0);
  bool muted = false;
  if (const auto found = video.find("muted"); found != video.end() && !found->is_null()) {
    if (!found->is_boolean()) throw ValueError(std::string(INVALID_AUDIO_MUTE_MESSAGE));
    muted = found->get<bool>();
  }
  // The slack accepts an out point a little past the probed duration, and a trim that misses the
  // minimum only through binary rounding. Volume must lie within 0 to 1, both ends allowed.
  const bool valid = range.start >= 0 && range.start < range.end &&
                     range.end <= duration + TRIM_END_TOLERANCE + EPSILON &&
                     range.end - range.start >= MIN_TRIM_SECONDS - EPSILON && range.volume >= 0 && range.volume <= 1;
  if (!valid) throw ValueError(std::string(INVALID_VIDEO_RANGE_MESSAGE));
  // The tolerated excess is removed again, so callers do not ask for material beyond the video's
  // end. Muting is applied after the checks, so an invalid volume is refused even on a muted clip.
  range.end = std::min(range.end, duration);
  if (muted) range.volume = 0.0;
  return range;
}

ShotPlan storyboard_shot_plan(const CompositorState& state, const Json& sources, const fs::path& ffprobe,
                              const ShotPlanOptions& options) {
  // Without a resolver, a string is used as the path as it stands, and any other value gives an
  // empty path, which leaves the entry without a picture.
  const auto resolve = [&options](const Json& value) -> fs::path {
    if (options.resolve) return options.resolve(value);
    return value.is_string() ? fs::path(value.get<std::string>()) : fs::path();
  };
  ShotPlan plan;
  // Every key yields an entry, even one with no usable source, because dropping it would shift
  // each later shot onto the wrong board frame.
  for (const std::string& key : storyboard_image_keys(state)) {
    ShotPlanEntry entry{.key = key, .path = std::nullopt, .video = std::nullopt};
    const auto found = sources.is_object() ? sources.find(key) : sources.end();
    const Json* source = sources.is_object() && found != sources.end() && found->is_object() ? &*found : nullptr;
    // A source marked this way is treated as if it had no path: neither its still nor its video is
    // used, and the file is not probed.
    const bool muted = source != nullptr && source->contains("muted_unavailable") &&
                       source->at("muted_unavailable").is_boolean() && source->at("muted_unavailable").get<bool>();
    const Json* path =
        source != nullptr && source->contains("path") && !source->at("path").is_null() ? &source->at("path") : nullptr;
    if (path != nullptr && !muted) {
      if (options.check_cancelled) options.check_cancelled();
      const fs::path still = resolve(*path);
      if (!still.empty()) entry.path = still;
      const std::string kind = source->value("kind", Json()).is_string() ? source->at("kind").get<std::string>() : "";
      const auto video = source->find("video");
      const bool kind_allowed = !options.video_kinds_only || kind == "linked" || kind == "input";
      // The video plays only while the shot's picture is that video's own poster. If the source's
      // path names another image, the two differ and the shot stays a still. `video_kinds_only`
      // further limits videos to the "linked" and "input" kinds.
      if (entry.path && kind_allowed && video != source->end() && video->is_object() && path->is_string() &&
          video->contains("poster_path") && video->at("poster_path") == *path) {
        const fs::path file = resolve(video->contains("path") ? video->at("path") : Json());
        // Probing runs the tool on the real file, so the size, the sound flag and the duration
        // that bounds the trim are measured and not taken from the document.
        const media::MediaSource probed = media::probe_source(file, ffprobe, options.check_cancelled);
        entry.video = ShotVideo{.path = probed.path(),
                                .width = probed.width(),
                                .height = probed.height(),
                                .has_audio = probed.has_audio(),
                                .range = video_range(*video, probed.duration_seconds().convert_to<double>())};
      }
    }
    plan.push_back(std::move(entry));
  }
  return plan;
}

std::pair<int, int> timeline_export_size(std::int64_t canvas_width, std::int64_t canvas_height, int resolution) {
  const double factor = static_cast<double>(resolution) / static_cast<double>(std::max(canvas_width, canvas_height));
  const auto side = [factor](std::int64_t edge) {
    // Halving, rounding and doubling gives even sides, which the encoder's yuv420p output needs. A
    // 1000 x 333 canvas at resolution 500 has factor 0.5: 333 becomes 83.25, then 83, then 166, so
    // the size is 500 x 166. A very thin canvas keeps at least 2 pixels.
    return std::max(2, static_cast<int>(core::round_half_even(static_cast<double>(edge) * factor / 2.0)) * 2);
  };
  return {side(canvas_width), side(canvas_height)};
}

CompositorState timeline_shot(const Json& export_state, std::size_t index, int width, int height) {
  // Works on a copy, so the export state stays whole for the shots that follow.
  Json state = export_state;
  Json& layer = state.at("layers").at(0);
  Json& board = layer.at("storyboard");
  Json& frames = board.at("frames");
  // Copied out before the frame list is replaced below, as a reference into the old array would
  // not survive that.
  Json frame = frames.at(index);
  // Must be taken before the canvas width is overwritten, or it would always be 1. A 1920 canvas
  // exported at 960 gives 0.5.
  const double factor = static_cast<double>(width) / state.at("canvas").at("width").get<double>();

  Json& layout = board["layout"];
  layout["columns"] = 1;
  layout["padding"] = 0.045;
  layout["pack_rows"] = false;
  Json& style = board["style"];
  // A separate copy to read the radius modes from while `style` itself is being rewritten; the
  // frame's overrides fall back to the same modes.
  const Json board_style = style;
  if (const auto start = style.find("number_start"); start != style.end() && start->is_number()) {
    *start = start->get<std::int64_t>() + static_cast<std::int64_t>(index);
  } else {
    // The shot is alone on its board, so its place in the film has to be carried by the start
    // number: with a start of 5, index 2 shows 7, and with none it shows 3.
    style["number_start"] = 1 + static_cast<std::int64_t>(index);
  }
  // Headings, captions and placeholders belong to the board as a whole and would otherwise appear
  // in every shot.
  style["heading_visible"] = false;
  style["caption_visible"] = false;
  board["placeholders"] = false;
  scale_pixel_fields(style, board_style, factor);
  if (const auto overrides = frame.find("overrides"); overrides != frame.end()) {
    scale_pixel_fields(*overrides, board_style, factor);
  }
  frames = Json::array({std::move(frame)});
  state["canvas"]["width"] = width;
  state["canvas"]["height"] = height;
  return CompositorState::from_dict(state);
}

void render_timeline(TimelineJob& job, const TimelineServices& services, const TimelineRequest& request) {
  // The default name contains the job's id, which keeps the previews of different jobs apart.
  const fs::path destination = request.destination
                                   ? *request.destination
                                   : services.previews_folder / ("storyboard_timeline_" + job.id() + ".mp4");
  try {
    TimelineRender(job, services, request).run(destination);
    if (request.publication) {
      publish(job, request, destination);
    } else {
      job.set_path(destination.string());
    }
    job.set_progress(1.0);
    // The status is set last, so whoever sees COMPLETE finds the path and the full progress
    // already in place.
    job.set_status(TimelineStatus::COMPLETE);
  } catch (const std::exception& error) {
    // Read before the job is stopped, so that stopping it cannot influence whether the end is
    // reported as cancelled or failed.
    const bool cancelled = job.cancel_requested();
    job.stop();
    std::error_code ignored;
    // The film may already be complete when publishing throws, so it is deleted here too. The
    // error code overload keeps a failed removal from throwing and hiding the first error.
    fs::remove(destination, ignored);
    // Nothing was published: no URL or path may name the deleted file.
    job.set_url(std::nullopt);
    job.set_path(std::nullopt);
    if (cancelled) {
      job.set_error(std::nullopt);
      job.set_status(TimelineStatus::CANCELLED);
    } else {
      job.set_error(std::string(error.what()));
      job.set_status(TimelineStatus::FAILED);
    }
  }
  // Runs after success, failure and cancellation alike, since the handler above does not rethrow.
  job.reap_children();
}

}  // namespace tessary::creative
