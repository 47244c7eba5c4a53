// `match_features` on a 4096 x 4096 pair (the clean image a turned, reduced
// view of the wide one) at work sizes 1600 and 3200, against the bare OpenCV
// pipeline of the same shape measured in the same run: resize both images,
// SIFT, FLANN two-nearest ratio test at 0.72, RANSAC homography at 5.0, and
// the work scales undone as bare diagonal scales. Prints the time ratio
// (goal <= 1.15), the mean corner error of both against the known transform,
// and the peak resident memory of each side (the high-water mark is reset
// before each side runs, so each figure includes the two inputs).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/flann.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "imaging/feature_alignment.hpp"
#include "support/alignment_fixtures.hpp"

namespace {

using namespace tessary;

constexpr int SIDE = 4096;

const fixtures::ViewPair& pair() {
  static const fixtures::ViewPair made = fixtures::view_pair(
      {SIDE, SIDE}, 41, fixtures::similarity(0.8, 5.0, {SIDE, SIDE}, {SIDE / 2.0 - 0.5, SIDE / 2.0 - 0.5}),
      {SIDE, SIDE});
  return made;
}

// Resets the process's peak resident size to its current size.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident size since the last reset, in MiB.
double peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

cv::Matx33d bare_opencv(const cv::Mat& clean, const cv::Mat& wide, int max_work_dim) {
  const double cs = std::min(1.0, max_work_dim / static_cast<double>(std::max(clean.rows, clean.cols)));
  const double ws = std::min(1.0, max_work_dim / static_cast<double>(std::max(wide.rows, wide.cols)));
  cv::Mat c;
  cv::Mat w;
  cv::resize(clean, c, cv::Size(), cs, cs, cv::INTER_LINEAR);
  cv::resize(wide, w, cv::Size(), ws, ws, cv::INTER_LINEAR);
  cv::Ptr<cv::SIFT> sift = cv::SIFT::create(8000);
  std::vector<cv::KeyPoint> kc;
  std::vector<cv::KeyPoint> kw;
  cv::Mat dc;
  cv::Mat dw;
  sift->detectAndCompute(c, cv::noArray(), kc, dc);
  sift->detectAndCompute(w, cv::noArray(), kw, dw);
  cv::FlannBasedMatcher matcher(cv::makePtr<cv::flann::KDTreeIndexParams>(5), cv::makePtr<cv::flann::SearchParams>(50));
  std::vector<std::vector<cv::DMatch>> knn;
  matcher.knnMatch(dc, dw, knn, 2);
  std::vector<cv::Point2f> from;
  std::vector<cv::Point2f> to;
  for (const auto& m : knn) {
    if (m.size() >= 2 && m[0].distance < 0.72 * m[1].distance) {
      from.push_back(kc[m[0].queryIdx].pt);
      to.push_back(kw[m[0].trainIdx].pt);
    }
  }
  const cv::Mat h = cv::findHomography(from, to, cv::RANSAC, 5.0);
  if (h.empty()) return cv::Matx33d::zeros();
  return cv::Matx33d(1.0 / ws, 0, 0, 0, 1.0 / ws, 0, 0, 0, 1) * cv::Matx33d(h.ptr<double>()) *
         cv::Matx33d(cs, 0, 0, 0, cs, 0, 0, 0, 1);
}

void BM_MatchFeatures(benchmark::State& state) {
  const int work = static_cast<int>(state.range(0));
  const fixtures::ViewPair& p = pair();
  double ours = 0.0;
  double reference = 0.0;
  double ours_error = 0.0;
  double reference_error = 0.0;
  double ours_peak = 0.0;
  double reference_peak = 0.0;
  auto run_ours = [&] {
    reset_peak_memory();
    const auto start = std::chrono::steady_clock::now();
    const imaging::AlignmentResult result = imaging::match_features(p.clean, p.wide, {.max_work_dim = work});
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ours_peak = std::max(ours_peak, peak_memory_mib());
    ours_error = fixtures::mean_corner_error(result.matrix, p.truth, p.clean.size());
  };
  auto run_reference = [&] {
    reset_peak_memory();
    const auto start = std::chrono::steady_clock::now();
    const cv::Matx33d bare = bare_opencv(p.clean, p.wide, work);
    reference += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    reference_peak = std::max(reference_peak, peak_memory_mib());
    reference_error = fixtures::mean_corner_error(bare, p.truth, p.clean.size());
  };
  // Each side goes first every other iteration, so neither always finds the
  // caches and the allocator in the state the other left.
  bool ours_first = true;
  for (auto _ : state) {
    if (ours_first) {
      run_ours();
      run_reference();
    } else {
      run_reference();
      run_ours();
    }
    ours_first = !ours_first;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["opencv_ms"] = reference / n * 1e3;
  state.counters["ratio"] = ours / reference;
  state.counters["ours_corner_px"] = ours_error;
  state.counters["opencv_corner_px"] = reference_error;
  state.counters["ours_peak_mib"] = ours_peak;
  state.counters["opencv_peak_mib"] = reference_peak;
}
BENCHMARK(BM_MatchFeatures)->Arg(1600)->Arg(3200)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  pair();  // made before anything is timed or measured
  tessary::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  constexpr double goal = 1.15;
  for (const auto& [name, c] : reporter.all_counters()) {
    const double ratio = c.at("ratio");
    std::printf(
        "%s: %.0f ms vs %.0f ms bare OpenCV  ratio %.3f (goal <= %.2f)%s\n"
        "  mean corner error %.3f px vs %.3f px; peak resident %.0f MiB vs %.0f MiB\n",
        name.c_str(), c.at("ours_ms"), c.at("opencv_ms"), ratio, goal, ratio <= goal ? "" : "  ABOVE GOAL",
        c.at("ours_corner_px"), c.at("opencv_corner_px"), c.at("ours_peak_mib"), c.at("opencv_peak_mib"));
  }
  benchmark::Shutdown();
  return 0;
}
