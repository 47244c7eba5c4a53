#include "models/internal/birefnet_blocks.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include "models/internal/deformable_conv.hpp"

namespace tessary::models::birefnet {

namespace {

// Width of the decoder blocks' inner features and of the pyramid's branches.
constexpr std::int64_t INNER_CHANNELS = 64;
constexpr std::int64_t BRANCH_CHANNELS = 256;

}  // namespace

DeformableConv2d::DeformableConv2d(std::int64_t in_channels, std::int64_t out_channels, std::int64_t kernel_size,
                                   std::int64_t stride, std::int64_t padding)
    : stride_(stride), padding_(padding) {
  const std::int64_t taps = kernel_size * kernel_size;
  const auto shape = [&](std::int64_t out, bool bias) {
    return ConvShape{
        .in = in_channels, .out = out, .kernel = kernel_size, .padding = padding, .stride = stride, .bias = bias};
  };
  offset_conv_ = register_module("offset_conv", std::make_shared<Conv2dLayer>(shape(2 * taps, true)));
  modulator_conv_ = register_module("modulator_conv", std::make_shared<Conv2dLayer>(shape(taps, true)));
  regular_conv_ = register_module("regular_conv", std::make_shared<Conv2dLayer>(shape(out_channels, false)));
}

at::Tensor DeformableConv2d::offsets(const at::Tensor& x) const { return offset_conv_->forward(x); }

at::Tensor DeformableConv2d::modulation(const at::Tensor& x) const {
  return at::sigmoid(modulator_conv_->forward(x)) * 2.0;
}

at::Tensor DeformableConv2d::forward(const at::Tensor& x) const {
  if (sampling_ == DeformableSampling::regular_grid) return regular_conv_->forward(x);
  // The offsets and the modulation come from one convolution of both weights:
  // one pass over the input instead of two.
  const std::int64_t taps = modulator_conv_->weight.size(0);
  const at::Tensor both =
      at::conv2d(x, at::cat({offset_conv_->weight, modulator_conv_->weight}),
                 at::cat({offset_conv_->bias, modulator_conv_->bias}), {stride_, stride_}, {padding_, padding_});
  const at::Tensor mask = at::sigmoid(both.narrow(1, 2 * taps, taps)) * 2.0;
  return modulated_deform_conv2d(x, both.narrow(1, 0, 2 * taps), mask, regular_conv_->weight, stride_, padding_);
}

ASPPModuleDeformable::ASPPModuleDeformable(std::int64_t in_channels, std::int64_t planes, std::int64_t kernel_size,
                                           std::int64_t padding) {
  atrous_conv_ = register_module(
      "atrous_conv", std::make_shared<DeformableConv2d>(in_channels, planes, kernel_size, /*stride=*/1, padding));
  bn_ = register_module("bn", std::make_shared<BatchNormLayer>(planes));
}

at::Tensor ASPPModuleDeformable::forward(const at::Tensor& x) const {
  return at::relu(bn_->forward(atrous_conv_->forward(x)));
}

ASPPDeformable::ASPPDeformable(std::int64_t in_channels) {
  aspp1_ = register_module("aspp1", std::make_shared<ASPPModuleDeformable>(in_channels, BRANCH_CHANNELS, 1, 0));
  auto deforms = register_module("aspp_deforms", std::make_shared<OrderedLayers>());
  for (const std::int64_t kernel : {1, 3, 7}) {
    aspp_deforms_.push_back(
        deforms->append(std::make_shared<ASPPModuleDeformable>(in_channels, BRANCH_CHANNELS, kernel, kernel / 2)));
  }
  // 0 pools to 1 x 1 and 3 is a ReLU; neither owns tensors.
  auto pool = register_module("global_avg_pool", std::make_shared<OrderedLayers>());
  pool->skip();
  pool_conv_ =
      pool->append(std::make_shared<Conv2dLayer>(ConvShape{.in = in_channels, .out = BRANCH_CHANNELS, .bias = false}));
  pool_bn_ = pool->append(std::make_shared<BatchNormLayer>(BRANCH_CHANNELS));
  conv1_ = register_module("conv1", std::make_shared<Conv2dLayer>(
                                        ConvShape{.in = 5 * BRANCH_CHANNELS, .out = INNER_CHANNELS, .bias = false}));
  bn1_ = register_module("bn1", std::make_shared<BatchNormLayer>(INNER_CHANNELS));
}

at::Tensor ASPPDeformable::forward(const at::Tensor& x) const {
  std::vector<at::Tensor> branches;
  branches.reserve(5);
  branches.push_back(aspp1_->forward(x));
  for (const auto& branch : aspp_deforms_) branches.push_back(branch->forward(x));
  // The pooled branch is one value per channel; resizing a 1 x 1 map corner
  // to corner repeats it in every cell.
  const at::Tensor pooled = at::relu(pool_bn_->forward(pool_conv_->forward(x.mean({2, 3}, /*keepdim=*/true))));
  branches.push_back(pooled.expand({-1, -1, x.size(2), x.size(3)}));
  return at::relu(bn1_->forward(conv1_->forward(at::cat(branches, 1))));
}

std::vector<const ASPPModuleDeformable*> ASPPDeformable::deformable_branches() const {
  std::vector<const ASPPModuleDeformable*> out{aspp1_.get()};
  for (const auto& branch : aspp_deforms_) out.push_back(branch.get());
  return out;
}

BasicDecBlk::BasicDecBlk(std::int64_t in_channels, std::int64_t out_channels) {
  conv_in_ = register_module("conv_in", std::make_shared<Conv2dLayer>(ConvShape{
                                            .in = in_channels, .out = INNER_CHANNELS, .kernel = 3, .padding = 1}));
  dec_att_ = register_module("dec_att", std::make_shared<ASPPDeformable>(INNER_CHANNELS));
  conv_out_ = register_module("conv_out", std::make_shared<Conv2dLayer>(ConvShape{
                                              .in = INNER_CHANNELS, .out = out_channels, .kernel = 3, .padding = 1}));
  bn_in_ = register_module("bn_in", std::make_shared<BatchNormLayer>(INNER_CHANNELS));
  bn_out_ = register_module("bn_out", std::make_shared<BatchNormLayer>(out_channels));
}

at::Tensor BasicDecBlk::forward(const at::Tensor& x) const {
  const at::Tensor inner = at::relu(bn_in_->forward(conv_in_->forward(x)));
  return bn_out_->forward(conv_out_->forward(dec_att_->forward(inner)));
}

BasicLatBlk::BasicLatBlk(std::int64_t in_channels, std::int64_t out_channels) {
  conv_ = register_module("conv", std::make_shared<Conv2dLayer>(ConvShape{.in = in_channels, .out = out_channels}));
}

at::Tensor BasicLatBlk::forward(const at::Tensor& x) const { return conv_->forward(x); }

SimpleConvs::SimpleConvs(std::int64_t in_channels, std::int64_t out_channels) {
  conv1_ = register_module("conv1", std::make_shared<Conv2dLayer>(ConvShape{
                                        .in = in_channels, .out = INNER_CHANNELS, .kernel = 3, .padding = 1}));
  conv_out_ = register_module("conv_out", std::make_shared<Conv2dLayer>(ConvShape{
                                              .in = INNER_CHANNELS, .out = out_channels, .kernel = 3, .padding = 1}));
}

at::Tensor SimpleConvs::forward(const at::Tensor& x) const { return conv_out_->forward(conv1_->forward(x)); }

}  // namespace tessary::models::birefnet
