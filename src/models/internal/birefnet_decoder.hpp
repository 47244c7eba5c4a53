// birefnet_decoder.hpp — the subject-mask network's decoder: from the
// squeezed deepest feature and the image to the full-size logit map.
//
// Four stages walk from stride 32 to stride 4, then to the image size. Every
// stage first appends the image cut into tiles and stacked along the channels
// (`image2patches`, through an image block); the three shallower stages first
// add a lateral projection of the encoder feature of their size to the
// enlarged result of the stage below; the three deeper stages gate their
// output with a learned one-channel map. A last image block and a 1 x 1
// convolution give the logits. The side heads (`conv_ms_spvn_*`,
// `gdt_convs_pred_*`) only serve training: they own tensors, so a weights
// file loads, and never run.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <ATen/ATen.h>
#include <torch/nn/module.h>

#include "models/internal/birefnet_blocks.hpp"
#include "models/internal/network_layers.hpp"

namespace tessary::models::birefnet {

// The image (B, 3, H, W) as a stack of gh x gw tiles for a reference map of
// h x w cells, gh = H / h and gw = W / w: (B, 3 * gh * gw, H / gh, W / gw),
// channel c * gh * gw + a * gw + b holding tile (a, b) of colour channel c.
at::Tensor image2patches(const at::Tensor& image, const at::Tensor& reference);

class Decoder : public torch::nn::Module {
 public:
  // channels c0..c3, deepest first.
  explicit Decoder(const std::array<std::int64_t, 4>& channels);
  // (image, x1, x2, x3, x4) to the one logit map (B, 1, H, W), in a list.
  std::vector<at::Tensor> forward(const at::Tensor& image, const at::Tensor& x1, const at::Tensor& x2,
                                  const at::Tensor& x3, const at::Tensor& x4) const;

 private:
  // sigmoid(attention(convs(p))) times p, for gates 4, 3 and 2.
  struct Gate {
    std::shared_ptr<Conv2dLayer> conv;
    std::shared_ptr<BatchNormLayer> bn;
    std::shared_ptr<Conv2dLayer> attention;
    at::Tensor apply(const at::Tensor& p) const;
  };
  at::Tensor with_image(const at::Tensor& feature, const at::Tensor& image, const SimpleConvs& block) const;

  std::array<std::shared_ptr<SimpleConvs>, 5> ipt_blks_;        // ipt_blk1 .. ipt_blk5
  std::array<std::shared_ptr<BasicDecBlk>, 4> decoder_blocks_;  // decoder_block1 .. decoder_block4
  std::shared_ptr<Conv2dLayer> conv_out1_;
  std::array<std::shared_ptr<BasicLatBlk>, 3> lateral_blocks_;  // lateral_block2 .. lateral_block4
  std::array<Gate, 3> gates_;                                   // gate 2 .. gate 4
};

}  // namespace tessary::models::birefnet
