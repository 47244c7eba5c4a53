// models_birefnet_bench.cpp — the subject-mask network's deformable convolution
// against the ordinary convolution it generalises.
//
// - DeformableConv: `DeformableConv2d` (kernel 7, 64 to 256 channels, a
//   256 x 256 grid, its offset and modulator convolutions included) against
//   `at::conv2d` of the same shape; and the plain-op composition (one
//   grid_sample per tap) against the same anchor, for scale.
// - FastBiRefNet: the fast network on a 1024 x 1024 image against the same
//   network with every deformable convolution an ordinary convolution of its
//   weight (regular-grid sampling).
// Both sides of a pair run alternately in every iteration (PairTimer), so
// other work on the machine slows both alike. The program prints the
// ratios, the intra-op thread count, the BLAS library matrix products reach
// and the load average before and after.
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

void BM_FastBiRefNet(benchmark::State& state) {
  std::shared_ptr<BiRefNet> network = build_birefnet("fast", BiRefNetConfig{});
  randomise(*network);
  const at::Tensor image = at::randn({1, 3, 1024, 1024});
  benchmark::DoNotOptimize(network->forward(image).back().data_ptr());  // first-touch of every buffer
  PairTimer timer;
  for (auto _ : state) {
    set_deformable_sampling(*network, DeformableSampling::deformable);
    timer.ours([&] { benchmark::DoNotOptimize(network->forward(image).back().data_ptr()); });
    set_deformable_sampling(*network, DeformableSampling::regular_grid);
    timer.reference([&] { benchmark::DoNotOptimize(network->forward(image).back().data_ptr()); });
  }
  timer.report(state);
}
BENCHMARK(BM_FastBiRefNet)->Unit(benchmark::kSecond)->Iterations(3);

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
  std::printf("\nintra-op threads: %d; BLAS: %s\n", at::get_num_threads(), blas_library().c_str());
  std::printf("load average before: %s; after: %s\n", load_before.c_str(), load_average().c_str());
  const struct {
    const char* name;
    const char* what;
  } pairs[] = {
      {"BM_DeformableConv", "DeformableConv2d k7 64->256 at 256x256 / conv2d"},
      {"BM_DeformableComposition", "grid_sample composition / conv2d"},
      {"BM_FastBiRefNet", "fast BiRefNet 1024x1024 / same with plain convolutions"},
  };
  for (const auto& pair : pairs) {
    if (const auto* counters = reporter.counters(pair.name)) {
      std::printf("%-58s ratio %.2f (%.0f ms against %.0f ms)\n", pair.what, counters->at("ratio"),
                  counters->at("ours_ms"), counters->at("reference_ms"));
    }
  }
  return 0;
}
