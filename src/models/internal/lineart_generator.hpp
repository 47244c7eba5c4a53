// lineart_generator.hpp — the line-art generator: an image-to-image
// convolutional network that turns an RGB photograph into a line drawing.
//
// The module tree is fixed by the annotator checkpoint it is filled from:
// `model0` … `model4` sequences with three `ResidualBlock`s of 256 channels in
// `model2`, 24 float tensors in all and no buffers (instance normalisation
// here has neither weights nor running statistics and always normalises with
// the statistics of the sample it sees). Input batch x 3 x H x W, RGB in 0..1;
// output batch x 1 x H' x W' in 0..1, high on paper and low on strokes, where
// each side is H rounded up to a multiple of 4 (the two stride-2 convolutions
// round up, the two transposed convolutions double).
//
// `forward` only reads the network, so one loaded generator serves several
// threads at once; `load_lineart_generator` hands it out in evaluation mode
// with every parameter frozen (no gradient is ever recorded).
#pragma once

#include <cstdint>
#include <filesystem>

#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/pimpl.h>

namespace tessary::models {

class ResidualBlockImpl : public torch::nn::Module {
 public:
  explicit ResidualBlockImpl(std::int64_t channels);
  // input + conv_block(input), no activation after the sum.
  at::Tensor forward(const at::Tensor& input);

  torch::nn::Sequential conv_block{nullptr};
};
TORCH_MODULE(ResidualBlock);

class GeneratorImpl : public torch::nn::Module {
 public:
  GeneratorImpl();
  at::Tensor forward(const at::Tensor& rgb);

  torch::nn::Sequential model0{nullptr};
  torch::nn::Sequential model1{nullptr};
  torch::nn::Sequential model2{nullptr};
  torch::nn::Sequential model3{nullptr};
  torch::nn::Sequential model4{nullptr};
};
TORCH_MODULE(Generator);

// A generator filled strictly from the zip checkpoint at `checkpoint`, in
// evaluation mode with frozen parameters. ValueError when the file is not a
// readable checkpoint or does not fit the network.
Generator load_lineart_generator(const std::filesystem::path& checkpoint);

}  // namespace tessary::models
