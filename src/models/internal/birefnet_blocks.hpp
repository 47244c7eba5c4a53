// birefnet_blocks.hpp — the convolutional blocks of the subject-mask
// network's squeeze step and decoder.
//
// `BasicDecBlk` (convolution, batch norm, ReLU, a deformable atrous pyramid,
// convolution, batch norm; no activation at the end, so its output may be
// negative) squeezes and decodes at an inner width of 64. Its attention,
// `ASPPDeformable`, runs four modulated deformable convolutions (kernels 1,
// 1, 3 and 7, 64 to 256 channels) and a pooled branch side by side and folds
// the 1280 channels back to 64. `BasicLatBlk` is a 1 x 1 projection and
// `SimpleConvs` two 3 x 3 convolutions with nothing between them.
//
// The pyramid's branch module is `ASPPModuleDeformable` (a leading underscore
// before a capital is reserved in C++); its tensors sit under the same names.
// Every block keeps its tensors under the names a weights file uses and
// computes at inference only; forward passes may run on several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <ATen/ATen.h>
#include <torch/nn/module.h>

#include "models/internal/network_layers.hpp"

namespace tessary::models::birefnet {

// Where a deformable convolution samples.
enum class DeformableSampling {
  deformable,    // at the learned offsets, scaled by the learned modulation
  regular_grid,  // at the kernel's regular taps, unscaled: an ordinary
                 // convolution with `regular_conv`'s weight, the anchor the
                 // benchmarks measure the deformable kernel against
};

// A modulated deformable convolution with learned offsets (`offset_conv`,
// 2k² channels) and modulation (`modulator_conv`, k² channels, turned into
// 2 * sigmoid, between 0 and 2); `regular_conv` only lends its weight.
class DeformableConv2d : public torch::nn::Module {
 public:
  DeformableConv2d(std::int64_t in_channels, std::int64_t out_channels, std::int64_t kernel_size,
                   std::int64_t stride = 1, std::int64_t padding = 1);
  at::Tensor forward(const at::Tensor& x) const;

  // The offsets (B, 2k², H, W) and the mask (B, k², H, W) the convolution
  // samples with for `x`.
  at::Tensor offsets(const at::Tensor& x) const;
  at::Tensor modulation(const at::Tensor& x) const;
  const at::Tensor& weight() const noexcept { return regular_conv_->weight; }
  std::int64_t stride() const noexcept { return stride_; }
  std::int64_t padding() const noexcept { return padding_; }
  // Set before any pass starts; a pass only reads it.
  void set_sampling(DeformableSampling sampling) noexcept { sampling_ = sampling; }

 private:
  DeformableSampling sampling_ = DeformableSampling::deformable;
  std::int64_t stride_;
  std::int64_t padding_;
  std::shared_ptr<Conv2dLayer> offset_conv_;
  std::shared_ptr<Conv2dLayer> modulator_conv_;
  std::shared_ptr<Conv2dLayer> regular_conv_;
};

class ASPPModuleDeformable : public torch::nn::Module {
 public:
  ASPPModuleDeformable(std::int64_t in_channels, std::int64_t planes, std::int64_t kernel_size, std::int64_t padding);
  at::Tensor forward(const at::Tensor& x) const;
  const DeformableConv2d& atrous_conv() const noexcept { return *atrous_conv_; }

 private:
  std::shared_ptr<DeformableConv2d> atrous_conv_;
  std::shared_ptr<BatchNormLayer> bn_;
};

class ASPPDeformable : public torch::nn::Module {
 public:
  explicit ASPPDeformable(std::int64_t in_channels = 64);
  at::Tensor forward(const at::Tensor& x) const;
  // The four deformable branches: `aspp1`, then `aspp_deforms` 0 to 2.
  std::vector<const ASPPModuleDeformable*> deformable_branches() const;

 private:
  std::shared_ptr<ASPPModuleDeformable> aspp1_;
  std::vector<std::shared_ptr<ASPPModuleDeformable>> aspp_deforms_;
  std::shared_ptr<Conv2dLayer> pool_conv_;
  std::shared_ptr<BatchNormLayer> pool_bn_;
  std::shared_ptr<Conv2dLayer> conv1_;
  std::shared_ptr<BatchNormLayer> bn1_;
};

class BasicDecBlk : public torch::nn::Module {
 public:
  BasicDecBlk(std::int64_t in_channels, std::int64_t out_channels);
  at::Tensor forward(const at::Tensor& x) const;
  const ASPPDeformable& dec_att() const noexcept { return *dec_att_; }

 private:
  std::shared_ptr<Conv2dLayer> conv_in_;
  std::shared_ptr<ASPPDeformable> dec_att_;
  std::shared_ptr<Conv2dLayer> conv_out_;
  std::shared_ptr<BatchNormLayer> bn_in_;
  std::shared_ptr<BatchNormLayer> bn_out_;
};

class BasicLatBlk : public torch::nn::Module {
 public:
  BasicLatBlk(std::int64_t in_channels, std::int64_t out_channels);
  at::Tensor forward(const at::Tensor& x) const;

 private:
  std::shared_ptr<Conv2dLayer> conv_;
};

class SimpleConvs : public torch::nn::Module {
 public:
  SimpleConvs(std::int64_t in_channels, std::int64_t out_channels);
  at::Tensor forward(const at::Tensor& x) const;

 private:
  std::shared_ptr<Conv2dLayer> conv1_;
  std::shared_ptr<Conv2dLayer> conv_out_;
};

}  // namespace tessary::models::birefnet
