// The module side of network_module.hpp: the local networks on libtorch,
// built into "libtessary_local_networks.so" and opened on first use.
#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <c10/util/Exception.h>
#include <fmt/format.h>
#include <torch/nn/module.h>
#include <torch/version.h>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "models/internal/birefnet.hpp"
#include "models/internal/depth_anything_v2.hpp"
#include "models/internal/lineart_generator.hpp"
#include "models/internal/network_module.hpp"
#include "models/internal/torch_weights.hpp"

namespace tessary::models {

namespace {

// One forward pass at a time in the process: a pass takes every thread the
// process allows, so a second pass waits for the first instead of running a
// second team beside it.
std::unique_lock<std::mutex> take_inference_turn() {
  static std::mutex turn;
  return std::unique_lock<std::mutex>(turn);
}

// OpenBLAS's setter, when the BLAS libtorch runs on is OpenBLAS. Looked up in
// the loaded libraries: OpenBLAS comes in through libtorch, not as a library
// this module links itself, so a weak reference would stay unresolved.
using SetThreadCount = void (*)(int);
SetThreadCount openblas_setter() {
  static const auto setter = reinterpret_cast<SetThreadCount>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
  return setter;
}

// Runs `step`, translating what libtorch throws at this boundary.
template <typename Step>
auto translating(std::string_view what, Step&& step) {
  try {
    return step();
  } catch (const Error&) {
    throw;
  } catch (const c10::Error& error) {
    throw RuntimeError(fmt::format("The local {} model failed: {}", what, error.what_without_backtrace()));
  } catch (const std::bad_alloc&) {
    throw RuntimeError(fmt::format("The local {} model ran out of memory.", what));
  }
}

// A 1 x 3 x H x W tensor of a CV_32FC3 image (channels in its order).
at::Tensor planar_tensor(const cv::Mat& image) {
  TESSARY_ASSERT(image.type() == CV_32FC3 && image.isContinuous(), "a continuous float image");
  return at::from_blob(const_cast<float*>(image.ptr<float>()), {1, image.rows, image.cols, 3}, at::kFloat)
      .permute({0, 3, 1, 2})
      .contiguous();
}

// A CV_32FC1 copy of a 2-D float tensor.
cv::Mat plane_of(const at::Tensor& plane) {
  const at::Tensor dense = plane.to(at::kFloat).contiguous();
  return cv::Mat(static_cast<int>(dense.size(0)), static_cast<int>(dense.size(1)), CV_32FC1,
                 const_cast<float*>(dense.data_ptr<float>()))
      .clone();
}

void freeze(torch::nn::Module& network) {
  network.eval();
  for (auto& parameter : network.parameters()) parameter.set_requires_grad(false);
}

// A network held as `Network` whose pass is `pass(network, input)`, a plane.
template <typename Network, typename Pass>
class TorchNetwork final : public LocalNetwork {
 public:
  TorchNetwork(std::string_view what, Network network, Pass pass)
      : what_(what), network_(std::move(network)), pass_(std::move(pass)) {}

  cv::Mat run(const cv::Mat& image) const override {
    return translating(what_, [&] {
      c10::InferenceMode inference;
      const auto turn = take_inference_turn();
      return plane_of(pass_(network_, planar_tensor(image)));
    });
  }

 private:
  std::string_view what_;
  // libtorch's forward passes are not const; the network is only read.
  mutable Network network_;
  Pass pass_;
};

template <typename Network, typename Pass>
std::unique_ptr<LocalNetwork> network_of(std::string_view what, Network network, Pass pass) {
  return std::make_unique<TorchNetwork<Network, Pass>>(what, std::move(network), std::move(pass));
}

class TorchNetworkModule final : public LocalNetworkModule {
 public:
  int default_intra_op_threads() const override { return at::get_num_threads(); }

  void apply_threads(const InferenceThreads& threads, bool first) const override {
    if (first) {
      try {
        // The networks fork no inter-op work; a pool of one is never started.
        at::set_num_interop_threads(1);
      } catch (const c10::Error&) {
        // Already set, or its pool already runs: it stays as it is.
      }
    }
    at::set_num_threads(threads.intra_op);
    if (const SetThreadCount set = openblas_setter()) set(threads.blas);
  }

  std::unique_ptr<LocalNetwork> load_subject(std::string_view variant,
                                             const std::filesystem::path& weights) const override {
    return translating("subject mask", [&] {
      auto network = birefnet::build_birefnet(variant, birefnet::BiRefNetConfig{});
      load_strict(*network, read_safetensors(weights), "subject mask network");
      freeze(*network);
      return network_of("subject mask", std::move(network),
                        [](std::shared_ptr<birefnet::BiRefNet>& net, const at::Tensor& input) {
                          return net->forward(input).back().sigmoid()[0][0];
                        });
    });
  }

  std::unique_ptr<LocalNetwork> load_depth(const std::filesystem::path& snapshot) const override {
    return translating("depth", [&] {
      return network_of("depth", load_depth_anything(snapshot),
                        [](DepthAnythingV2& net, const at::Tensor& input) { return net->forward(input)[0]; });
    });
  }

  std::unique_ptr<LocalNetwork> load_lineart(const std::filesystem::path& checkpoint) const override {
    return translating("line art", [&] {
      return network_of("line art", load_lineart_generator(checkpoint), [](Generator& net, const at::Tensor& input) {
        return (1.0 - net->forward(input)[0][0]) * 255.0;
      });
    });
  }
  std::string runtime_version() const override { return TORCH_VERSION; }
  float cpu_zero_tensor() const override {
    return translating("tensor runtime", [] {
      const at::Tensor zero = at::zeros({1}, at::TensorOptions().dtype(at::kFloat).device(at::kCPU));
      return zero.item<float>();
    });
  }
};

}  // namespace

}  // namespace tessary::models

extern "C" __attribute__((visibility("default"))) const tessary::models::LocalNetworkModule*
tessary_local_network_module() {
  static const tessary::models::TorchNetworkModule module;
  return &module;
}
