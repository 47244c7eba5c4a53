// The input preparation of a reviewed batch-one fal route beside the plain
// preparation of the same pixels.
//
// BM_ProfileInputs: `prepare_profile_inputs` of four 4096 x 4096 photographs
// (PNG files on a real disk, the user's own files) for the packaged
// Ideogram 3 edit route, through the managed preparation the tests use
// (adaptive PNG or JPEG copies written under a fresh cache folder, each read
// back with its digest and format checks), against `prepare_provider_images`
// of the same pixels with the same options, those pixels decoded from the
// same files. Each side decodes each input once; ours adds the route's media
// checks before and after, the copies' writes and their verified reading
// back. Goal: ratio at most 1.15. The time of ours spent decoding, in the
// managed preparation and in reading back is printed with it.
//
// BM_RenderedProfileInputs: the same four images as application images whose
// pixels are in memory already (the caller's renderer hands them over), so
// neither side decodes anything. Goal: ratio at most 1.15.
//
// The load average is printed beside the figures: on a busy machine both
// sides slow down alike, but the ratio is only as good as the quiet.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/pixel_convert.hpp"
#include "providers/batch_one_plans.hpp"
#include "support/managed_inputs_fake.hpp"
#include "support/provider_models_support.hpp"

namespace {

using namespace tessary;
using core::Json;

constexpr int SIDE = 4096;
constexpr int INPUTS = 4;
constexpr const char* MODEL = "ideogram-v3";
constexpr const char* TASK = "image_to_image";

struct Inputs {
  std::filesystem::path folder;
  std::vector<std::filesystem::path> files;
};

// Four different photographs written once as PNG files.
const Inputs& inputs() {
  static const Inputs made = [] {
    Inputs out{bench::work_folder(bench::disk_root(), "tessary-batch-one"), {}};
    for (int i = 0; i < INPUTS; ++i) {
      const image_io::PixelArray picture = bench::test_picture(SIDE + 8 * i, SIDE - 8 * i);
      const cv::Mat view = image_io::mat_view(picture);
      cv::Mat cropped = view(cv::Rect(8 * i, 0, SIDE, SIDE - 8 * i)).clone();
      cv::Mat square;
      cv::copyMakeBorder(cropped, square, 0, 8 * i, 0, 0, cv::BORDER_REFLECT);
      const auto path = out.folder / ("photo-" + std::to_string(i) + ".png");
      cv::Mat bgr;
      cv::cvtColor(square, bgr, cv::COLOR_BGRA2BGR);
      cv::imwrite(path.string(), bgr, {cv::IMWRITE_PNG_COMPRESSION, 1});
      out.files.push_back(path);
    }
    return out;
  }();
  return made;
}

// The managed preparation with the time spent in each of its operations.
class TimedPreparation final : public providers::ManagedInputPreparation {
  template <typename F>
  static auto timed(double& total, F&& work) {
    const auto start = std::chrono::steady_clock::now();
    auto out = work();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
  }

 public:
  Json prepare_managed_inputs(const std::vector<providers::ManagedUpload>& uploads,
                              const providers::ManagedInputOptions& options) const override {
    return timed(preparing, [&] { return real.prepare_managed_inputs(uploads, options); });
  }
  std::filesystem::path read_prepared_input(const std::filesystem::path& cache, std::string_view digest,
                                            std::string_view type) const override {
    return timed(reading_back, [&] { return real.read_prepared_input(cache, digest, type); });
  }
  providers::DecodedInput source_pixels(const std::filesystem::path& path) const override {
    return timed(decoding, [&] { return real.source_pixels(path); });
  }

  test::ManagedInputsFake real;
  mutable double preparing = 0;
  mutable double reading_back = 0;
  mutable double decoding = 0;
};

// What both benchmarks share: the packaged route, the request, the decoded
// pixels of the four files and the reference's options.
struct Setup {
  const providers::FalProfiles& profiles = *test::packaged_provider_models()->fal_profiles;
  const Json& route = *profiles.profile(MODEL, TASK);
  const Inputs& files = inputs();
  const std::filesystem::path cache = files.folder / "cache";
  std::vector<image_io::DecodedSource> decoded;
  std::vector<cv::Mat> pixels;
  providers::ProfileInputRequest request;
  providers::PrepareOptions options;
  TimedPreparation managed;

  Setup() {
    for (const auto& file : files.files) decoded.push_back(image_io::read_source(file));
    for (const auto& source : decoded) pixels.push_back(image_io::mat_view(source.pixels));
    request = providers::ProfileInputRequest{
        .operation = Json::object({{"operation_id", route["batch_one"]["operation_id"]},
                                   {"operation_schema_version", route["batch_one"]["operation_schema_version"]}}),
        .tag = Json::object({{"model", MODEL}, {"task", TASK}}),
        .creative_settings = profiles.settings(MODEL, TASK, core::Mapping{}),
        .cache = cache,
        // An application image: its pixels are in memory already.
        .render_result =
            [this](const Json& descriptor) {
              return providers::DecodedInput{.pixels = pixels.at(descriptor["index"].get<std::size_t>()),
                                             .icc_profile = std::nullopt,
                                             .owner = nullptr};
            },
        .authorize_source = [](const std::string&) { return true; },
        .byte_limit = providers::PROVIDER_INPUT_BYTES,
        .aggregate_byte_limit = std::nullopt,
    };
    options.byte_limit = route["batch_one"]["media"]["maximum_bytes"].get<std::int64_t>();
    options.adaptive = true;
    options.allowed_types = {"image/png", "image/jpeg"};
  }

  // Uploads of the files themselves, or of application images.
  Json uploads(bool rendered) const {
    Json out = Json::array();
    const std::vector<std::string> fields = providers::input_fields(TASK, files.files.size());
    for (std::size_t i = 0; i < files.files.size(); ++i) {
      Json upload = Json::object({{"field_name", fields[i]}, {"content_type", "image/png"}});
      if (rendered) {
        upload["source_result"] = Json::object({{"index", i}});
      } else {
        upload["source_path"] = files.files[i].string();
      }
      out.push_back(std::move(upload));
    }
    return out;
  }

  void run(benchmark::State& state, bool rendered) {
    const Json list = uploads(rendered);
    bench::PairTimer timer;
    std::int64_t sent_bytes = 0;
    std::string types;
    for (auto _ : state) {
      std::filesystem::remove_all(cache);
      timer.alternate(
          state,
          [&] {
            const Json prepared = providers::prepare_profile_inputs(profiles, managed, list, request);
            sent_bytes = 0;
            types.clear();
            for (const auto& upload : prepared["uploads"]) {
              sent_bytes += upload["byte_count"].get<std::int64_t>();
              types += upload["content_type"].get<std::string>() + " ";
            }
          },
          [&] {
            if (rendered) {
              benchmark::DoNotOptimize(providers::prepare_provider_images(pixels, options).size());
              return;
            }
            // The same pixels taken from the same files, each decoded once.
            std::vector<image_io::DecodedSource> sources;
            std::vector<cv::Mat> views;
            for (const auto& file : files.files) sources.push_back(image_io::read_source(file));
            for (const auto& source : sources) views.push_back(image_io::mat_view(source.pixels));
            benchmark::DoNotOptimize(providers::prepare_provider_images(views, options).size());
          });
    }
    timer.report(state);
    const double n = static_cast<double>(state.iterations());
    state.counters["in_decode_ms"] = managed.decoding / n * 1e3;
    state.counters["in_prepare_ms"] = managed.preparing / n * 1e3;
    state.counters["in_read_back_ms"] = managed.reading_back / n * 1e3;
    state.counters["sent_MB"] = static_cast<double>(sent_bytes) / 1e6;
    std::printf("copies sent: %s(%.1f MB)\n", types.c_str(), static_cast<double>(sent_bytes) / 1e6);
    std::filesystem::remove_all(cache);
  }
};

// The user's files: ours decodes each once; so does the reference.
void BM_ProfileInputs(benchmark::State& state) { Setup().run(state, false); }
BENCHMARK(BM_ProfileInputs)->Unit(benchmark::kMillisecond)->Iterations(4)->UseManualTime();

// Application images already in memory: no decode on either side.
void BM_RenderedProfileInputs(benchmark::State& state) { Setup().run(state, true); }
BENCHMARK(BM_RenderedProfileInputs)->Unit(benchmark::kMillisecond)->Iterations(4)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  bench::RecordingReporter reporter;
  std::printf("load average before: %s\n", bench::load_average().c_str());
  if (!bench::run_benchmarks(&argc, argv, reporter)) return 1;
  bench::print_pair_ratio(reporter, "BM_ProfileInputs", "files: prepare_profile_inputs / decode + prepare", 1.15);
  bench::print_pair_ratio(reporter, "BM_RenderedProfileInputs", "in memory: prepare_profile_inputs / prepare", 1.15);
  std::printf("load average after: %s\n", bench::load_average().c_str());
  bench::remove_work_folders();
  benchmark::Shutdown();
  return 0;
}
