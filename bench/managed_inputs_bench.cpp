// The managed input preparation against the work it comes down to, each pair
// measured in alternation in the same run on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp):
// - BM_ImagePreparation: `prepare_managed_inputs` of one 24-megapixel JPEG
//   (the user's own file) against one decode of that file plus
//   `prepare_provider_images` of its pixels with the same options (adaptive,
//   PNG or JPEG, the file's bytes offered unchanged). Ours adds the header
//   check, the field rules and the copy's publication. Goal: ratio at most
//   1.1.
// - BM_VideoPreparation: `prepare_managed_video_input` of a 200 MB QuickTime
//   file against a copy of it in 1 MiB chunks, one SHA-256 of the source, one
//   of the copy and one ffprobe of the copy. Ours reads the source once,
//   hashing while it copies. Goal: ratio at most 1.1.
// - BM_VideoFacts: `expanded_video_metadata` of a 16 MiB MP4 of 10,000
//   samples (10,000 sizes, timing and composition entries) against one
//   SHA-256 of its bytes, in memory. Goal: ratio at most 0.1.
// The load average is printed beside the figures.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "core/path_rules.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/pixel_convert.hpp"
#include "managed/expanded_media_metadata.hpp"
#include "managed/managed_inputs.hpp"
#include "managed/operation_bindings.hpp"
#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"
#include "support/expanded_media_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary;
using core::Json;

const fs::path& folder() { return bench::work_folder(bench::disk_root(), "tessary-managed-inputs"); }

// Bindings that allow prepared files up to 256 MB.
std::shared_ptr<managed::OperationBindings> bindings() {
  const fs::path resources = folder() / "resources";
  const Json binding{{"schema_version", 1},
                     {"bindings", Json::array({{{"definition", "video_upscale"}}})},
                     {"allowed_output_types", Json::array({"video"})},
                     {"input_shape", "source_video_and_upscale_settings"},
                     {"maximum_input_asset_bytes", 256'000'000},
                     {"maximum_input_manifest_bytes", 256'000'000},
                     {"maximum_prompt_bytes", 1000}};
  fs::create_directories(resources / "web");
  core::write_file_atomic(resources / managed::OPERATION_BINDINGS_DOCUMENT,
                          core::to_compact_json(Json{{"schema_version", 1}, {"operations", Json{{"up_v1", binding}}}}));
  return std::make_shared<managed::OperationBindings>(resources);
}

const fs::path& photo() {
  static const fs::path path = [] {
    const fs::path out = folder() / "photo.jpg";
    const image_io::PixelArray picture = bench::test_picture(6000, 4000);
    cv::Mat bgr;
    cv::cvtColor(image_io::mat_view(picture), bgr, cv::COLOR_BGRA2BGR);
    cv::imwrite(out.string(), bgr, {cv::IMWRITE_JPEG_QUALITY, 92});
    return out;
  }();
  return path;
}

// 49 frames of uncompressed 1080p (4:2:2) in QuickTime: about 203 MB.
const fs::path& clip() {
  static const fs::path path = [] {
    const fs::path out = folder() / "clip.mov";
    media::run_media_process_checked({media::resolve_tool("ffmpeg").string(), "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc2=size=1920x1080:rate=30", "-frames:v", "49", "-c:v", "rawvideo",
                                      "-pix_fmt", "uyvy422", out.string()});
    return out;
  }();
  return path;
}

void BM_ImagePreparation(benchmark::State& state) {
  const managed::ManagedInputs inputs(bindings());
  const fs::path cache = folder() / "image-cache";
  const managed::ManagedPreparation request{
      .cache = cache,
      .render_result = [](const Json&) -> providers::DecodedInput { std::abort(); },
      .authorize_source = [](const std::string&) { return true; },
  };
  const Json descriptors = Json::array(
      {Json{{"field_name", "source_image"}, {"source_path", photo().string()}, {"content_type", "image/jpeg"}}});
  providers::PrepareOptions options;
  options.adaptive = true;
  options.allowed_types = {"image/png", "image/jpeg"};
  std::string sent;
  bench::PairTimer timer;
  for (auto _ : state) {
    fs::remove_all(cache);
    timer.alternate(
        state,
        [&] {
          const Json answer = inputs.prepare_managed_inputs(descriptors, request);
          sent = answer["uploads"][0]["content_type"].get<std::string>() + ", " +
                 std::to_string(answer["uploads"][0]["byte_count"].get<std::int64_t>()) + " bytes";
        },
        [&] {
          const image_io::DecodedSource source = image_io::read_source(photo());
          const std::string original = core::read_file(photo());
          options.original_contents = std::vector<std::optional<std::string_view>>{original};
          benchmark::DoNotOptimize(
              providers::prepare_provider_images({image_io::mat_view(source.pixels)}, options).size());
        });
  }
  timer.report(state);
  std::printf("24-megapixel JPEG sent as %s\n", sent.c_str());
  fs::remove_all(cache);
}
BENCHMARK(BM_ImagePreparation)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

void BM_VideoPreparation(benchmark::State& state) {
  const managed::ManagedInputs inputs(bindings());
  const fs::path cache = folder() / "video-cache";
  const managed::VideoPreparation request{
      .cache = cache, .authorize_source = [](const std::string&) { return true; }, .byte_limit = 256'000'000};
  const Json descriptors = Json::array(
      {Json{{"field_name", "source_video"}, {"source_path", clip().string()}, {"content_type", "video/quicktime"}}});
  const std::string ffprobe = media::resolve_tool("ffprobe").string();
  const fs::path copy = folder() / "copy.mov";
  bench::PairTimer timer;
  for (auto _ : state) {
    fs::remove_all(cache);
    fs::remove(copy);
    timer.alternate(
        state, [&] { benchmark::DoNotOptimize(inputs.prepare_managed_video_input(descriptors, request)); },
        [&] {
          {
            const core::UniqueFd from = core::open_file(clip(), O_RDONLY);
            const core::UniqueFd to = core::open_file(copy, O_WRONLY | O_CREAT | O_EXCL, 0600);
            std::vector<char> buffer(1u << 20);
            for (;;) {
              const ssize_t got = ::read(from.get(), buffer.data(), buffer.size());
              if (got <= 0) break;
              core::write_all(to.get(), buffer.data(), static_cast<std::size_t>(got));
            }
          }
          benchmark::DoNotOptimize(core::digest_file(clip()).sha256);
          benchmark::DoNotOptimize(core::digest_file(copy).sha256);
          benchmark::DoNotOptimize(media::run_media_process_checked({ffprobe, "-v", "error", "-print_format", "json",
                                                                     "-show_streams", "-show_format", copy.string()})
                                       .output.size());
        });
  }
  timer.report(state, static_cast<double>(fs::file_size(clip())));
  fs::remove_all(cache);
  fs::remove(copy);
}
BENCHMARK(BM_VideoPreparation)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

void BM_VideoFacts(benchmark::State& state) {
  test::Mp4File spec;
  spec.sample_count = 10'000;
  spec.fixed_size = false;
  spec.stts = test::Entries(10'000, {1, 512});
  spec.ctts = test::Entries(10'000, {1, 0});
  spec.media.clear();
  const std::size_t head = spec.bytes().size();
  spec.media = std::string(managed::EXPANDED_VIDEO_MAX_BYTES - head, 'm');
  const std::string bytes = spec.bytes();
  if (bytes.size() != managed::EXPANDED_VIDEO_MAX_BYTES) std::abort();
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state, [&] { benchmark::DoNotOptimize(managed::expanded_video_metadata(bytes)); },
        [&] { benchmark::DoNotOptimize(core::sha256_hex(bytes)); });
  }
  timer.report(state, static_cast<double>(bytes.size()));
}
BENCHMARK(BM_VideoFacts)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
  bench::RecordingReporter reporter;
  if (!bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("\n%s\n", bench::load_average().c_str());
  bench::print_pair_ratio(reporter, "BM_ImagePreparation", "24 MP JPEG / decode + prepare_provider_images", 1.1);
  bench::print_pair_ratio(reporter, "BM_VideoPreparation", "200 MB video / copy + 2 SHA-256 + ffprobe", 1.1);
  bench::print_pair_ratio(reporter, "BM_VideoFacts", "16 MiB MP4 facts / one SHA-256", 0.1);
  benchmark::Shutdown();
  bench::remove_work_folders();
  return 0;
}
