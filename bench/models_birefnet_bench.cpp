// models_birefnet_bench.cpp — the subject-mask network's deformable convolution
// against the ordinary convolution it generalises.
//
// - DeformableConv: `DeformableConv2d` (kernel 7, 64 to 256 channels, a
//   256 x 256 grid, its offset and modulator convolutions included) at the
//   process's thread counts against `at::conv2d` of the same shape; and the plain-op composition (one
//   grid_sample per tap) against the same anchor, for scale.
// - FastBiRefNet and HighBiRefNet: the fast (tiny Swin) and high (large
//   Swin) networks on a 1024 x 1024 image at the thread counts the process
//   chooses for its networks, against the same network with every
//   deformable convolution an ordinary convolution of its weight
//   (regular-grid sampling: plain libtorch operations) run as plain libtorch
//   at its best thread count on this machine (thread_pairs.hpp); and the
//   pass on one thread against the pass on the process's threads.
// Both sides of a pair run alternately in every iteration (PairTimer), so
// other work on the machine slows both alike. The program prints the
// ratios, the thread counts, the BLAS library matrix products reach and the
// load average before and after.
#include <dlfcn.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>

#include "bench_support.hpp"
#include "models/internal/birefnet.hpp"
#include "models/internal/birefnet_blocks.hpp"
#include "support/deform_conv_reference.hpp"
#include "thread_pairs.hpp"

namespace {

using tessary::bench::PairTimer;
using namespace tessary::models::birefnet;

// Weights of a plausible scale: kernels and matrices by their fan-in,
// normalisations near identity, so activations and offsets stay moderate.
void randomise(torch::nn::Module& module) {
  at::manual_seed(1);
  const auto ends_with = [](const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  auto tensors = module.named_parameters();
  for (const auto& item : module.named_buffers()) tensors.insert(item.key(), item.value());
  for (auto& item : tensors) {
    at::Tensor& tensor = item.value();
    const std::string& name = item.key();
    if (tensor.scalar_type() != at::kFloat) continue;
    if (ends_with(name, "running_var")) {
      tensor.uniform_(0.5, 1.5);
    } else if (tensor.dim() >= 2 && !ends_with(name, "relative_position_bias_table")) {
      tensor.normal_(0.0, 1.0 / std::sqrt(static_cast<double>(tensor[0].numel())));
    } else if (tensor.dim() == 1 && ends_with(name, "weight")) {
      tensor.normal_(1.0, 0.1);
    } else {
      tensor.normal_(0.0, 0.1);
    }
  }
}

void BM_DeformableConv(benchmark::State& state) {
  tessary::models::apply_inference_threads(tessary::models::configure_inference_threads());
  c10::InferenceMode inference;
  DeformableConv2d deformable(64, 256, 7, 1, 3);
  randomise(deformable);
  const at::Tensor x = at::randn({1, 64, 256, 256});
  PairTimer timer;
  for (auto _ : state) {
    timer.ours([&] { benchmark::DoNotOptimize(deformable.forward(x).data_ptr()); });
    timer.reference([&] { benchmark::DoNotOptimize(at::conv2d(x, deformable.weight(), {}, 1, 3).data_ptr()); });
  }
  timer.report(state);
}
BENCHMARK(BM_DeformableConv)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_DeformableComposition(benchmark::State& state) {
  tessary::models::apply_inference_threads(tessary::models::configure_inference_threads());
  c10::InferenceMode inference;
  DeformableConv2d deformable(64, 256, 7, 1, 3);
  randomise(deformable);
  const at::Tensor x = at::randn({1, 64, 256, 256});
  const at::Tensor offsets = deformable.offsets(x);
  const at::Tensor mask = deformable.modulation(x);
  PairTimer timer;
  for (auto _ : state) {
    timer.ours([&] {
      benchmark::DoNotOptimize(
          tessary::test::deform_conv2d_reference(x, offsets, mask, deformable.weight(), 1, 3).data_ptr());
    });
    timer.reference([&] { benchmark::DoNotOptimize(at::conv2d(x, deformable.weight(), {}, 1, 3).data_ptr()); });
  }
  timer.report(state);
}
BENCHMARK(BM_DeformableComposition)->Unit(benchmark::kMillisecond)->Iterations(2);

void network_against_plain(benchmark::State& state, const char* architecture) {
  std::shared_ptr<BiRefNet> network = build_birefnet(architecture, BiRefNetConfig{});
  randomise(*network);
  const at::Tensor image = at::randn({1, 3, 1024, 1024});
  c10::InferenceMode inference;
  const auto pass = [&] { benchmark::DoNotOptimize(network->forward(image).back().data_ptr()); };
  pass();  // first-touch of every buffer
  set_deformable_sampling(*network, DeformableSampling::regular_grid);
  const int best = tessary::bench::best_plain_thread_count(architecture, pass);
  set_deformable_sampling(*network, DeformableSampling::deformable);
  tessary::models::apply_inference_threads({.intra_op = 1, .blas = 1});
  const double one_thread = tessary::bench::seconds_of(pass);
  PairTimer timer;
  tessary::bench::time_in_turns(
      state, timer, best,
      [&] {
        set_deformable_sampling(*network, DeformableSampling::deformable);
        pass();
      },
      [&] {
        set_deformable_sampling(*network, DeformableSampling::regular_grid);
        pass();
      });
  timer.report(state);
  state.counters["best_threads"] = best;
  state.counters["one_thread_ms"] = one_thread * 1e3;
}

void BM_FastBiRefNet(benchmark::State& state) { network_against_plain(state, "fast"); }
BENCHMARK(BM_FastBiRefNet)->Unit(benchmark::kSecond)->Iterations(3);

void BM_HighBiRefNet(benchmark::State& state) { network_against_plain(state, "high"); }
BENCHMARK(BM_HighBiRefNet)->Unit(benchmark::kSecond)->Iterations(1);

// The library that answers sgemm_, and OpenBLAS's own thread count when it is OpenBLAS.
std::string blas_library() {
  std::string out = "unknown";
  if (void* symbol = dlsym(RTLD_DEFAULT, "sgemm_")) {
    Dl_info info{};
    if (dladdr(symbol, &info) != 0 && info.dli_fname != nullptr) {
      char resolved[PATH_MAX];
      out = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    }
  }
  using ThreadCount = int (*)();
  if (auto count = reinterpret_cast<ThreadCount>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"))) {
    out += " (OpenBLAS, " + std::to_string(count()) + " threads)";
  }
  return out;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string load_before = load_average();
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  const auto chosen = tessary::models::configure_inference_threads();
  std::printf("\nthe process's threads: libtorch %d, OpenBLAS %d; BLAS: %s\n", chosen.intra_op, chosen.blas,
              blas_library().c_str());
  std::printf("load average before: %s; after: %s\n", load_before.c_str(), load_average().c_str());
  const struct {
    const char* name;
    const char* what;
  } pairs[] = {
      {"BM_DeformableConv", "DeformableConv2d k7 64->256 at 256x256 / conv2d"},
      {"BM_DeformableComposition", "grid_sample composition / conv2d"},
      {"BM_FastBiRefNet", "fast BiRefNet 1024x1024 / plain convolutions, best threads"},
      {"BM_HighBiRefNet", "high BiRefNet 1024x1024 / plain convolutions, best threads"},
  };
  for (const auto& pair : pairs) {
    if (const auto* counters = reporter.counters(pair.name)) {
      std::printf("%-58s ratio %.2f (%.0f ms against %.0f ms)\n", pair.what, counters->at("ratio"),
                  counters->at("ours_ms"), counters->at("reference_ms"));
      if (counters->contains("best_threads")) {
        std::printf("%-58s plain libtorch best on %.0f threads; ours on its threads / on one: %.2f (%.0f ms)\n", "",
                    counters->at("best_threads"), counters->at("ours_ms") / counters->at("one_thread_ms"),
                    counters->at("one_thread_ms"));
      }
    }
  }
  return 0;
}
