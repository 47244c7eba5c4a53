// The expanded media preparation against the tool runs it comes down to,
// measured in alternation in the same run on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp):
// - BM_NormaliseReference: `prepare_local_expanded_inputs` of one 14 s 1080p
//   H.264 reference with sound (snapshot copy and digest, ffprobe counting
//   frames, the H.264 re-encode, the read-back parse and the publication)
//   against the same ffprobe and ffmpeg commands run directly on the source.
//   Goal: ratio at most 1.05.
// The load average is printed beside the figures.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "managed/expanded_media_preparation.hpp"
#include "managed/managed_inputs.hpp"
#include "managed/operation_bindings.hpp"
#include "bench_support.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "media/encoder_policy.hpp"
#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"
#include "net/pinned_https.hpp"
#include "providers/fal_profiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary;
using core::Json;

// The generated source, the cache and the direct output all live under this folder, so both sides
// of each pair read and write the same disk.
const fs::path& folder() { return bench::work_folder(bench::disk_root(), "tessary-expanded-inputs"); }

// 14 s of a 1080p test pattern at 30 frames per second with a tone.
const fs::path& reference() {
  // The clip is encoded once, on the first call, and later calls return the stored path. That
  // first call happens while the benchmark builds its descriptors, before the timed loop, so
  // making the clip is never counted.
  static const fs::path path = [] {
    const fs::path out = folder() / "reference.mp4";
    // 14 s at 30 frames per second gives 420 frames, below the 16 s and 10001-frame caps in the
    // direct command further down, so neither cap cuts the clip short.
    media::run_media_process_checked({media::resolve_tool("ffmpeg").string(), "-v", "error", "-y", "-f", "lavfi",
                                      "-i", "testsrc=size=1920x1080:rate=30:duration=14", "-f", "lavfi", "-i",
                                      "sine=frequency=440:duration=14", "-c:v", "libx264", "-preset", "veryfast",
                                      "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", out.string()});
    return out;
  }();
  return path;
}

// All setup is done before the loop, leaving only the preparation call on one side and the two
// tool runs on the other to be timed.
void BM_NormaliseReference(benchmark::State& state) {
  const fs::path resources = folder() / "resources";
  fs::create_directories((resources / managed::OPERATION_BINDINGS_DOCUMENT).parent_path());
  // The bindings document has to be on disk before OperationBindings is built on this folder; an
  // empty operations map is enough here.
  core::write_file_atomic(resources / managed::OPERATION_BINDINGS_DOCUMENT,
                          R"({"schema_version": 1, "operations": {}})");
  const managed::ManagedInputs images(std::make_shared<managed::OperationBindings>(resources));
  // The model and route keys must match the model and task in the request below.
  const providers::FalProfiles profiles(core::parse_json(
      R"({"models": {"minimax-h3": {"routes": {"reference-to-video": {"input": {"properties": {
          "reference_video_urls": {}}}}}}}})"));
  const net::PinnedHttpsSession downloads;
  // Both tools are looked up once, so the service callbacks only hand back a path and both sides
  // run the same binaries.
  const fs::path ffmpeg = media::resolve_tool("ffmpeg");
  const fs::path ffprobe = media::resolve_tool("ffprobe");
  const managed::ExpandedServices services{.profiles = profiles,
                                           .images = images,
                                           .downloads = downloads,
                                           .ffmpeg = [&] { return ffmpeg; },
                                           .ffprobe = [&] { return ffprobe; }};
  // The only input is a file given by source path, so render_result is not expected to run; if it
  // did, the process would abort rather than time something else.
  const managed::ExpandedRequest request{
      .model = "minimax-h3",
      .task = "reference-to-video",
      .cache = folder() / "cache",
      .render_result = [](const Json&) -> providers::DecodedInput { std::abort(); },
      .authorize_source = [](const std::string&) { return true; },
      .byte_limit = 16'777'216,
      .aggregate_byte_limit = 33'538'048,
      .timeout_seconds = 300,
  };
  const Json descriptors = Json::array({Json{
      {"field_name", "reference_video_0"}, {"source_path", reference().string()}, {"content_type", "video/mp4"}}});
  // The field here must equal the descriptor's field_name, which ties the video kind to that
  // source.
  const Json bindings = Json::array({Json{{"field", "reference_video_0"}, {"kind", "video"}}});

  const std::string formats(managed::EXPANDED_SOURCE_FORMATS);
  // The explicit protocol prefix keeps ffmpeg from reading a colon in the path as a protocol name,
  // and it agrees with the whitelist.
  const std::string source = "file:" + reference().string();
  // Counting frames makes ffprobe decode the whole video, so this probe is a real share of the
  // reference time.
  const std::vector<std::string> probe{ffprobe.string(), "-v", "error", "-protocol_whitelist", "file,pipe",
                                       "-format_whitelist", formats, "-count_frames", "-show_streams", "-show_format",
                                       "-of", "json", source};
  const fs::path direct = folder() / "direct.mp4";
  // The size cap is one byte above the request's byte_limit of 16777216. The pad filter rounds odd
  // sides up to even, as yuv420p needs: 1081 would become 1082, while 1080 stays. The question
  // mark lets a source without sound pass.
  std::vector<std::string> encode{ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                  "-protocol_whitelist", "file,pipe", "-format_whitelist", formats, "-i", source,
                                  "-map_metadata", "-1", "-map_chapters", "-1", "-t", "16", "-fs", "16777217", "-map",
                                  "0:v:0", "-map", "0:a:0?", "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2"};
  for (const std::string& arg : media::video_encoding_args(ffmpeg)) encode.push_back(arg);
  for (const char* arg : {"-pix_fmt", "yuv420p", "-tag:v", "avc1", "-fps_mode", "passthrough", "-c:a", "aac", "-ac",
                          "2", "-ar", "48000", "-frames:v", "10001", "-movflags", "+faststart"}) {
    encode.emplace_back(arg);
  }
  // ffmpeg applies output options to the next file named, so the output path must come last. With
  // -y each pass overwrites the previous result.
  encode.push_back("file:" + direct.string());

  std::string sent;
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state,
        [&] {
          const Json answer = managed::prepare_local_expanded_inputs(services, descriptors, bindings, request);
          const Json& upload = answer["uploads"][0];
          sent = std::to_string(upload["byte_count"].get<std::int64_t>()) + " bytes, " +
                 std::to_string(upload["frame_count"].get<std::int64_t>()) + " frames";
        },
        [&] {
          // The probe's JSON is captured, up to 32 MiB, while the encode's result is the file
          // itself and its output is dropped.
          benchmark::DoNotOptimize(media::run_media_process_checked(probe, {.output_limit = 32u << 20}).output.size());
          media::run_media_process_checked(encode, {.discard_output = true});
        });
  }
  timer.report(state);
  std::printf("14 s 1080p reference sent as %s\n", sent.c_str());
}
// The iteration count is fixed because every pass runs two full encodes.
BENCHMARK(BM_NormaliseReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  bench::RecordingReporter reporter;
  if (!bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("\n%s\n", bench::load_average().c_str());
  bench::print_pair_ratio(reporter, "BM_NormaliseReference", "14 s 1080p normalisation / ffprobe + ffmpeg direct",
                          1.05);
  benchmark::Shutdown();
  // The cached reference path points into the removed folder, so this must follow the last
  // benchmark run.
  bench::remove_work_folders();
  return 0;
}
