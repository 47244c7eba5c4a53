// network_layers.hpp — the leaf layers the local networks are built from:
// convolutions, linear layers, layer and batch normalisations, and the
// corner-aligned bilinear resize.
//
// Each layer is a `torch::nn::Module` that owns its tensors under the names a
// weights file uses (`weight`, `bias`; `running_mean`, `running_var` and
// `num_batches_tracked` for batch normalisations) and computes one inference
// step from them. Tensors start as zeros (normalisation scales and variances
// as ones) and carry no gradient; a loader overwrites them all. A forward
// pass only reads the layer: it never looks at the training flag, never
// updates statistics, so one network serves passes on several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <ATen/ATen.h>
#include <torch/nn/module.h>

namespace tessary::models {

// The shape of a convolution: `in` to `out` channels, a square kernel, the
// same zero padding on every side, dilation 1, one group.
struct ConvShape {
  std::int64_t in = 0;
  std::int64_t out = 0;
  std::int64_t kernel = 1;
  std::int64_t padding = 0;
  std::int64_t stride = 1;
  bool bias = true;
};

class Conv2dLayer : public torch::nn::Module {
 public:
  explicit Conv2dLayer(const ConvShape& shape) : shape_(shape) {
    weight = register_parameter("weight", at::zeros({shape.out, shape.in, shape.kernel, shape.kernel}), false);
    if (shape.bias) bias = register_parameter("bias", at::zeros({shape.out}), false);
  }
  at::Tensor forward(const at::Tensor& x) const {
    return at::conv2d(x, weight, bias, {shape_.stride, shape_.stride}, {shape_.padding, shape_.padding});
  }
  const ConvShape& shape() const noexcept { return shape_; }

  at::Tensor weight;
  at::Tensor bias;  // undefined for a convolution built without bias

 private:
  ConvShape shape_;
};

// `at::parallel_for` over [begin, end) in parts of at least `grain`, with
// the caller's thread-local state (inference mode, gradient mode) on every
// thread of libtorch's team: the team's threads do not carry it over, and a
// product written into an inference tensor on a thread outside inference mode
// throws. Compiled with the networks for OpenMP (models/CMakeLists.txt).
void parallel_for_as_caller(std::int64_t begin, std::int64_t end, std::int64_t grain,
                            const std::function<void(std::int64_t, std::int64_t)>& body);

// x times the transposed `weight`, plus `bias` when defined (`at::linear`),
// with x's rows cut into bands that libtorch's threads compute side by side:
// the BLAS runs each product on its calling thread (inference_threads.hpp).
at::Tensor linear_in_bands(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias);

class LinearLayer : public torch::nn::Module {
 public:
  LinearLayer(std::int64_t in, std::int64_t out, bool with_bias = true) {
    weight = register_parameter("weight", at::zeros({out, in}), false);
    if (with_bias) bias = register_parameter("bias", at::zeros({out}), false);
  }
  at::Tensor forward(const at::Tensor& x) const { return linear_in_bands(x, weight, bias); }

  at::Tensor weight;
  at::Tensor bias;
};

// Normalises the last axis (`channels` wide), epsilon 1e-5.
class LayerNormLayer : public torch::nn::Module {
 public:
  explicit LayerNormLayer(std::int64_t channels) : channels_(channels) {
    weight = register_parameter("weight", at::ones({channels}), false);
    bias = register_parameter("bias", at::zeros({channels}), false);
  }
  at::Tensor forward(const at::Tensor& x) const { return at::layer_norm(x, {channels_}, weight, bias, 1e-5); }

  at::Tensor weight;
  at::Tensor bias;

 private:
  std::int64_t channels_;
};

// Batch normalisation with its stored statistics, over axis 1, epsilon 1e-5.
class BatchNormLayer : public torch::nn::Module {
 public:
  explicit BatchNormLayer(std::int64_t channels) {
    weight = register_parameter("weight", at::ones({channels}), false);
    bias = register_parameter("bias", at::zeros({channels}), false);
    running_mean = register_buffer("running_mean", at::zeros({channels}));
    running_var = register_buffer("running_var", at::ones({channels}));
    num_batches_tracked = register_buffer("num_batches_tracked", at::zeros({}, at::kLong));
  }
  at::Tensor forward(const at::Tensor& x) const {
    return at::batch_norm(x, weight, bias, running_mean, running_var, /*training=*/false, 0.1, 1e-5,
                          /*cudnn_enabled=*/false);
  }

  at::Tensor weight;
  at::Tensor bias;
  at::Tensor running_mean;
  at::Tensor running_var;
  at::Tensor num_batches_tracked;  // kept for the weights file; inference does not read it
};

// An ordered container: children named "0", "1", ... by position. A position
// whose layer owns no tensors (pooling, an activation) is kept by `skip`, so
// the positions after it keep their numbers.
class OrderedLayers : public torch::nn::Module {
 public:
  template <typename Layer>
  std::shared_ptr<Layer> append(std::shared_ptr<Layer> layer) {
    register_module(std::to_string(next_++), layer);
    return layer;
  }
  void skip() { ++next_; }

 private:
  int next_ = 0;
};

// Bilinear resize to (height, width) in which output position o of n reads
// input position o * (m - 1) / (n - 1) of m (0 when n is 1), without
// antialiasing; a map already of that size is returned as it is.
inline at::Tensor resize_corner_aligned(const at::Tensor& x, std::int64_t height, std::int64_t width) {
  if (x.size(-2) == height && x.size(-1) == width) return x;
  return at::upsample_bilinear2d(x, {height, width}, /*align_corners=*/true);
}

inline at::Tensor resize_like(const at::Tensor& x, const at::Tensor& reference) {
  return resize_corner_aligned(x, reference.size(-2), reference.size(-1));
}

}  // namespace tessary::models
