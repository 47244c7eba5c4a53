// swin_transformer.hpp — the Swin Transformer (version 1) encoder of the
// subject-mask network.
//
// The image is embedded in 4 x 4 patches; four stages run self-attention
// inside w x w windows that alternate between a regular grid and one shifted
// by w / 2, add a learned relative position bias to the scores, and halve the
// grid between stages (patch merging). The backbone returns the normalised
// output of every stage as a channels-first map. Two sizes exist: Tiny
// (`swin_v1_t`, C 96, window 7) and Large (`swin_v1_l`, C 192, window 12);
// every head is 32 channels wide in both.
//
// Tokens are (B, H * W, D), row-major, channels last. A pass passes the grid
// size and the stage's attention mask down with every call, and the modules
// hold only their tensors and constants, so several passes may run on one
// backbone at the same time. Padded cells of the window grid are zero vectors
// after the normalisation and are not masked: they take part in the attention
// as keys and values made from a zero input. Cells of different regions of a
// shifted grid are kept apart by -100 (not minus infinity) in the scores.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <ATen/ATen.h>
#include <torch/nn/module.h>

#include "models/internal/network_layers.hpp"

namespace tessary::models::birefnet {

// (B, H, W, C), H and W multiples of w, to (B * (H / w) * (W / w), w, w, C):
// windows numbered image by image, row-major within an image.
at::Tensor window_partition(const at::Tensor& x, std::int64_t window);
// The inverse of `window_partition` for a grid of height x width.
at::Tensor window_reverse(const at::Tensor& windows, std::int64_t window, std::int64_t height, std::int64_t width);

// The (w², w²) table of relative positions: for a = ya * w + xa and
// b = yb * w + xb, (ya - yb + w - 1) * (2w - 1) + (xa - xb + w - 1).
at::Tensor relative_position_index(std::int64_t window);

// The attention mask of a stage whose grid is height x width, padded up to
// whole windows: (nW, w², w²), 0 between cells of the same region of the
// shifted grid and -100 between cells of different regions.
at::Tensor shifted_window_mask(std::int64_t height, std::int64_t width, std::int64_t window,
                               const at::TensorOptions& options);

class WindowAttention : public torch::nn::Module {
 public:
  WindowAttention(std::int64_t dim, std::int64_t window, std::int64_t heads);
  // windows (nW * B, w², D) and the stage mask (nW, w², w²) or none.
  at::Tensor forward(const at::Tensor& windows, const std::optional<at::Tensor>& mask) const;

  at::Tensor relative_position_bias_table;  // ((2w - 1)², heads)
  at::Tensor relative_position_index;       // (w², w²), 64-bit

 private:
  std::int64_t dim_;
  std::int64_t window_;
  std::int64_t heads_;
  double scale_;
  std::shared_ptr<LinearLayer> qkv_;
  std::shared_ptr<LinearLayer> proj_;
};

class Mlp : public torch::nn::Module {
 public:
  Mlp(std::int64_t dim, std::int64_t hidden);
  at::Tensor forward(const at::Tensor& x) const;

 private:
  std::shared_ptr<LinearLayer> fc1_;
  std::shared_ptr<LinearLayer> fc2_;
};

class SwinTransformerBlock : public torch::nn::Module {
 public:
  // `shift` is 0 for a regular grid or window / 2 for a shifted one.
  SwinTransformerBlock(std::int64_t dim, std::int64_t heads, std::int64_t window, std::int64_t shift);
  // tokens (B, H * W, D) of a height x width grid, and the stage mask, which
  // only a shifted block reads.
  at::Tensor forward(const at::Tensor& tokens, std::int64_t height, std::int64_t width, const at::Tensor& mask) const;

 private:
  std::int64_t dim_;
  std::int64_t window_;
  std::int64_t shift_;
  std::shared_ptr<LayerNormLayer> norm1_;
  std::shared_ptr<WindowAttention> attn_;
  std::shared_ptr<LayerNormLayer> norm2_;
  std::shared_ptr<Mlp> mlp_;
};

class PatchMerging : public torch::nn::Module {
 public:
  explicit PatchMerging(std::int64_t dim);
  // tokens (B, H * W, D) to (B, ceil(H / 2) * ceil(W / 2), 2D).
  at::Tensor forward(const at::Tensor& tokens, std::int64_t height, std::int64_t width) const;

  // The merged cells before normalisation: an odd side gains one zero row or
  // column, then the channels of x0 (even rows, even columns), x1 (odd rows,
  // even columns), x2 (even rows, odd columns) and x3 (odd rows, odd columns)
  // are concatenated in that order: (B, ceil(H / 2) * ceil(W / 2), 4D).
  static at::Tensor gather_quads(const at::Tensor& tokens, std::int64_t height, std::int64_t width);

 private:
  std::shared_ptr<LinearLayer> reduction_;
  std::shared_ptr<LayerNormLayer> norm_;
};

class PatchEmbed : public torch::nn::Module {
 public:
  explicit PatchEmbed(std::int64_t dim);
  struct Tokens {
    at::Tensor tokens;  // (B, H * W, C)
    std::int64_t height;
    std::int64_t width;
  };
  Tokens forward(const at::Tensor& image) const;

 private:
  std::int64_t dim_;
  std::shared_ptr<Conv2dLayer> proj_;
  std::shared_ptr<LayerNormLayer> norm_;
};

// One stage: its blocks and, in stages 0 to 2, the merging into the next.
class BasicLayer : public torch::nn::Module {
 public:
  BasicLayer(std::int64_t dim, std::int64_t depth, std::int64_t heads, std::int64_t window, bool downsample);
  struct Output {
    at::Tensor tokens;  // the stage output
    std::int64_t height;
    std::int64_t width;
    at::Tensor next;  // the next stage's tokens (the stage output in the last stage)
    std::int64_t next_height;
    std::int64_t next_width;
  };
  Output forward(const at::Tensor& tokens, std::int64_t height, std::int64_t width) const;

 private:
  std::int64_t window_;
  std::vector<std::shared_ptr<SwinTransformerBlock>> blocks_;
  std::shared_ptr<PatchMerging> downsample_;
};

struct SwinSize {
  std::int64_t embed_dim;
  std::array<std::int64_t, 4> depths;
  std::array<std::int64_t, 4> num_heads;
  std::int64_t window_size;
};

class SwinTransformer : public torch::nn::Module {
 public:
  explicit SwinTransformer(const SwinSize& size);
  // image (B, 3, H, W) to the four stage features, (B, C * 2^i, Hi, Wi) with
  // H1 = ceil(H / 4) and H(i+1) = ceil(Hi / 2), likewise the widths.
  std::vector<at::Tensor> forward(const at::Tensor& image) const;
  const SwinSize& size() const noexcept { return size_; }

 private:
  SwinSize size_;
  std::shared_ptr<PatchEmbed> patch_embed_;
  std::vector<std::shared_ptr<BasicLayer>> layers_;
  std::array<std::shared_ptr<LayerNormLayer>, 4> norms_;
};

std::shared_ptr<SwinTransformer> swin_v1_t();
std::shared_ptr<SwinTransformer> swin_v1_l();

}  // namespace tessary::models::birefnet
