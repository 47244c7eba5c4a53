// The managed delivery inbox and finishing against the bare work beneath
// them, measured in alternation in the same run; the inbox on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp):
// - `stage` of the 64th item against `core::write_file_atomic` of the same
//   index bytes (goal 1.3x), once from an index rewritten from outside
//   before every round (parsed each time) and once with the inbox the
//   index's only writer, as in the application;
// - `protected_image_hashes` over 64 pending and 1,000 retained records
//   against reading and parsing those files (1.2x);
// - Image Expand finishing (decode, Lanczos-4 resize to the canvas, the
//   canvas widened to 16 bits and the 4096 x 4096 16-bit source pasted) on a
//   6144 x 4096 canvas against OpenCV's decode, Lanczos-4 resize and one
//   copy of the canvas (1.15x);
// - SAM 3 transparency with feather 8 (decode, mask plane, blur, alpha)
//   against decode, grey, blur and multiply (1.2x).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/delivery_finishing.hpp"
#include "managed/managed_delivery_inbox.hpp"

namespace {

namespace fs = std::filesystem;
using tessary::core::Json;

const fs::path& work_dir() {
  return tessary::bench::work_folder(tessary::bench::data_root_folder("disk"), "tessary-delivery-bench");
}

Json item(const std::string& run) {
  Json entries = Json::array();
  for (int i = 0; i < 4; ++i) {
    entries.push_back(Json{{"managed_generation", Json{{"run_id", run}, {"output_index", i}}},
                           {"result", Json{{"content_sha256", std::string(64, static_cast<char>('a' + i))},
                                           {"width", 1024},
                                           {"height", 1024},
                                           {"name", "managed-result.png"}}}});
  }
  return Json{{"run_id", run},          {"workflow_id", "wf-1"},   {"node_id", "node-1"}, {"operation_id", "op"},
              {"account_id", "acct-1"}, {"settled_credits", "12"}, {"entries", entries}};
}

void BM_StageVsAtomicWrite(benchmark::State& state) {
  const fs::path root = work_dir() / "stage";
  tessary::managed::ManagedDeliveryInbox inbox(root);
  for (int i = 0; i < 63; ++i) inbox.stage(item("run-" + std::to_string(i)));
  const std::string before = tessary::core::read_file(root / "index.json");
  inbox.stage(item("run-63"));
  const std::string after = tessary::core::read_file(root / "index.json");
  tessary::bench::PairTimer timer;
  for (auto _ : state) {
    tessary::core::write_file_atomic(root / "index.json", before);
    timer.alternate(
        state, [&] { inbox.stage(item("run-63")); },
        [&] { tessary::core::write_file_atomic(root / "plain.json", after); });
  }
  timer.report(state);
}
BENCHMARK(BM_StageVsAtomicWrite)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

// The same stage where the inbox is the index's only writer, as in the
// application: a save retires the 64th item between rounds, through the
// inbox, so no round starts from an index rewritten behind its back.
void BM_StageOnlyWriterVsAtomicWrite(benchmark::State& state) {
  const fs::path root = work_dir() / "stage-only-writer";
  tessary::managed::ManagedDeliveryInbox inbox(root);
  for (int i = 0; i < 63; ++i) inbox.stage(item("run-" + std::to_string(i)));
  const Json last = item("run-63");
  inbox.stage(last);
  const std::string after = tessary::core::read_file(root / "index.json");
  const Json saved = Json::array({Json{{"id", "node-1"}, {"generations", last["entries"]}}});
  tessary::bench::PairTimer timer;
  for (auto _ : state) {
    if (inbox.complete_persisted("wf-1", saved).size() != 1) std::abort();
    timer.alternate(
        state, [&] { inbox.stage(last); }, [&] { tessary::core::write_file_atomic(root / "plain.json", after); });
  }
  timer.report(state);
}
BENCHMARK(BM_StageOnlyWriterVsAtomicWrite)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

void BM_ProtectedHashesVsReadAndParse(benchmark::State& state) {
  const fs::path root = work_dir() / "protected";
  tessary::managed::ManagedDeliveryInbox inbox(root);
  for (int i = 0; i < 1000; ++i) {
    inbox.stage(item("kept-" + std::to_string(i)));
    inbox.dismiss_from_queue("kept-" + std::to_string(i), "acct-1");
  }
  for (int i = 0; i < 64; ++i) inbox.stage(item("run-" + std::to_string(i)));
  std::vector<fs::path> files{root / "index.json"};
  for (const auto& entry : fs::directory_iterator(root / "retained-outputs")) files.push_back(entry.path());
  tessary::bench::alternate_pair(
      state, [&] { benchmark::DoNotOptimize(inbox.protected_image_hashes()); },
      [&] {
        for (const auto& file : files) {
          benchmark::DoNotOptimize(tessary::core::parse_json(tessary::core::read_file(file)));
        }
      });
}
BENCHMARK(BM_ProtectedHashesVsReadAndParse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

std::vector<unsigned char> encoded(const cv::Mat& image, const char* extension) {
  std::vector<unsigned char> bytes;
  cv::imencode(extension, image, bytes);
  return bytes;
}

void BM_ExpandFinishingVsDecodeResizeCopy(benchmark::State& state) {
  cv::Mat generated(2048, 3072, CV_8UC3);
  cv::randu(generated, 0, 256);
  cv::GaussianBlur(generated, generated, cv::Size(0, 0), 3);
  const std::vector<unsigned char> provider = encoded(generated, ".png");
  const cv::Mat buffer(provider, false);
  tessary::image_io::PixelArray source(4096, 4096, 16);
  cv::randu(tessary::image_io::mat_view(source), 0, 65536);
  tessary::bench::alternate_pair(
      state,
      [&] {
        const cv::Mat decoded = cv::imdecode(buffer, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
        benchmark::DoNotOptimize(tessary::imaging::paste_source_on_canvas(decoded, 6144, 4096, source, 1024, 0));
      },
      [&] {
        const cv::Mat decoded = cv::imdecode(buffer, cv::IMREAD_COLOR);
        cv::Mat resized;
        cv::resize(decoded, resized, cv::Size(6144, 4096), 0, 0, cv::INTER_LANCZOS4);
        cv::Mat copy;
        resized.copyTo(copy);
        benchmark::DoNotOptimize(copy.data);
      });
}
BENCHMARK(BM_ExpandFinishingVsDecodeResizeCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_TransparencyVsDecodeGreyBlurMultiply(benchmark::State& state) {
  cv::Mat mask(4096, 4096, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::circle(mask, cv::Point(2048, 2048), 1500, cv::Scalar(255, 255, 255), cv::FILLED);
  const std::vector<unsigned char> provider = encoded(mask, ".png");
  const cv::Mat buffer(provider, false);
  tessary::image_io::PixelArray source(4096, 4096, 8);
  cv::randu(tessary::image_io::mat_view(source), 0, 256);
  cv::Mat source_alpha;
  cv::extractChannel(tessary::image_io::mat_view(source), source_alpha, 3);
  tessary::bench::alternate_pair(
      state,
      [&] {
        cv::Mat plane = tessary::imaging::mask_plane_u8(cv::imdecode(buffer, cv::IMREAD_UNCHANGED));
        cv::GaussianBlur(cv::Mat(plane), plane, cv::Size(0, 0), 8);
        benchmark::DoNotOptimize(tessary::imaging::transparency_from_mask(source, plane, false));
      },
      [&] {
        cv::Mat grey;
        cv::cvtColor(cv::imdecode(buffer, cv::IMREAD_UNCHANGED), grey, cv::COLOR_BGR2GRAY);
        cv::GaussianBlur(cv::Mat(grey), grey, cv::Size(0, 0), 8);
        cv::Mat alpha;
        cv::multiply(grey, source_alpha, alpha, 1.0 / 255.0);
        benchmark::DoNotOptimize(alpha.data);
      });
}
BENCHMARK(BM_TransparencyVsDecodeGreyBlurMultiply)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("\n%s\n", tessary::bench::load_average().c_str());
  using tessary::bench::print_pair_ratio;
  print_pair_ratio(reporter, "BM_StageVsAtomicWrite", "stage (63 -> 64 items) / atomic write", 1.3);
  print_pair_ratio(reporter, "BM_StageOnlyWriterVsAtomicWrite", "stage, the index's only writer / atomic write", 1.3);
  print_pair_ratio(reporter, "BM_ProtectedHashesVsReadAndParse", "protected hashes (64 + 1,000) / read + parse", 1.2);
  print_pair_ratio(reporter, "BM_ExpandFinishingVsDecodeResizeCopy", "expand finishing / decode + resize + copy", 1.15);
  print_pair_ratio(reporter, "BM_TransparencyVsDecodeGreyBlurMultiply",
                   "SAM 3 transparency / decode + grey + blur + multiply", 1.2);
  benchmark::Shutdown();
  tessary::bench::remove_work_folders();
  return 0;
}
