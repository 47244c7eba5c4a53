#include "models/internal/swin_transformer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <ATen/Parallel.h>

namespace tessary::models::birefnet {

namespace {

// Attention scores computed at once, in floats: windows are taken in groups
// that keep the score tensor near 16 MB, whatever the image size.
constexpr std::int64_t SCORE_BUDGET = std::int64_t{1} << 22;

std::int64_t round_up(std::int64_t value, std::int64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// Which of the three bands of a padded side of `padded` cells `index` lies in:
// before the last window, in the last window before the shift, or after it.
std::int64_t band_of(std::int64_t index, std::int64_t padded, std::int64_t window, std::int64_t shift) {
  if (index < padded - window) return 0;
  if (index < padded - shift) return 1;
  return 2;
}

}  // namespace

at::Tensor window_partition(const at::Tensor& x, std::int64_t window) {
  const std::int64_t batch = x.size(0);
  const std::int64_t height = x.size(1);
  const std::int64_t width = x.size(2);
  const std::int64_t channels = x.size(3);
  return x.view({batch, height / window, window, width / window, window, channels})
      .permute({0, 1, 3, 2, 4, 5})
      .reshape({-1, window, window, channels});
}

at::Tensor window_reverse(const at::Tensor& windows, std::int64_t window, std::int64_t height, std::int64_t width) {
  const std::int64_t channels = windows.size(-1);
  const std::int64_t batch = windows.size(0) / ((height / window) * (width / window));
  return windows.reshape({batch, height / window, width / window, window, window, channels})
      .permute({0, 1, 3, 2, 4, 5})
      .reshape({batch, height, width, channels});
}

at::Tensor relative_position_index(std::int64_t window) {
  const std::int64_t cells = window * window;
  at::Tensor index = at::empty({cells, cells}, at::kLong);
  auto* data = index.data_ptr<std::int64_t>();
  for (std::int64_t a = 0; a < cells; ++a) {
    for (std::int64_t b = 0; b < cells; ++b) {
      const std::int64_t dy = a / window - b / window + window - 1;
      const std::int64_t dx = a % window - b % window + window - 1;
      data[a * cells + b] = dy * (2 * window - 1) + dx;
    }
  }
  return index;
}

at::Tensor shifted_window_mask(std::int64_t height, std::int64_t width, std::int64_t window,
                               const at::TensorOptions& options) {
  const std::int64_t padded_height = round_up(height, window);
  const std::int64_t padded_width = round_up(width, window);
  const std::int64_t shift = window / 2;
  at::Tensor labels = at::empty({1, padded_height, padded_width, 1}, at::kFloat);
  float* data = labels.data_ptr<float>();
  for (std::int64_t r = 0; r < padded_height; ++r) {
    const std::int64_t row_band = band_of(r, padded_height, window, shift);
    for (std::int64_t c = 0; c < padded_width; ++c) {
      data[r * padded_width + c] = static_cast<float>(3 * row_band + band_of(c, padded_width, window, shift));
    }
  }
  const at::Tensor per_window = window_partition(labels, window).view({-1, window * window});
  const at::Tensor differs = per_window.unsqueeze(1) != per_window.unsqueeze(2);
  return (differs.to(options.dtype()) * -100.0).to(options.device());
}

WindowAttention::WindowAttention(std::int64_t dim, std::int64_t window, std::int64_t heads)
    : dim_(dim), window_(window), heads_(heads), scale_(std::pow(static_cast<double>(dim / heads), -0.5)) {
  relative_position_bias_table = register_parameter("relative_position_bias_table",
                                                    at::zeros({(2 * window - 1) * (2 * window - 1), heads}), false);
  relative_position_index = register_buffer("relative_position_index", birefnet::relative_position_index(window));
  qkv_ = register_module("qkv", std::make_shared<LinearLayer>(dim, 3 * dim));
  proj_ = register_module("proj", std::make_shared<LinearLayer>(dim, dim));
}

at::Tensor WindowAttention::forward(const at::Tensor& windows, const std::optional<at::Tensor>& mask) const {
  const std::int64_t count = windows.size(0);
  const std::int64_t cells = windows.size(1);
  const std::int64_t head_dim = dim_ / heads_;
  // (heads, N, N): the bias of every query-key pair.
  const at::Tensor bias = relative_position_bias_table.index_select(0, relative_position_index.view(-1))
                              .view({cells, cells, heads_})
                              .permute({2, 0, 1})
                              .contiguous();
  // (3, windows, heads, N, d): feature k * D + head * d + e is element e of
  // the head's query (k = 0), key (1) or value (2).
  const at::Tensor qkv =
      qkv_->forward(windows).view({count, cells, 3, heads_, head_dim}).permute({2, 0, 3, 1, 4}).contiguous();
  const at::Tensor queries = qkv[0] * scale_;
  const at::Tensor keys = qkv[1];
  const at::Tensor values = qkv[2];
  at::Tensor joined = at::empty({count, heads_, cells, head_dim}, queries.options());

  // Windows are numbered image by image, so window n of a masked pass takes
  // row n mod nW of the mask; groups never cross an image. The groups run
  // side by side on libtorch's threads, each writing its own windows, so
  // the score budget is shared among the threads.
  const std::int64_t per_image = mask.has_value() ? mask->size(0) : count;
  const std::int64_t threads = std::max(1, at::get_num_threads());
  const std::int64_t group = std::max<std::int64_t>(1, SCORE_BUDGET / (heads_ * cells * cells) / threads);
  struct Group {
    std::int64_t start, first, length;
  };
  std::vector<Group> groups;
  for (std::int64_t image_start = 0; image_start < count; image_start += per_image) {
    for (std::int64_t first = 0; first < per_image; first += group) {
      groups.push_back({image_start + first, first, std::min(group, per_image - first)});
    }
  }
  parallel_for_as_caller(0, static_cast<std::int64_t>(groups.size()), 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t g = begin; g < end; ++g) {
      const auto [start, first, length] = groups[static_cast<std::size_t>(g)];
      at::Tensor scores = at::matmul(queries.narrow(0, start, length), keys.narrow(0, start, length).transpose(-2, -1));
      scores.add_(bias);
      if (mask.has_value()) scores.add_(mask->narrow(0, first, length).unsqueeze(1));
      joined.narrow(0, start, length).copy_(at::matmul(at::softmax(scores, -1), values.narrow(0, start, length)));
    }
  });
  return proj_->forward(joined.transpose(1, 2).reshape({count, cells, dim_}));
}

Mlp::Mlp(std::int64_t dim, std::int64_t hidden) {
  fc1_ = register_module("fc1", std::make_shared<LinearLayer>(dim, hidden));
  fc2_ = register_module("fc2", std::make_shared<LinearLayer>(hidden, dim));
}

at::Tensor Mlp::forward(const at::Tensor& x) const { return fc2_->forward(at::gelu(fc1_->forward(x))); }

SwinTransformerBlock::SwinTransformerBlock(std::int64_t dim, std::int64_t heads, std::int64_t window,
                                           std::int64_t shift)
    : dim_(dim), window_(window), shift_(shift) {
  norm1_ = register_module("norm1", std::make_shared<LayerNormLayer>(dim));
  attn_ = register_module("attn", std::make_shared<WindowAttention>(dim, window, heads));
  norm2_ = register_module("norm2", std::make_shared<LayerNormLayer>(dim));
  mlp_ = register_module("mlp", std::make_shared<Mlp>(dim, 4 * dim));
}

at::Tensor SwinTransformerBlock::forward(const at::Tensor& tokens, std::int64_t height, std::int64_t width,
                                         const at::Tensor& mask) const {
  const std::int64_t batch = tokens.size(0);
  at::Tensor x = norm1_->forward(tokens).view({batch, height, width, dim_});
  // Padding after the normalisation: padded cells are zero vectors.
  const std::int64_t pad_bottom = round_up(height, window_) - height;
  const std::int64_t pad_right = round_up(width, window_) - width;
  if (pad_bottom > 0 || pad_right > 0) x = at::constant_pad_nd(x, {0, 0, 0, pad_right, 0, pad_bottom});
  const std::int64_t padded_height = height + pad_bottom;
  const std::int64_t padded_width = width + pad_right;

  if (shift_ > 0) x = at::roll(x, {-shift_, -shift_}, {1, 2});
  at::Tensor windows = window_partition(x, window_).view({-1, window_ * window_, dim_});
  windows = attn_->forward(windows, shift_ > 0 ? std::optional<at::Tensor>(mask) : std::nullopt);
  x = window_reverse(windows.view({-1, window_, window_, dim_}), window_, padded_height, padded_width);
  if (shift_ > 0) x = at::roll(x, {shift_, shift_}, {1, 2});
  if (pad_bottom > 0 || pad_right > 0) x = x.narrow(1, 0, height).narrow(2, 0, width);

  at::Tensor out = tokens + x.reshape({batch, height * width, dim_});
  return out + mlp_->forward(norm2_->forward(out));
}

PatchMerging::PatchMerging(std::int64_t dim) {
  reduction_ = register_module("reduction", std::make_shared<LinearLayer>(4 * dim, 2 * dim, /*with_bias=*/false));
  norm_ = register_module("norm", std::make_shared<LayerNormLayer>(4 * dim));
}

at::Tensor PatchMerging::gather_quads(const at::Tensor& tokens, std::int64_t height, std::int64_t width) {
  const std::int64_t batch = tokens.size(0);
  const std::int64_t dim = tokens.size(2);
  at::Tensor x = tokens.view({batch, height, width, dim});
  if (height % 2 != 0 || width % 2 != 0) x = at::constant_pad_nd(x, {0, 0, 0, width % 2, 0, height % 2});
  const at::Tensor x0 = x.slice(1, 0, c10::nullopt, 2).slice(2, 0, c10::nullopt, 2);
  const at::Tensor x1 = x.slice(1, 1, c10::nullopt, 2).slice(2, 0, c10::nullopt, 2);
  const at::Tensor x2 = x.slice(1, 0, c10::nullopt, 2).slice(2, 1, c10::nullopt, 2);
  const at::Tensor x3 = x.slice(1, 1, c10::nullopt, 2).slice(2, 1, c10::nullopt, 2);
  return at::cat({x0, x1, x2, x3}, -1).view({batch, -1, 4 * dim});
}

at::Tensor PatchMerging::forward(const at::Tensor& tokens, std::int64_t height, std::int64_t width) const {
  return reduction_->forward(norm_->forward(gather_quads(tokens, height, width)));
}

PatchEmbed::PatchEmbed(std::int64_t dim) : dim_(dim) {
  proj_ =
      register_module("proj", std::make_shared<Conv2dLayer>(ConvShape{.in = 3, .out = dim, .kernel = 4, .stride = 4}));
  norm_ = register_module("norm", std::make_shared<LayerNormLayer>(dim));
}

PatchEmbed::Tokens PatchEmbed::forward(const at::Tensor& image) const {
  at::Tensor x = image;
  const std::int64_t pad_right = round_up(image.size(3), 4) - image.size(3);
  const std::int64_t pad_bottom = round_up(image.size(2), 4) - image.size(2);
  if (pad_right > 0 || pad_bottom > 0) x = at::constant_pad_nd(x, {0, pad_right, 0, pad_bottom});
  x = proj_->forward(x);
  const std::int64_t height = x.size(2);
  const std::int64_t width = x.size(3);
  return {norm_->forward(x.flatten(2).transpose(1, 2)), height, width};
}

BasicLayer::BasicLayer(std::int64_t dim, std::int64_t depth, std::int64_t heads, std::int64_t window, bool downsample)
    : window_(window) {
  auto blocks = register_module("blocks", std::make_shared<OrderedLayers>());
  for (std::int64_t j = 0; j < depth; ++j) {
    blocks_.push_back(
        blocks->append(std::make_shared<SwinTransformerBlock>(dim, heads, window, j % 2 == 0 ? 0 : window / 2)));
  }
  if (downsample) downsample_ = register_module("downsample", std::make_shared<PatchMerging>(dim));
}

BasicLayer::Output BasicLayer::forward(const at::Tensor& tokens, std::int64_t height, std::int64_t width) const {
  // One mask per stage and pass, shared by the stage's shifted blocks.
  const at::Tensor mask =
      blocks_.size() > 1 ? shifted_window_mask(height, width, window_, tokens.options()) : at::Tensor();
  at::Tensor x = tokens;
  for (const auto& block : blocks_) x = block->forward(x, height, width, mask);
  if (!downsample_) return {x, height, width, x, height, width};
  return {x, height, width, downsample_->forward(x, height, width), (height + 1) / 2, (width + 1) / 2};
}

SwinTransformer::SwinTransformer(const SwinSize& size) : size_(size) {
  patch_embed_ = register_module("patch_embed", std::make_shared<PatchEmbed>(size.embed_dim));
  auto layers = register_module("layers", std::make_shared<OrderedLayers>());
  for (std::size_t i = 0; i < 4; ++i) {
    const std::int64_t dim = size.embed_dim << i;
    layers_.push_back(
        layers->append(std::make_shared<BasicLayer>(dim, size.depths[i], size.num_heads[i], size.window_size, i < 3)));
  }
  for (std::size_t i = 0; i < 4; ++i) {
    norms_[i] = register_module("norm" + std::to_string(i), std::make_shared<LayerNormLayer>(size.embed_dim << i));
  }
}

std::vector<at::Tensor> SwinTransformer::forward(const at::Tensor& image) const {
  const std::int64_t batch = image.size(0);
  PatchEmbed::Tokens embedded = patch_embed_->forward(image);
  at::Tensor x = embedded.tokens;
  std::int64_t height = embedded.height;
  std::int64_t width = embedded.width;
  std::vector<at::Tensor> features;
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    BasicLayer::Output out = layers_[i]->forward(x, height, width);
    const std::int64_t dim = size_.embed_dim << i;
    features.push_back(
        norms_[i]->forward(out.tokens).view({batch, out.height, out.width, dim}).permute({0, 3, 1, 2}).contiguous());
    x = out.next;
    height = out.next_height;
    width = out.next_width;
  }
  return features;
}

std::shared_ptr<SwinTransformer> swin_v1_t() {
  return std::make_shared<SwinTransformer>(SwinSize{96, {2, 2, 6, 2}, {3, 6, 12, 24}, 7});
}

std::shared_ptr<SwinTransformer> swin_v1_l() {
  return std::make_shared<SwinTransformer>(SwinSize{192, {2, 2, 18, 2}, {6, 12, 24, 48}, 12});
}

}  // namespace tessary::models::birefnet
