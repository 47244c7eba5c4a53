// depth_anything_v2.hpp — the Depth Anything V2 relative depth network: a
// DINOv2 vision transformer with 14-pixel patches (layer scale, position
// embeddings resized bicubically to the image's patch grid), a DPT neck that
// reassembles four of its layers into a feature pyramid and fuses it from
// coarse to fine, and a small convolutional head.
//
// Parameters carry the names of the published checkpoints
// (`backbone.embeddings.*`, `backbone.encoder.layer.{i}.*`,
// `backbone.layernorm.*`, `neck.reassemble_stage.*`, `neck.convs.*`,
// `neck.fusion_stage.*`, `head.conv1` … `head.conv3`), so a snapshot's
// `model.safetensors` loads strictly. The sizes come from the snapshot's
// `config.json`: only the small, base and large models are accepted.
//
// Input: batch x 3 x H x W, normalised RGB, H and W multiples of 14. Output:
// batch x H x W relative depth (higher is nearer), never negative.
//
// `forward` only reads the network, so one loaded network serves several
// threads at once; `load_depth_anything` hands it out in evaluation mode with
// every parameter frozen.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <torch/nn/module.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/modules/normalization.h>
#include <torch/nn/pimpl.h>

namespace tessary::models {

struct DepthAnythingConfig {
  std::int64_t hidden_size = 384;  // the transformer's width
  std::int64_t layers = 12;
  std::int64_t heads = 6;
  // The transformer layers (1-based) whose outputs feed the neck.
  std::array<std::int64_t, 4> out_indices{3, 6, 9, 12};
  // Patches per side of the stored position embeddings (518 / 14).
  std::int64_t position_grid = 37;
  std::array<std::int64_t, 4> neck_hidden_sizes{48, 96, 192, 384};
  std::int64_t fusion_hidden_size = 64;
  std::int64_t head_hidden_size = 32;
};

inline constexpr std::int64_t DEPTH_PATCH_SIZE = 14;

// The configuration a snapshot's `config.json` text describes. ValueError
// when it is not JSON, or describes anything but the small, base or large
// model (widths, depth, heads, layers used, patch size, neck and head).
DepthAnythingConfig depth_anything_config(std::string_view config_json);

class DinoEmbeddings;
class DinoLayer;
class ReassembleLayer;
class FusionLayer;

class DepthAnythingV2Impl : public torch::nn::Module {
 public:
  explicit DepthAnythingV2Impl(const DepthAnythingConfig& config);
  // ValueError when a side is not a positive multiple of 14.
  at::Tensor forward(const at::Tensor& pixels);

  const DepthAnythingConfig& config() const noexcept { return config_; }

 private:
  DepthAnythingConfig config_;
  std::shared_ptr<DinoEmbeddings> embeddings_;
  std::vector<std::shared_ptr<DinoLayer>> layers_;
  torch::nn::LayerNorm final_norm_{nullptr};
  std::vector<std::shared_ptr<ReassembleLayer>> reassemble_;
  std::vector<torch::nn::Conv2d> convs_;
  std::vector<std::shared_ptr<FusionLayer>> fusion_;
  torch::nn::Conv2d head_conv1_{nullptr};
  torch::nn::Conv2d head_conv2_{nullptr};
  torch::nn::Conv2d head_conv3_{nullptr};
};
TORCH_MODULE(DepthAnythingV2);

// The network of the snapshot folder `snapshot` (its `config.json` and
// `model.safetensors`), filled strictly, in evaluation mode with frozen
// parameters. OSError when a file cannot be read; ValueError otherwise.
DepthAnythingV2 load_depth_anything(const std::filesystem::path& snapshot);

}  // namespace tessary::models
