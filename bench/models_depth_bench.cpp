// Depth Anything V2 small at 518 x 518, loaded from a snapshot on a real disk
// as the runtime loads it, at the thread counts the process chooses for its
// networks, against the same network written plainly in libtorch at its best
// thread count on this machine (see thread_pairs.hpp). Also: the pass on one
// thread against the pass on the process's threads, the peak memory a pass
// adds beside what the plain pass adds, and the line-art generator
// at 1024 x 768 at the process's threads against itself run as plain libtorch
// at its best thread count.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <ATen/Parallel.h>
#include <ATen/Version.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/conv2d.h>
#include <ATen/ops/conv_transpose2d.h>
#include <ATen/ops/gelu.h>
#include <ATen/ops/layer_norm.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/matmul.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/randn.h>
#include <ATen/ops/relu.h>
#include <ATen/ops/softmax.h>
#include <ATen/ops/upsample_bilinear2d.h>
#include <ATen/ops/zeros.h>
#include <c10/core/InferenceMode.h>

#include "bench_support.hpp"
#include "models/internal/depth_anything_v2.hpp"
#include "models/internal/lineart_generator.hpp"
#include "support/weight_files.hpp"
#include "thread_pairs.hpp"

namespace {

using namespace tessary;
using models::DepthAnythingConfig;

// Has to be a whole multiple of the patch size: 518 / 14 gives a grid of 37 x 37 patches with no
// remainder, and the reshapes in `plain_pass` rely on that.
constexpr std::int64_t SIDE = 518;

// config.json and model.safetensors of the small model, with the network's
// default-initialised weights.
std::filesystem::path small_snapshot() {
  const auto folder = bench::work_folder(bench::disk_root(), "tessary-depth-bench");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the loader opens the file.
  std::ofstream(folder / "config.json")
      << R"({"model_type":"depth_anything","patch_size":14,"reassemble_factors":[4,2,1,0.5],"head_in_index":-1,)"
         R"("neck_hidden_sizes":[48,96,192,384],"fusion_hidden_size":64,"head_hidden_size":32,)"
         R"("backbone_config":{"model_type":"dinov2","image_size":518,"patch_size":14,"hidden_size":384,)"
         R"("num_attention_heads":6,"out_indices":[3,6,9,12]}})";
  // Parameter names and shapes come from the default configuration, whereas the loader reads the
  // JSON above. A change to one has to be matched in the other.
  models::DepthAnythingV2 network(DepthAnythingConfig{});
  std::vector<std::pair<std::string, at::Tensor>> weights;
  for (const auto& item : network->named_parameters(true)) {
    // Three-dimensional tensors under `embeddings.` get fresh noise of standard deviation 0.02.
    // Other parameters are written with the values the constructor gave them, detached from
    // autograd.
    const bool embedding = item.key().find("embeddings.") != std::string::npos && item.value().dim() == 3;
    weights.emplace_back(item.key(), embedding ? at::randn(item.value().sizes()) * 0.02 : item.value().detach());
  }
  test::write_safetensors(folder / "model.safetensors", weights);
  return folder;
}

// One pass of the same network written plainly in libtorch, as one would
// write it without this application: batched attention over all heads
// (at::matmul, at::softmax), at::linear, at::layer_norm, at::gelu,
// at::conv2d, at::conv_transpose2d and at::upsample_bilinear2d at the same
// shapes, with random weights made beforehand.
std::function<at::Tensor(const at::Tensor&)> plain_pass(const DepthAnythingConfig& c) {
  // With the small configuration width is 384, grid is 37 and tokens is 1 + 37 * 37 = 1370, the
  // extra one being the class token put in front of the patches.
  const auto width = c.hidden_size;
  const auto grid = SIDE / models::DEPTH_PATCH_SIZE;
  const auto tokens = 1 + grid * grid;
  // The small scale keeps activations moderate through the stacked layers. The output means
  // nothing as depth; only its shape and its cost matter here.
  const auto weight = [](std::vector<std::int64_t> shape) { return at::randn(shape) * 0.02; };
  struct Layer {
    at::Tensor norm1_w, norm1_b, qkv_w, qkv_b, out_w, out_b, scale1, norm2_w, norm2_b, fc1_w, fc1_b, fc2_w, fc2_b,
        scale2;
  };
  std::vector<Layer> layers;
  for (std::int64_t i = 0; i < c.layers; ++i) {
    // The initialiser is positional, so its order has to follow the member declaration in `Layer`.
    // Linear weights are output by input: `qkv_w` is 1152 x 384 because one product yields query,
    // key and value together.
    layers.push_back({at::ones({width}), at::zeros({width}), weight({3 * width, width}), weight({3 * width}),
                      weight({width, width}), weight({width}), at::ones({width}), at::ones({width}), at::zeros({width}),
                      weight({4 * width, width}), weight({4 * width}), weight({width, 4 * width}), weight({width}),
                      at::ones({width})});
  }
  // `resize_w` and `resize_b` stay undefined for level 2, which keeps the patch grid's own
  // resolution; the pass must not touch them there.
  struct Level {
    at::Tensor project_w, project_b, resize_w, resize_b, conv_w;
  };
  const auto fused = c.fusion_hidden_size;
  std::vector<Level> levels;
  for (int i = 0; i < 4; ++i) {
    const auto ch = c.neck_hidden_sizes[i];
    Level level{weight({ch, width, 1, 1}), weight({ch}), {}, {}, weight({fused, ch, 3, 3})};
    // The four levels turn the 37 x 37 grid into sides of 148, 74, 37 and 19: transposed
    // convolutions with stride equal to kernel (4, then 2), nothing, and a 3 x 3 convolution of
    // stride 2 with padding 1.
    if (i == 0 || i == 1) {
      const std::int64_t factor = i == 0 ? 4 : 2;
      level.resize_w = weight({ch, ch, factor, factor});
      level.resize_b = weight({ch});
    } else if (i == 3) {
      level.resize_w = weight({ch, ch, 3, 3});
      level.resize_b = weight({ch});
    }
    levels.push_back(level);
  }
  // `r1` refines the lateral input and `r2` the merged map. Each holds weight, bias, weight, bias
  // for two convolutions, the order `residual` indexes them in.
  struct Fusion {
    at::Tensor project_w, project_b, r1[4], r2[4];
  };
  std::vector<Fusion> fusions;
  for (int i = 0; i < 4; ++i) {
    Fusion f{weight({fused, fused, 1, 1}), weight({fused}), {}, {}};
    // The loop variable points into `f` itself, so the arrays have to be filled before `f` is
    // copied into the vector.
    for (auto* r : {f.r1, f.r2}) {
      r[0] = weight({fused, fused, 3, 3});
      r[1] = weight({fused});
      r[2] = weight({fused, fused, 3, 3});
      r[3] = weight({fused});
    }
    fusions.push_back(f);
  }
  const auto patch_w = weight({width, 3, models::DEPTH_PATCH_SIZE, models::DEPTH_PATCH_SIZE});
  const auto patch_b = weight({width});
  const auto cls = weight({1, 1, width});
  const auto positions = weight({1, tokens, width});
  const auto final_w = at::ones({width});
  const auto final_b = at::zeros({width});
  const auto head1_w = weight({fused / 2, fused, 3, 3}), head1_b = weight({fused / 2});
  const auto head2_w = weight({c.head_hidden_size, fused / 2, 3, 3}), head2_b = weight({c.head_hidden_size});
  const auto head3_w = weight({1, c.head_hidden_size, 1, 1}), head3_b = weight({1});
  // Taken out of `c` so that the closure captures these values and does not depend on the
  // configuration's lifetime.
  const auto heads = c.heads;
  const auto out_indices = c.out_indices;

  // Capturing by value copies tensor handles, not their data. The closure therefore keeps the
  // weights alive after this function returns, and no pass pays for creating them.
  return [=](const at::Tensor& pixels) {
    // Activation comes before each convolution, and 3 x 3 kernels with padding 1 keep the size, so
    // the sum with `x` needs no resampling.
    const auto residual = [](const at::Tensor& x, const at::Tensor* r) {
      return x + at::conv2d(at::conv2d(at::relu(x), r[0], r[1], 1, 1).relu(), r[2], r[3], 1, 1);
    };
    // 1 x 3 x 518 x 518 becomes 1 x 384 x 37 x 37, then 1 x 1369 x 384: one row per patch.
    auto x = at::conv2d(pixels, patch_w, patch_b, models::DEPTH_PATCH_SIZE).flatten(2).transpose(1, 2);
    // The class token has to come first, because the pyramid below drops token 0 to get the
    // patches back.
    x = at::cat({cls, x}, 1) + positions;
    std::vector<at::Tensor> features;
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const Layer& l = layers[i];
      const auto h = at::layer_norm(x, {width}, l.norm1_w, l.norm1_b, 1e-6);
      // 1 x 1370 x 1152 is split into 1 x 1370 x 3 x 6 x 64 and permuted to 3 x 1 x 6 x 1370 x 64,
      // so that `qkv[0]`, `qkv[1]` and `qkv[2]` are query, key and value for all heads.
      const auto qkv =
          at::linear(h, l.qkv_w, l.qkv_b).reshape({1, tokens, 3, heads, width / heads}).permute({2, 0, 3, 1, 4});
      // The divisor is sqrt(64) = 8. The full score matrix is held at once: 6 x 1370 x 1370
      // floats, about 43 MiB, which counts towards the plain pass's peak memory.
      const auto scores = at::matmul(qkv[0], qkv[1].transpose(-2, -1)) / std::sqrt(double(width / heads));
      const auto context = at::matmul(at::softmax(scores, -1), qkv[2]).transpose(1, 2).reshape({1, tokens, width});
      x = x + l.scale1 * at::linear(context, l.out_w, l.out_b);
      const auto m = at::layer_norm(x, {width}, l.norm2_w, l.norm2_b, 1e-6);
      x = x + l.scale2 * at::linear(at::gelu(at::linear(m, l.fc1_w, l.fc1_b)), l.fc2_w, l.fc2_b);
      for (const auto index : out_indices) {
        // `out_indices` counts layers from 1, so index 3 is taken after the layer with i = 2. Four
        // of them have to match, since the pyramid reads `features[0]` to `features[3]`.
        if (index == static_cast<std::int64_t>(i) + 1)
          features.push_back(at::layer_norm(x, {width}, final_w, final_b, 1e-6));
      }
    }
    std::vector<at::Tensor> pyramid;
    for (int i = 0; i < 4; ++i) {
      const Level& l = levels[i];
      // Skips the class token, then restores the 37 x 37 layout with channels first, as the
      // convolutions expect.
      auto map =
          features[i].narrow(1, 1, grid * grid).reshape({1, grid, grid, width}).permute({0, 3, 1, 2}).contiguous();
      map = at::conv2d(map, l.project_w, l.project_b);
      if (i == 0 || i == 1) map = at::conv_transpose2d(map, l.resize_w, l.resize_b, i == 0 ? 4 : 2);
      if (i == 3) map = at::conv2d(map, l.resize_w, l.resize_b, 2, 1);
      pyramid.push_back(at::conv2d(map, l.conv_w, {}, 1, 1));
    }
    // Fusion runs from the coarsest level (19 x 19) to the finest.
    at::Tensor map = pyramid[3];
    for (int step = 0; step < 4; ++step) {
      const Fusion& f = fusions[step];
      if (step > 0) {
        auto lateral = pyramid[3 - step];
        // The previous step already scaled `map` to this level's size, so at these shapes the
        // sizes agree and the lateral is used as it is.
        if (lateral.sizes() != map.sizes())
          lateral = at::upsample_bilinear2d(lateral, {map.size(2), map.size(3)}, false);
        map = map + residual(lateral, f.r1);
      }
      map = residual(map, f.r2);
      // Each step scales to the next finer level, and the last one, having none left, doubles: 19
      // to 37, 74, 148 and finally 296.
      const std::vector<std::int64_t> target =
          step < 3 ? std::vector<std::int64_t>{pyramid[2 - step].size(2), pyramid[2 - step].size(3)}
                   : std::vector<std::int64_t>{2 * map.size(2), 2 * map.size(3)};
      map = at::conv2d(at::upsample_bilinear2d(map, target, true), f.project_w, f.project_b);
    }
    auto depth = at::conv2d(map, head1_w, head1_b, 1, 1);
    // Goes from 296 to the input's 518, which four patch-grid doublings would not hit exactly.
    depth = at::upsample_bilinear2d(depth, {SIDE, SIDE}, true);
    depth = at::conv2d(depth, head2_w, head2_b, 1, 1).relu();
    return at::conv2d(depth, head3_w, head3_b).relu().squeeze(1);
  };
}

void BM_DepthSmall518(benchmark::State& state) {
  // Kept so that the process's own counts can be put back after the single-thread measurement.
  const models::InferenceThreads chosen = models::configure_inference_threads();
  auto network = models::load_depth_anything(small_snapshot());
  const auto plain_network = plain_pass(network->config());
  const auto pixels = at::randn({1, 3, SIDE, SIDE});
  c10::InferenceMode inference;
  // Weights differ between the two networks, so only shapes can be compared. The check also runs
  // each network once before anything is timed.
  if (const auto ours = network->forward(pixels), plain = plain_network(pixels); ours.sizes() != plain.sizes()) {
    std::fprintf(stderr, "the plain pass's output is not the network's shape\n");
    std::abort();
  }
  const auto pass = [&] { benchmark::DoNotOptimize(network->forward(pixels)); };
  const auto plain = [&] { benchmark::DoNotOptimize(plain_network(pixels)); };
  const int best = bench::best_plain_thread_count("depth network written plainly", plain);
  // Thread counts are set anew before each measurement: one thread here, the chosen counts for our
  // memory growth, and the best plain counts for the plain pass's.
  models::apply_inference_threads({.intra_op = 1, .blas = 1});
  const double one_thread = bench::seconds_of(pass);
  models::apply_inference_threads(chosen);
  const double ours_growth = bench::peak_growth_mib(pass);
  models::apply_inference_threads({.intra_op = best, .blas = best});
  const double plain_growth = bench::peak_growth_mib(plain);
  bench::PairTimer timer;
  bench::time_in_turns(state, timer, best, pass, plain);
  timer.report(state);
  state.counters["best_threads"] = best;
  state.counters["one_thread_ms"] = one_thread * 1e3;
  state.counters["ours_peak_mib"] = ours_growth;
  state.counters["plain_peak_mib"] = plain_growth;
  // Read while both networks' weights are still in scope, so the resting figure covers the two
  // together.
  state.counters["resting_mib"] = bench::ResidentMemory::read().now_mib;
}
BENCHMARK(BM_DepthSmall518)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_Lineart1024(benchmark::State& state) {
  c10::InferenceMode inference;
  models::Generator generator;
  at::manual_seed(1);
  // Gradients are switched off before the in-place fill, and the fixed seed above makes weights
  // and image repeat from run to run.
  for (auto& parameter : generator->parameters()) parameter.requires_grad_(false).normal_(0.0, 0.05);
  generator->eval();
  const auto image = at::rand({1, 3, 768, 1024});
  const auto pass = [&] { benchmark::DoNotOptimize(generator->forward(image)); };
  pass();
  const int best = bench::best_plain_thread_count("line-art generator", pass);
  bench::PairTimer timer;
  // The same closure stands on both sides, so the ratio shows only what the thread settings
  // change; 1.0 means no difference.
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
      // Copies from the key up to the next comma, space or newline. If none follows, the oversized
      // count makes `substr` stop at the end of the text.
      built += config.substr(at, config.find_first_of(", \n", at) - at) + " ";
    }
  }
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The path is the last field of a maps line, so the first slash starts it. Only the first
    // match is reported.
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
  // Runs before the early return, so a failed benchmark run also removes its snapshot folder.
  tessary::bench::remove_work_folders();
  if (!ran) return 1;
  const auto chosen = tessary::models::configure_inference_threads();
  std::printf("the process's threads: libtorch %d, OpenBLAS %d; %s\n", chosen.intra_op, chosen.blas,
              blas_text().c_str());
  // The pointer is null when there are no figures for this benchmark, and its lines are then left
  // out. The keys read below have to match those set in the benchmark.
  if (const auto* c = reporter.counters("BM_DepthSmall518")) {
    std::printf(
        "Depth Anything V2 small 518 x 518 / the same network written plainly in libtorch on its best %.0f "
        "threads: %.2fx (%.0f ms / %.0f ms, goal <= 1.1x)\n",
        c->at("best_threads"), c->at("ratio"), c->at("ours_ms"), c->at("reference_ms"));
    std::printf("  the pass on the process's threads / on one thread: %.2fx (%.0f ms / %.0f ms, goal <= 1.0x)\n",
                c->at("ours_ms") / c->at("one_thread_ms"), c->at("ours_ms"), c->at("one_thread_ms"));
    std::printf("  peak memory a pass adds: %.0f MiB; the plain pass: %.0f MiB (resting %.0f MiB)\n",
                c->at("ours_peak_mib"), c->at("plain_peak_mib"), c->at("resting_mib"));
  }
  if (const auto* c = reporter.counters("BM_Lineart1024")) {
    std::printf(
        "line-art generator 1024 x 768 / itself as plain libtorch on its best %.0f threads: %.2fx (%.0f ms / %.0f "
        "ms, goal <= 1.1x)\n",
        c->at("best_threads"), c->at("ratio"), c->at("ours_ms"), c->at("reference_ms"));
  }
  // The goals are printed but not enforced: a ratio above its goal still ends with status 0.
  return 0;
}
