/*
 * Turns a clip's plan tree into MP4 files in a cache folder, one file per clip, by running ffmpeg.
 * render_clip names the file by render_key; if it is missing, it first renders the plan's input
 * clips the same way, then passes their paths to render_command and runs the result through
 * atomic_render. The input paths must stay in plan order, because the commands refer to them by
 * index. Source renders without audio get a silent track, and the later steps count on finding one
 * in their inputs. Posters follow the same cache pattern, keyed by the rendered file's digest.
 */
#include "media/clip_render.hpp"

#include <sys/stat.h>

#include <type_traits>

#include "core/canonical.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/number_text.hpp"
#include "media/encoder_policy.hpp"
#include "media/file_digest_memory.hpp"
#include "media/video_tool_report.hpp"
#include "storage/cache_keys.hpp"

namespace tessary::media {

namespace fs = std::filesystem;
using core::Rational;

namespace {

// The exact time becomes a double only here, for the command text; sums and differences are done
// on Rationals first, so that rounding does not build up.
std::string seconds(const Rational& value) { return core::seconds_text(value.convert_to<double>()); }

// Keeps the rate exact as a fraction, such as "30000/1001", where a decimal would be rounded.
std::string rate_text(const Rational& rate) {
  return boost::multiprecision::numerator(rate).str() + "/" + boost::multiprecision::denominator(rate).str();
}

// The clips a plan step reads, in plan order.
std::vector<const Clip*> plan_inputs(const RenderPlan& plan) {
  // The pointers are borrowed from the plan and are valid only while its clip lives. A source plan
  // returns none because it reads its file directly.
  return std::visit(
      [](const auto& step) -> std::vector<const Clip*> {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, SourcePlan>) {
          return {};
        } else if constexpr (std::is_same_v<Step, ConcatPlan>) {
          std::vector<const Clip*> inputs;
          for (const ClipRef& input : step.inputs()) inputs.push_back(input.get());
          return inputs;
        } else {
          // Effect, slice and overlay plans each have exactly one input clip.
          return {&step.input()};
        }
      },
      plan);
}

// "-f image2 -pattern_type none" reads an image file by its exact name.
void add_literal_image_input(std::vector<std::string>& command, const fs::path& image) {
  // ffmpeg applies options to the next file named, so these must stay directly before this "-i".
  command.insert(command.end(), {"-f", "image2", "-pattern_type", "none", "-i", image.string()});
}

bool is_nonempty_file(const fs::path& path) {
  struct stat info {};
  // Serves both as the cache hit test and as the check on a fresh render, so an empty file counts
  // as missing in both cases.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

}  // namespace

// The clip's record holds its whole input tree, so a change anywhere below gives a new key. The
// renderer version, tool version and encoder fields are included so that a file made with other
// settings is not reused.
std::string render_key(const Clip& clip, const fs::path& ffmpeg) {
  core::Mapping identity;
  identity.set("clip", clip.to_value());
  identity.set("renderer", core::Value(std::string(RENDERER_VERSION)));
  identity.set("ffmpeg", core::Value(tool_version(ffmpeg)));
  for (auto& [name, value] : encoder_cache_fields(ffmpeg).items) identity.set(name, value);
  return core::semantic_digest(core::Value(std::move(identity)));
}

// Expects `inputs` to be the rendered files of plan_inputs, in the same order; a source plan
// ignores them. Only the arguments are built here, and nothing is run.
std::vector<std::string> render_command(const Clip& clip, const std::vector<fs::path>& inputs, const fs::path& ffmpeg,
                                        const fs::path& output) {
  const EncoderProfile profile = encoder_profile(ffmpeg);
  // With "-y" ffmpeg overwrites an output file that already exists instead of asking.
  std::vector<std::string> command{ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-y"};
  const std::string duration = seconds(clip.duration_seconds());
  std::visit(
      [&](const auto& step) {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, SourcePlan>) {
          if (step.segments().size() != 1) throw ValueError("This phase supports one source range per clip");
          const Segment& segment = step.segments().front();
          const MediaSource& source = segment.source();
          // Ticks times seconds per tick: 45000 ticks at 1/90000 give 0.5 s. Segment ticks count
          // from the stream's start, so video_start_ticks is not added.
          const Rational start = Rational(segment.start_ticks()) * source.video_time_base();
          // Placed before "-i", "-ss" seeks in the input, so "-t" further on measures from the new
          // start.
          if (start > 0) command.insert(command.end(), {"-ss", seconds(start)});
          command.insert(command.end(), {"-i", source.path().string()});
          const std::string video_map = "0:" + std::to_string(source.video_stream_index());
          const std::string length = seconds(segment.duration_seconds());
          if (source.has_audio()) {
            command.insert(command.end(), {"-t", length, "-map", video_map, "-map",
                                           "0:" + std::to_string(*source.audio_stream_index())});
          } else {
            // Adds endless silence as a second input, mapped as "1:a:0", so that the rendered file
            // still has an audio track; the concat graph needs one from every input. "-t" and
            // "-shortest" end the output, as the silence would not end by itself.
            command.insert(command.end(), {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", length, "-map",
                                           video_map, "-map", "1:a:0", "-shortest"});
          }
        } else if constexpr (std::is_same_v<Step, ConcatPlan>) {
          const std::string w = std::to_string(clip.width());
          const std::string h = std::to_string(clip.height());
          const std::string r = rate_text(clip.fps());
          std::string graph;
          std::string joined;
          // Each input is fitted into the clip's size and centred with padding: a 1440x1080
          // picture in 1920x1080 gets (1920-1440)/2 = 240 pixels on each side. Frame rate, pixel
          // aspect and audio rate are made equal because concat joins streams of matching form,
          // and timestamps restart at zero.
          for (std::size_t i = 0; i < inputs.size(); ++i) {
            const std::string n = std::to_string(i);
            command.insert(command.end(), {"-i", inputs[i].string()});
            graph += "[" + n + ":v]scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
                     ":(ow-iw)/2:(oh-ih)/2,fps=" + r + ",setsar=1,setpts=PTS-STARTPTS[v" + n + "];";
            graph += "[" + n + ":a]aresample=48000,asetpts=PTS-STARTPTS[a" + n + "];";
            joined += "[v" + n + "][a" + n + "]";
          }
          // concat expects each part's video and then its audio, so two inputs give
          // "[v0][a0][v1][a1]concat=n=2:v=1:a=1[v][a]". Every chain above ends in ";", so this can
          // be appended directly.
          graph += joined + "concat=n=" + std::to_string(inputs.size()) + ":v=1:a=1[v][a]";
          command.insert(command.end(), {"-filter_complex", graph, "-map", "[v]", "-map", "[a]"});
        } else if constexpr (std::is_same_v<Step, EffectPlan>) {
          command.insert(command.end(), {"-i", inputs.at(0).string()});
          // Filters run in list order, since a comma in ffmpeg feeds one filter's output to the
          // next.
          auto joined = [](const std::vector<std::string>& filters) {
            std::string text;
            for (const std::string& filter : filters) text += (text.empty() ? "" : ",") + filter;
            return text;
          };
          // The emptiness test is on the adapted list, not the plan's own, so "-vf" is never given
          // empty text.
          const std::vector<std::string> video = compatible_filters(profile, step.video_filters());
          if (!video.empty()) command.insert(command.end(), {"-vf", joined(video)});
          if (!step.audio_filters().empty()) command.insert(command.end(), {"-af", joined(step.audio_filters())});
          // The "?" makes the audio map optional, so a missing stream is not an error. The time
          // limit is this clip's duration, with any duration scale already applied, not the
          // input's.
          command.insert(command.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-t", duration});
        } else if constexpr (std::is_same_v<Step, SlicePlan>) {
          // Both times come before "-i" and so limit what is read. "-t" is a length, not an end:
          // the slice from 2 to 5 reads 3 seconds from second 2.
          command.insert(command.end(), {"-ss", seconds(step.start()), "-t", seconds(step.end() - step.start()), "-i",
                                         inputs.at(0).string(), "-map", "0:v:0", "-map", "0:a:0?"});
        } else {
          // The video must be input 0 and the image input 1, as the graph names them. "-loop 1"
          // applies to the image and repeats it without end, so "shortest=1" stops the overlay
          // with the video.
          command.insert(command.end(), {"-i", inputs.at(0).string(), "-loop", "1"});
          add_literal_image_input(command, step.image_path());
          command.insert(command.end(),
                         {"-filter_complex", "[0:v][1:v]overlay=x=" + step.x() + ":y=" + step.y() + ":shortest=1[v]",
                          "-map", "[v]", "-map", "0:a:0?", "-t", duration});
        }
      },
      clip.plan());
  for (std::string& arg : video_encoding_args(profile)) command.push_back(std::move(arg));
  // "+faststart" moves the index to the front of the file so that playback can begin before all of
  // it is read. The output path must come last, because ffmpeg applies output options to the file
  // that follows them.
  command.insert(command.end(),
                 {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", output.string()});
  return command;
}

void atomic_render(const fs::path& destination, const std::function<void(const fs::path& temporary)>& writer) {
  const fs::path folder = destination.parent_path();
  fs::create_directories(folder);
  core::AtomicWriteOptions options;
  options.writable = true;
  options.temp_prefix = "." + destination.stem().string() + ".";
  // Keeps the real extension on the temporary name, as ffmpeg chooses the output format from it.
  options.temp_suffix = destination.extension().string();
  core::write_file_atomic_from(
      destination,
      [&](const fs::path& temporary) {
        writer(temporary);
        // Tested inside the callback, while the file still has its temporary name, so a run that
        // ends without error but writes nothing is reported as a failure.
        if (!is_nonempty_file(temporary)) throw RuntimeError("FFmpeg produced no video");
      },
      options);
}

std::size_t remove_stale_render_temporaries(const fs::path& folder) noexcept {
  // "." + stem + "." + the writer's unique part + extension: the pattern of
  // temporaries beside files of any name.
  const core::TemporaryNamePattern pattern{.prefix = {}, .suffix = {}, .beside_any_file = true};
  constexpr auto rule = core::StaleTemporaryRule::owner_ended;
  std::size_t removed = core::remove_stale_temporaries(folder, pattern, rule);
  try {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code status_error;
      // Looks one level down and skips symbolic links, so the sweep does not follow a link out of
      // the folder. An entry whose type cannot be read is skipped too.
      if (it->is_symlink(status_error) || !it->is_directory(status_error)) continue;
      removed += core::remove_stale_temporaries(it->path(), pattern, rule);
    }
  } catch (const std::exception&) {
    // Housekeeping: what is left is swept at the next start.
  }
  return removed;
}

VideoArtifact render_clip(const Clip& clip, const fs::path& cache_folder, const fs::path& ffmpeg,
                          const CancelCheck& check_cancelled) {
  // Made absolute so that the returned path does not depend on the working directory later on.
  const fs::path cache_root = fs::absolute(cache_folder);
  fs::create_directories(cache_root);
  const fs::path destination = cache_root / (render_key(clip, ffmpeg) + ".mp4");
  if (!is_nonempty_file(destination)) {
    std::vector<fs::path> inputs;
    // Inputs are visited only on a cache miss, so a finished clip costs no work on the tree below
    // it. The recursion goes as deep as the plan tree, and equal subclips meet at the same key and
    // file.
    for (const Clip* input : plan_inputs(clip.plan())) {
      inputs.push_back(render_clip(*input, cache_root, ffmpeg, check_cancelled).path);
    }
    atomic_render(destination, [&](const fs::path& temporary) {
      run_ffmpeg(render_command(clip, inputs, ffmpeg, temporary), check_cancelled);
    });
  }
  // Also runs after a cache hit, when ffmpeg was never started. The callback may be empty, and as
  // its result is ignored, it can stop the work only by throwing.
  if (check_cancelled) check_cancelled();
  // Size and duration come from the clip's exact record, not from probing the file. has_audio is
  // constant because source renders have a track, real or silent, and the other steps carry it on.
  return VideoArtifact{.path = destination,
                       .content_sha256 = remembered_file_digest(destination).sha256,
                       .width = clip.width(),
                       .height = clip.height(),
                       .duration_seconds = clip.duration_seconds(),
                       .has_audio = true};
}

fs::path render_video_poster(const VideoArtifact& artifact, const fs::path& cache_root, const fs::path& ffmpeg,
                             const CancelCheck& check_cancelled) {
  // Named by the video's content digest, so videos with the same bytes share one poster.
  const fs::path destination = cache_root / (artifact.content_sha256 + ".jpg");
  // The first frame is scaled to at most 1280 wide and never enlarged: 1920x1080 becomes 1280x720,
  // while 640x360 stays as it is. A height of -2 keeps the proportions and an even number of rows.
  if (!is_nonempty_file(destination)) {
    atomic_render(destination, [&](const fs::path& temporary) {
      // "-update 1": one picture written to exactly this name, never read as
      // a numbered pattern.
      run_ffmpeg(
          {ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-y", "-i", artifact.path.string(), "-frames:v", "1",
           "-vf", "scale=w='min(1280,iw)':h=-2", "-q:v", "2", "-update", "1", temporary.string()},
          check_cancelled);
    });
  }
  if (check_cancelled) check_cancelled();
  return destination;
}

}  // namespace tessary::media
