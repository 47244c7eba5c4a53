// Depth Anything V2 small at 518 x 518, loaded from a snapshot on a real disk
// as the runtime loads it, at the thread counts the process chooses for its
// networks, against the matrix products and convolutions one pass runs, each
// timed alone at the same shapes in plain libtorch (at::mm, at::conv2d,
// at::conv_transpose2d) at its best thread count on this machine (see
// thread_pairs.hpp). What the network adds around them (normalisations,
// softmax, activations, resizing, copies) is the difference. Also: the pass on
// one thread against the pass on the process's threads, the peak memory a
// pass adds beside what the products alone add, and the line-art generator
// at 1024 x 768 at the process's threads against itself run as plain libtorch
// at its best thread count.
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <ATen/Parallel.h>
#include <ATen/Version.h>
#include <ATen/ops/conv2d.h>
#include <ATen/ops/conv_transpose2d.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/randn.h>
#include <c10/core/InferenceMode.h>

#include "bench_support.hpp"
#include "models/internal/depth_anything_v2.hpp"
#include "models/internal/lineart_generator.hpp"
#include "support/weight_files.hpp"
#include "thread_pairs.hpp"

namespace {

using namespace tessary;
using models::DepthAnythingConfig;

constexpr std::int64_t kSide = 518;

// config.json and model.safetensors of the small model, with the network's
// default-initialised weights.
std::filesystem::path small_snapshot() {
  const auto folder = bench::work_folder(bench::disk_root(), "tessary-depth-bench");
  std::ofstream(folder / "config.json")
      << R"({"model_type":"depth_anything","patch_size":14,"reassemble_factors":[4,2,1,0.5],"head_in_index":-1,)"
         R"("neck_hidden_sizes":[48,96,192,384],"fusion_hidden_size":64,"head_hidden_size":32,)"
         R"("backbone_config":{"model_type":"dinov2","image_size":518,"patch_size":14,"hidden_size":384,)"
         R"("num_attention_heads":6,"out_indices":[3,6,9,12]}})";
  models::DepthAnythingV2 network(DepthAnythingConfig{});
  std::vector<std::pair<std::string, at::Tensor>> weights;
  for (const auto& item : network->named_parameters(true)) {
    const bool embedding = item.key().find("embeddings.") != std::string::npos && item.value().dim() == 3;
    weights.emplace_back(item.key(), embedding ? at::randn(item.value().sizes()) * 0.02 : item.value().detach());
  }
  test::write_safetensors(folder / "model.safetensors", weights);
  return folder;
}

// Every matrix product and convolution of one pass, with its operands made
// beforehand.
std::vector<std::function<void()>> products_of_one_pass(const DepthAnythingConfig& c) {
  std::vector<std::function<void()>> ops;
  const auto grid = kSide / models::kDepthPatchSize;
  const auto tokens = 1 + grid * grid;
  const auto width = c.hidden_size;
  const auto head_width = width / c.heads;
  const auto mm = [&](std::int64_t rows, std::int64_t inner, std::int64_t columns) {
    ops.push_back([a = at::randn({rows, inner}), b = at::randn({inner, columns})] { at::mm(a, b); });
  };
  const auto conv = [&](std::int64_t in, std::int64_t side, std::int64_t out, std::int64_t kernel, std::int64_t stride,
                        std::int64_t padding, bool bias = true) {
    ops.push_back([x = at::randn({1, in, side, side}), w = at::randn({out, in, kernel, kernel}),
                   b = bias ? at::randn({out}) : at::Tensor(), stride,
                   padding] { at::conv2d(x, w, b, stride, padding); });
  };
  const auto up = [&](std::int64_t channels, std::int64_t side, std::int64_t factor) {
    ops.push_back([x = at::randn({1, channels, side, side}), w = at::randn({channels, channels, factor, factor}),
                   b = at::randn({channels}), factor] { at::conv_transpose2d(x, w, b, factor); });
  };

  conv(3, kSide, width, models::kDepthPatchSize, models::kDepthPatchSize, 0);
  for (std::int64_t layer = 0; layer < c.layers; ++layer) {
    for (int i = 0; i < 4; ++i) mm(tokens, width, width);  // query, key, value, output
    for (std::int64_t head = 0; head < c.heads; ++head) {
      mm(tokens, head_width, tokens);  // scores
      mm(tokens, tokens, head_width);  // weighted values
    }
    mm(tokens, width, 4 * width);
    mm(tokens, 4 * width, width);
  }
  const std::int64_t sides[4] = {4 * grid, 2 * grid, grid, (grid - 1) / 2 + 1};
  const auto fused = c.fusion_hidden_size;
  for (int i = 0; i < 4; ++i) {
    const auto channels = c.neck_hidden_sizes[i];
    conv(width, grid, channels, 1, 1, 0);
    if (i == 0) up(channels, grid, 4);
    if (i == 1) up(channels, grid, 2);
    if (i == 3) conv(channels, grid, channels, 3, 2, 1);
    conv(channels, sides[i], fused, 3, 1, 1, false);
  }
  for (int step = 0; step < 4; ++step) {
    const auto side = sides[3 - step];
    for (int k = 0; k < (step == 0 ? 2 : 4); ++k) conv(fused, side, fused, 3, 1, 1);
    conv(fused, step == 3 ? 2 * side : sides[2 - step], fused, 1, 1, 0);
  }
  conv(fused, 2 * sides[0], fused / 2, 3, 1, 1);
  conv(fused / 2, kSide, c.head_hidden_size, 3, 1, 1);
  conv(c.head_hidden_size, kSide, 1, 1, 1, 0);
  return ops;
}

void BM_DepthSmall518(benchmark::State& state) {
  const models::InferenceThreads chosen = models::configure_inference_threads();
  auto network = models::load_depth_anything(small_snapshot());
  const auto ops = products_of_one_pass(network->config());
  const auto pixels = at::randn({1, 3, kSide, kSide});
  c10::InferenceMode inference;
  const auto pass = [&] { benchmark::DoNotOptimize(network->forward(pixels)); };
  const auto products = [&] {
    for (const auto& op : ops) op();
  };
  pass();  // first touch of the network's buffers
  const int best = bench::best_plain_thread_count("depth products and convolutions", products);
  models::apply_inference_threads({.intra_op = 1, .blas = 1});
  const double one_thread = bench::seconds_of(pass);
  models::apply_inference_threads(chosen);
  const double ours_growth = bench::peak_growth_mib(pass);
  const double products_growth = bench::peak_growth_mib(products);
  bench::PairTimer timer;
  bench::time_in_turns(state, timer, best, pass, products);
  timer.report(state);
  state.counters["products"] = static_cast<double>(ops.size());
  state.counters["best_threads"] = best;
  state.counters["one_thread_ms"] = one_thread * 1e3;
  state.counters["ours_peak_mib"] = ours_growth;
  state.counters["products_peak_mib"] = products_growth;
  state.counters["resting_mib"] = bench::ResidentMemory::read().now_mib;
}
BENCHMARK(BM_DepthSmall518)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_Lineart1024(benchmark::State& state) {
  c10::InferenceMode inference;
  models::Generator generator;
  at::manual_seed(1);
  for (auto& parameter : generator->parameters()) parameter.requires_grad_(false).normal_(0.0, 0.05);
  generator->eval();
  const auto image = at::rand({1, 3, 768, 1024});
  const auto pass = [&] { benchmark::DoNotOptimize(generator->forward(image)); };
  pass();
  const int best = bench::best_plain_thread_count("line-art generator", pass);
  bench::PairTimer timer;
  bench::time_in_turns(state, timer, best, pass, pass);
  timer.report(state);
  state.counters["best_threads"] = best;
}
BENCHMARK(BM_Lineart1024)->Unit(benchmark::kMillisecond)->Iterations(3);

// The BLAS libtorch was built against and the one this process mapped.
std::string blas_text() {
  std::string built;
  const auto config = at::show_config();
  for (const auto* key : {"BLAS_INFO=", "LAPACK_INFO="}) {
    if (const auto at = config.find(key); at != std::string::npos) {
      built += config.substr(at, config.find_first_of(", \n", at) - at) + " ";
    }
  }
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (const auto at = line.find("blas"); at != std::string::npos) {
      return built + "mapped " + line.substr(line.find('/'));
    }
  }
  return built + "mapped none";
}

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  const bool ran = tessary::bench::run_benchmarks(&argc, argv, reporter);
  tessary::bench::remove_work_folders();
  if (!ran) return 1;
  const auto chosen = tessary::models::configure_inference_threads();
  std::printf("the process's threads: libtorch %d, OpenBLAS %d; %s\n", chosen.intra_op, chosen.blas,
              blas_text().c_str());
  if (const auto* c = reporter.counters("BM_DepthSmall518")) {
    std::printf(
        "Depth Anything V2 small 518 x 518 / its %.0f products and convolutions alone, plain libtorch on its best "
        "%.0f threads: %.2fx (%.0f ms / %.0f ms, goal <= 1.1x)\n",
        c->at("products"), c->at("best_threads"), c->at("ratio"), c->at("ours_ms"), c->at("reference_ms"));
    std::printf("  the pass on the process's threads / on one thread: %.2fx (%.0f ms / %.0f ms, goal <= 1.0x)\n",
                c->at("ours_ms") / c->at("one_thread_ms"), c->at("ours_ms"), c->at("one_thread_ms"));
    std::printf("  peak memory a pass adds: %.0f MiB; the products alone: %.0f MiB (resting %.0f MiB)\n",
                c->at("ours_peak_mib"), c->at("products_peak_mib"), c->at("resting_mib"));
  }
  if (const auto* c = reporter.counters("BM_Lineart1024")) {
    std::printf(
        "line-art generator 1024 x 768 / itself as plain libtorch on its best %.0f threads: %.2fx (%.0f ms / %.0f "
        "ms, goal <= 1.1x)\n",
        c->at("best_threads"), c->at("ratio"), c->at("ours_ms"), c->at("reference_ms"));
  }
  return 0;
}
