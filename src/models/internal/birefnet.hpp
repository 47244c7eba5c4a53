// birefnet.hpp — the BiRefNet subject-segmentation network, assembled.
//
// One inference architecture in two backbone sizes: "fast" on a Swin Tiny
// backbone and "high" on a Swin Large one (the runtime's high and ultra
// variants differ in weights and input size only). The image is encoded at
// full and at half scale by the same backbone, each stage gets its half-scale
// twin concatenated, the three shallower stages are fused into the deepest,
// one `BasicDecBlk` squeezes it, and the `Decoder` returns the logit map.
//
// The module tree is a weights-file format: every parameter and buffer is
// named by its path from the root (`bb.layers.0.blocks.1.attn.qkv.weight`,
// `squeeze_module.0.dec_att.conv1.weight`, `decoder.conv_out1.0.bias`): 586
// tensors for fast (189 under `bb.`, 66 under `squeeze_module.0.`, 331 under
// `decoder.`), 754 for high (357, 66, 331).
//
// The architecture is an argument of the constructor; nothing is read from
// the thread or the process. A built network computes in 32-bit floats, at
// inference only (batch norms use their stored statistics, dropout and drop
// path are identities), and a pass writes nothing into it: one network may
// serve passes on several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/ATen.h>
#include <torch/nn/module.h>

#include "models/internal/birefnet_blocks.hpp"
#include "models/internal/birefnet_decoder.hpp"
#include "models/internal/swin_transformer.hpp"

namespace tessary::models::birefnet {

enum class Architecture {
  fast,  // Swin Tiny backbone
  high,  // Swin Large backbone
};

// The record the runtime hands to the builder.
struct BiRefNetConfig {
  // Whether the backbone would load separate pretrained weights of its own;
  // always false here (true is refused).
  bool bb_pretrained = false;
};

// The settings that shape the network. All but the backbone are fixed; the
// refusals of `BiRefNet` guard the ones a caller could still change.
struct Config {
  explicit Config(Architecture architecture = Architecture::high);

  std::string bb;  // "swin_v1_t" (fast) or "swin_v1_l" (high)
  // The encoder's stage channels c0..c3, deepest first, after the half-scale
  // features are concatenated (twice the backbone's).
  std::array<std::int64_t, 4> lateral_channels_in_collection;
  // Channels of the stages fused into the deepest, shallowest first (c3, c2, c1).
  std::array<std::int64_t, 3> cxt;
  std::string squeeze_block = "BasicDecBlk_x1";
  std::string dec_blk = "BasicDecBlk";
  std::string lat_blk = "BasicLatBlk";
  std::string refine;  // empty: no refiner
};

class BiRefNet : public torch::nn::Module {
 public:
  // Refuses, in this order and with a RuntimeError, a pretrained backbone, a
  // backbone other than Swin Tiny or Large, another squeeze block, other
  // decoder or lateral blocks, and a refiner.
  explicit BiRefNet(const BiRefNetConfig& record, Architecture architecture = Architecture::high);
  BiRefNet(const BiRefNetConfig& record, const Config& config);

  // image (B, 3, H, W), RGB, normalised, 32-bit floats on the processor, both
  // sides multiples of 32 (ValueError otherwise), to a list holding the one
  // logit map (B, 1, H, W).
  std::vector<at::Tensor> forward(const at::Tensor& image) const;

  const Config& config() const noexcept { return config_; }

 private:
  Config config_;
  std::shared_ptr<SwinTransformer> bb_;
  std::shared_ptr<BasicDecBlk> squeeze_;
  std::shared_ptr<Decoder> decoder_;
};

// "fast" selects the fast architecture, read trimmed and in any letter case;
// any other text, the empty one included, the high architecture.
Architecture architecture_from_variant(std::string_view variant);

// A new network of the variant's architecture, its tensors not yet loaded.
std::shared_ptr<BiRefNet> build_birefnet(std::string_view variant, const BiRefNetConfig& config);

// A new backbone: "swin_v1_t" or "swin_v1_l"; any other name, or a request
// for its own pretrained weights, is refused with a RuntimeError.
std::shared_ptr<SwinTransformer> build_backbone(std::string_view name, bool pretrained);

// Switches every deformable convolution of `network` to `sampling`; only
// while no pass runs (benchmarks compare against the regular grid).
void set_deformable_sampling(torch::nn::Module& network, DeformableSampling sampling);

}  // namespace tessary::models::birefnet
