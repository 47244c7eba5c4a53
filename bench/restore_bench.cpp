// The Stitch Restore pixel path (`restore_pixels` and
// `finalize_restore_output` with the node's declared defaults: alignment at
// 3200 pixels, ratio 0.85, affine, the opacity mask, the multiband blend) on
// a 4096 x 4096 wide image and a 2048 x 2048 clean one, for a registered
// pair (a half-size render of the same framing) and a SIFT pair (a turned,
// enlarged view of the middle), against what it cannot do without:
// `match_features`, `warp_clean` and `laplacian_blend` of the same pair,
// measured side by side in the same run (target at most 1.6x). Then the SIFT
// pair at 8000 x 8000 with a 4000 x 4000 clean image: its peak resident
// memory (target at most 8 GB, inputs included) and its time against the
// 4096 run (target at most 5x).
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "imaging/blends.hpp"
#include "imaging/feature_alignment.hpp"
#include "imaging/perspective_warp.hpp"
#include "nodes/restore_node.hpp"
#include "support/alignment_fixtures.hpp"

namespace {

using namespace tessary;

enum class PairKind { registered, sift };

struct Pair {
  cv::Mat wide;
  cv::Mat clean;
  cv::Mat clean_alpha;
  cv::Mat wide_alpha;
};

const Pair& pair_of(PairKind kind, int side) {
  static std::map<std::pair<int, int>, Pair> made;
  auto& pair = made[{static_cast<int>(kind), side}];
  if (pair.wide.empty()) {
    made.clear();  // one pair held at a time, so the big one has the memory
    Pair& fresh = made[{static_cast<int>(kind), side}];
    fresh.wide = fixtures::textured_scene({side, side}, 77);
    const int half = side / 2;
    if (kind == PairKind::registered) {
      cv::resize(fresh.wide, fresh.clean, {half, half}, 0, 0, cv::INTER_AREA);
    } else {
      fresh.clean = fixtures::clean_view(
          fresh.wide, fixtures::similarity(0.9, 4.0, {half, half}, {side / 2.0, side / 2.0}), {half, half});
    }
    fresh.clean_alpha = cv::Mat(fresh.clean.size(), CV_8U, cv::Scalar(255));
    fresh.wide_alpha = cv::Mat(fresh.wide.size(), CV_8U, cv::Scalar(255));
    return fresh;
  }
  return pair;
}

// The node's parameters as a graph run resolves them.
const core::Mapping& declared_defaults() {
  static const core::Mapping params = [] {
    core::Mapping out;
    const auto definition = nodes::restore_definition();
    for (const auto& param : definition->fields().params) {
      if (param.default_value()) out.set(param.name(), *param.default_value());
    }
    return out;
  }();
  return params;
}

void count_peak(benchmark::State& state, std::size_t peak) {
  state.counters["peak_gib"] = static_cast<double>(peak) / (1024.0 * 1024.0 * 1024.0);
}

void BM_StitchRestore(benchmark::State& state) {
  const Pair& pair = pair_of(static_cast<PairKind>(state.range(0)), static_cast<int>(state.range(1)));
  bench::reset_peak_resident();
  for (auto _ : state) {
    nodes::RestorePixels restored =
        nodes::restore_pixels(declared_defaults(), pair.clean, pair.wide, pair.clean_alpha, nodes::InputAlpha::opaque,
                              nullptr, imaging::RestoreDiagnostics::drop);
    const nodes::FinalOutput out = nodes::finalize_restore_output(declared_defaults(), restored.image, restored.info,
                                                                  pair.wide_alpha, nodes::InputAlpha::opaque);
    benchmark::DoNotOptimize(out.bgra.data);
  }
  count_peak(state, bench::peak_resident_bytes());
}

void BM_MatchWarpBlend(benchmark::State& state) {
  const Pair& pair = pair_of(static_cast<PairKind>(state.range(0)), static_cast<int>(state.range(1)));
  // The mask is given: where the clean image lands, as the pipeline would
  // know it; only the three kernels are timed.
  const imaging::AlignmentResult once = imaging::match_features(
      pair.clean, pair.wide, {.ratio = 0.85, .model = imaging::TransformModel::affine, .max_work_dim = 3200});
  cv::Mat mask =
      imaging::warp_perspective_high_quality(cv::Mat::ones(pair.clean.size(), CV_32F), once.matrix, pair.wide.size(),
                                             {.interpolation = imaging::WarpInterpolation::bilinear});
  bench::reset_peak_resident();
  for (auto _ : state) {
    const imaging::AlignmentResult aligned = imaging::match_features(
        pair.clean, pair.wide, {.ratio = 0.85, .model = imaging::TransformModel::affine, .max_work_dim = 3200});
    const cv::Mat warped = imaging::warp_clean(pair.clean, aligned.matrix, pair.wide.size());
    cv::Mat wide_float;
    pair.wide.convertTo(wide_float, CV_32F);
    const cv::Mat blended = imaging::laplacian_blend(warped, wide_float, mask);
    benchmark::DoNotOptimize(blended.data);
  }
  count_peak(state, bench::peak_resident_bytes());
}

constexpr int REGISTERED = static_cast<int>(PairKind::registered);
constexpr int SIFT_PAIR = static_cast<int>(PairKind::sift);

// Each side of a comparison runs right after the other on the same pair.
BENCHMARK(BM_StitchRestore)->Args({REGISTERED, 4096})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatchWarpBlend)->Args({REGISTERED, 4096})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StitchRestore)->Args({SIFT_PAIR, 4096})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatchWarpBlend)->Args({SIFT_PAIR, 4096})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StitchRestore)->Args({SIFT_PAIR, 8000})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto name = [](const char* bench, int kind, int side, int) {
    return std::string(bench) + "/" + std::to_string(kind) + "/" + std::to_string(side);
  };
  std::printf("\n");
  for (const auto& [label, kind] : {std::pair{"registered", REGISTERED}, std::pair{"SIFT", SIFT_PAIR}}) {
    const double node = reporter.real_time(name("BM_StitchRestore", kind, 4096, 3));
    const double anchor = reporter.real_time(name("BM_MatchWarpBlend", kind, 4096, 3));
    if (node > 0 && anchor > 0) {
      std::printf(
          "Stitch Restore, %s pair, 4096 / 2048: %.0f ms; match + warp + blend %.0f ms; ratio %.2fx "
          "(target <= 1.6x)\n",
          label, node, anchor, node / anchor);
    }
    const auto* node_counters = reporter.counters(name("BM_StitchRestore", kind, 4096, 3));
    const auto* anchor_counters = reporter.counters(name("BM_MatchWarpBlend", kind, 4096, 3));
    if (node_counters != nullptr && anchor_counters != nullptr) {
      std::printf("  peak resident memory: %.2f GiB; match + warp + blend %.2f GiB\n", node_counters->at("peak_gib"),
                  anchor_counters->at("peak_gib"));
    }
  }
  const double small = reporter.real_time(name("BM_StitchRestore", SIFT_PAIR, 4096, 3));
  const double big = reporter.real_time(name("BM_StitchRestore", SIFT_PAIR, 8000, 1));
  if (small > 0 && big > 0) {
    std::printf("Stitch Restore, SIFT pair, 8000 / 4000: %.0f ms, %.2fx the 4096 run (target <= 5x)\n", big,
                big / small);
  }
  if (const auto* counters = reporter.counters(name("BM_StitchRestore", SIFT_PAIR, 8000, 1))) {
    std::printf("  peak resident memory: %.2f GiB (target <= 8 GB)\n", counters->at("peak_gib"));
  }
  return 0;
}
