#include "models/internal/lineart_generator.hpp"

#include <torch/nn/functional/instancenorm.h>
#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/modules/instancenorm.h>
#include <torch/nn/modules/padding.h>

#include "models/internal/torch_weights.hpp"

namespace tessary::models {

namespace {

namespace nn = torch::nn;

nn::ReflectionPad2d reflect(std::int64_t pad) { return nn::ReflectionPad2d(nn::ReflectionPad2dOptions(pad)); }

// Not affine, no running statistics, epsilon 0.00001.
nn::InstanceNorm2d instance_norm(std::int64_t channels) {
  return nn::InstanceNorm2d(nn::InstanceNorm2dOptions(channels).eps(1e-5).affine(false).track_running_stats(false));
}

nn::Conv2d conv(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t stride = 1,
                std::int64_t padding = 0) {
  return nn::Conv2d(nn::Conv2dOptions(in, out, kernel).stride(stride).padding(padding));
}

nn::ConvTranspose2d up(std::int64_t in, std::int64_t out) {
  return nn::ConvTranspose2d(nn::ConvTranspose2dOptions(in, out, 3).stride(2).padding(1).output_padding(1));
}

}  // namespace

ResidualBlockImpl::ResidualBlockImpl(std::int64_t channels) {
  conv_block = register_module(
      "conv_block", nn::Sequential(reflect(1), conv(channels, channels, 3), instance_norm(channels), nn::ReLU(),
                                   reflect(1), conv(channels, channels, 3), instance_norm(channels)));
}

at::Tensor ResidualBlockImpl::forward(const at::Tensor& input) { return input + conv_block->forward(input); }

GeneratorImpl::GeneratorImpl() {
  model0 = register_module("model0", nn::Sequential(reflect(3), conv(3, 64, 7), instance_norm(64), nn::ReLU()));
  model1 = register_module("model1", nn::Sequential(conv(64, 128, 3, 2, 1), instance_norm(128), nn::ReLU(),
                                                    conv(128, 256, 3, 2, 1), instance_norm(256), nn::ReLU()));
  model2 = register_module("model2", nn::Sequential(ResidualBlock(256), ResidualBlock(256), ResidualBlock(256)));
  model3 = register_module("model3", nn::Sequential(up(256, 128), instance_norm(128), nn::ReLU(), up(128, 64),
                                                    instance_norm(64), nn::ReLU()));
  model4 = register_module("model4", nn::Sequential(reflect(3), conv(64, 1, 7), nn::Sigmoid()));
}

at::Tensor GeneratorImpl::forward(const at::Tensor& rgb) {
  auto x = model0->forward(rgb);
  x = model1->forward(x);
  x = model2->forward(x);
  x = model3->forward(x);
  return model4->forward(x);
}

Generator load_lineart_generator(const std::filesystem::path& checkpoint) {
  Generator generator;
  load_strict(*generator, read_torch_checkpoint(checkpoint), "line-art generator");
  for (auto& parameter : generator->parameters()) parameter.requires_grad_(false);
  generator->eval();
  return generator;
}

}  // namespace tessary::models
