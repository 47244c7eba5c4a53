/*
 * Turns RGB images into one depth map each with a vision transformer encoder and a convolutional
 * decoder, and builds that network from a model folder. The loader reads the configuration,
 * refuses all but three known shapes, constructs the module tree and then fills it with the stored
 * weights. In a pass, image patches become tokens, the transformer layers run over them in order,
 * four chosen layer outputs are turned back into maps of different sizes, and these are fused from
 * coarse to fine before a small head brings the result to pixel size. The registered names form
 * the paths of the stored tensors, so renaming or moving a level breaks loading.
 */
#include "models/internal/depth_anything_v2.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <ATen/ops/_softmax.h>
#include <ATen/ops/addcmul.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/gelu.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/relu.h>
#include <ATen/ops/upsample_bicubic2d.h>
#include <ATen/ops/upsample_bilinear2d.h>
#include <ATen/ops/zeros.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/json_text.hpp"
#include "models/internal/network_layers.hpp"
#include "models/internal/torch_weights.hpp"

namespace tessary::models {

namespace nn = torch::nn;

namespace {

// Query rows per band of an attention head.
constexpr std::int64_t ATTENTION_BAND_ROWS = 64;

nn::Conv2d depth_conv(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t stride = 1,
                      std::int64_t padding = 0, bool bias = true) {
  return nn::Conv2d(nn::Conv2dOptions(in, out, kernel).stride(stride).padding(padding).bias(bias));
}

std::shared_ptr<LinearLayer> linear(std::int64_t in, std::int64_t out) {
  return std::make_shared<LinearLayer>(in, out);
}

// The epsilon differs from libtorch's default of 1e-5; depth_anything_config refuses a
// configuration that states any value but this one.
nn::LayerNorm layer_norm(std::int64_t width) { return nn::LayerNorm(nn::LayerNormOptions({width}).eps(1e-6)); }

// A named level of the module tree that only holds other modules.
std::shared_ptr<nn::Module> level(nn::Module& parent, const std::string& name) {
  // Returns the new child so calls can be chained; the parent shares its ownership, so a local
  // handle may go out of scope.
  return parent.register_module(name, std::make_shared<nn::Module>());
}

}  // namespace

// Patch projection, class token and position embeddings.
class DinoEmbeddings : public nn::Module {
 public:
  explicit DinoEmbeddings(const DepthAnythingConfig& config) : grid_(config.position_grid) {
    const auto width = config.hidden_size;
    // The zeros here and below only fix the shapes; load_depth_anything supplies the values.
    cls_token_ = register_parameter("cls_token", at::zeros({1, 1, width}));
    // Used when pre-training masks patches; stored in every checkpoint.
    register_parameter("mask_token", at::zeros({1, width}));
    // Slot 0 belongs to the class token and the rest hold the grid row by row: a grid of 37 needs
    // 1 + 37 * 37 = 1370 slots.
    positions_ = register_parameter("position_embeddings", at::zeros({1, 1 + grid_ * grid_, width}));
    // Kernel and stride are both the patch size, so patches never overlap and each gives one
    // token: 518 pixels at 14 per patch make 37 cells.
    projection_ = level(*this, "patch_embeddings")
                      ->register_module("projection", depth_conv(3, width, DEPTH_PATCH_SIZE, DEPTH_PATCH_SIZE));
  }

  at::Tensor forward(const at::Tensor& pixels) {
    const auto patches = projection_->forward(pixels);
    const auto rows = patches.size(2);
    const auto columns = patches.size(3);
    // From (B, width, rows, columns) to (B, rows * columns, width), row by row. The position grid
    // and the later reshape back into maps both rely on this order.
    const auto tokens = patches.flatten(2).transpose(1, 2);
    const auto cls = cls_token_.expand({pixels.size(0), -1, -1});
    // The class token goes first to match slot 0 of the positions, whose leading dimension of 1
    // broadcasts over the batch.
    return at::cat({cls, tokens}, 1) + positions(rows, columns);
  }

 private:
  // The position embeddings of a rows x columns grid: the stored ones when
  // the grid is theirs, else the stored grid resized bicubically. The scale
  // carries the 0.1 offset the encoder was trained with, so the output size
  // is exact and the sampling matches training.
  at::Tensor positions(std::int64_t rows, std::int64_t columns) const {
    // This hands out the parameter itself, not a copy, so the caller must not change the result in
    // place.
    if (rows == grid_ && columns == grid_) return positions_;
    const auto width = positions_.size(2);
    // The class token has no place in the grid, so its slot is split off before resizing and put
    // back in front unchanged.
    const auto cls = positions_.narrow(1, 0, 1);
    const auto grid = positions_.narrow(1, 1, grid_ * grid_).reshape({1, grid_, grid_, width}).permute({0, 3, 1, 2});
    // The output size is given explicitly, so the scale only affects where samples fall: 20 rows
    // from a stored 37 use 20.1 / 37, about 0.543, instead of 0.541.
    const auto resized = at::upsample_bicubic2d(grid, {rows, columns}, false, (static_cast<double>(rows) + 0.1) / grid_,
                                                (static_cast<double>(columns) + 0.1) / grid_);
    return at::cat({cls, resized.permute({0, 2, 3, 1}).reshape({1, rows * columns, width})}, 1);
  }

  std::int64_t grid_;
  at::Tensor cls_token_;
  at::Tensor positions_;
  nn::Conv2d projection_{nullptr};
};

// One pre-norm transformer layer with layer scale.
class DinoLayer : public nn::Module {
 public:
  explicit DinoLayer(const DepthAnythingConfig& config) : heads_(config.heads) {
    const auto width = config.hidden_size;
    norm1_ = register_module("norm1", layer_norm(width));
    // The nesting is deliberate: the projections sit under attention.attention, while the output
    // projection sits under attention.output.
    auto attention = level(*this, "attention");
    auto self_attention = level(*attention, "attention");
    query_ = self_attention->register_module("query", linear(width, width));
    key_ = self_attention->register_module("key", linear(width, width));
    value_ = self_attention->register_module("value", linear(width, width));
    dense_ = level(*attention, "output")->register_module("dense", linear(width, width));
    // One learned factor per channel, multiplied into the attention result before it is added to
    // the tokens.
    scale1_ = level(*this, "layer_scale1")->register_parameter("lambda1", at::ones({width}));
    norm2_ = register_module("norm2", layer_norm(width));
    auto mlp = level(*this, "mlp");
    fc1_ = mlp->register_module("fc1", linear(width, 4 * width));
    fc2_ = mlp->register_module("fc2", linear(4 * width, width));
    scale2_ = level(*this, "layer_scale2")->register_parameter("lambda1", at::ones({width}));
  }

  // Tokens batch x count x width. Everything runs on the flattened rows so
  // each projection is one matrix product with its bias; attention runs one
  // head of one image at a time through a scores matrix made once per call
  // and turned into weights in place, which keeps the count x count
  // products on the plain BLAS path and off fresh pages. The query rows of a
  // head are cut into bands that libtorch's threads take side by side, each
  // band its own rows of the scores.
  at::Tensor forward(const at::Tensor& tokens) {
    const auto batch = tokens.size(0);
    const auto count = tokens.size(1);
    const auto width = tokens.size(2);
    // The division must leave no remainder, or the last channels would belong to no head. The
    // accepted shapes give 384 / 6 = 768 / 12 = 1024 / 16 = 64.
    const auto head_width = width / heads_;
    const auto rows = tokens.reshape({batch * count, width});
    const auto normed = norm1_->forward(rows);
    auto query = query_->forward(normed);
    // Scaling the queries equals scaling the scores, but touches count x width numbers rather than
    // count x count for every head. With a head width of 64 the factor is 1/8.
    query.mul_(1.0 / std::sqrt(static_cast<double>(head_width)));
    const auto key = key_->forward(normed);
    const auto value = value_->forward(normed);
    // Left uninitialised because the loops below write every image, head and row before it is
    // read.
    auto context = at::empty({batch, heads_, count, head_width}, rows.options());
    // One matrix serves every head of every image, which works only because those loops run one
    // after another; just the bands within a head run side by side.
    auto scores = at::empty({count, count}, rows.options());
    for (std::int64_t image = 0; image < batch; ++image) {
      for (std::int64_t head = 0; head < heads_; ++head) {
        const auto part = [&](const at::Tensor& t) {
          // A view of one image's rows and one head's columns. With 1370 tokens and a head width
          // of 64, image 1 and head 2 select rows 1370 to 2739 and columns 128 to 191.
          return t.narrow(0, image * count, count).narrow(1, head * head_width, head_width);
        };
        const at::Tensor queries = part(query);
        const at::Tensor keys = part(key).t();
        const at::Tensor values = part(value);
        // Indexing gives a view, so what the bands write lands directly in context.
        at::Tensor out = context[image][head];
        // A query row's softmax and output depend on no other query row, so the split into bands
        // needs no locking. Each band still reads all the keys and values.
        parallel_for_as_caller(0, count, ATTENTION_BAND_ROWS, [&](std::int64_t begin, std::int64_t end) {
          at::Tensor band = scores.narrow(0, begin, end - begin);
          at::mm_out(band, queries.narrow(0, begin, end - begin), keys);
          // Normalises over the keys, so each row sums to 1. Overwriting the scores is fine, as
          // they are not needed again.
          at::_softmax_out(band, band, -1, false);
          at::Tensor rows_out = out.narrow(0, begin, end - begin);
          at::mm_out(rows_out, band, values);
        });
      }
    }
    // Moves the token dimension ahead of the heads, so the reshape lays one token's heads side by
    // side: 6 heads of 64 become 384 channels.
    const auto merged = context.permute({0, 2, 1, 3}).reshape({batch * count, width});
    // Adds the scaled attention result to the tokens as they were before normalisation. This must
    // not work in place, since rows may share memory with the caller's tokens.
    const auto attended = at::addcmul(rows, dense_->forward(merged), scale1_);
    const auto hidden = fc2_->forward(at::gelu(fc1_->forward(norm2_->forward(attended))));
    return at::addcmul(attended, hidden, scale2_).view({batch, count, width});
  }

 private:
  std::int64_t heads_;
  nn::LayerNorm norm1_{nullptr};
  nn::LayerNorm norm2_{nullptr};
  std::shared_ptr<LinearLayer> query_;
  std::shared_ptr<LinearLayer> key_;
  std::shared_ptr<LinearLayer> value_;
  std::shared_ptr<LinearLayer> dense_;
  std::shared_ptr<LinearLayer> fc1_;
  std::shared_ptr<LinearLayer> fc2_;
  at::Tensor scale1_;
  at::Tensor scale2_;
};

// Tokens of one transformer layer as a feature map at 4, 2, 1 or 1/2 times
// the patch grid.
class ReassembleLayer : public nn::Module {
 public:
  ReassembleLayer(std::int64_t width, std::int64_t channels, int index) {
    projection_ = register_module("projection", depth_conv(width, channels, 1));
    // With kernel equal to stride, the transposed convolution enlarges exactly: 37 cells become
    // 148 at index 0 and 74 at index 1. Index 2 keeps its size and gets no resize module.
    if (index == 0 || index == 1) {
      const std::int64_t factor = index == 0 ? 4 : 2;
      up_ = register_module("resize",
                            nn::ConvTranspose2d(nn::ConvTranspose2dOptions(channels, channels, factor).stride(factor)));
    } else if (index == 3) {
      // Kernel 3, stride 2 and padding 1 round an odd side up: 37 cells become 19, not 18.
      down_ = register_module("resize", depth_conv(channels, channels, 3, 2, 1));
    }
  }

  at::Tensor forward(const at::Tensor& map) {
    auto out = projection_->forward(map);
    // Both holders start as null and at most one is filled by the constructor, so emptiness tells
    // which resize applies.
    if (!up_.is_empty()) return up_->forward(out);
    if (!down_.is_empty()) return down_->forward(out);
    return out;
  }

 private:
  nn::Conv2d projection_{nullptr};
  nn::ConvTranspose2d up_{nullptr};
  nn::Conv2d down_{nullptr};
};

// relu, 3x3 convolution, relu, 3x3 convolution, plus the input.
class PreActResidual : public nn::Module {
 public:
  explicit PreActResidual(std::int64_t channels) {
    conv1_ = register_module("convolution1", depth_conv(channels, channels, 3, 1, 1));
    conv2_ = register_module("convolution2", depth_conv(channels, channels, 3, 1, 1));
  }
  // The first relu must make a new tensor because map is still needed for the sum; the second may
  // overwrite the first convolution's result, which nothing else uses.
  at::Tensor forward(const at::Tensor& map) { return map + conv2_->forward(conv1_->forward(at::relu(map)).relu_()); }

 private:
  nn::Conv2d conv1_{nullptr};
  nn::Conv2d conv2_{nullptr};
};

// One step of the coarse-to-fine fusion.
class FusionLayer : public nn::Module {
 public:
  explicit FusionLayer(std::int64_t channels) {
    projection_ = register_module("projection", depth_conv(channels, channels, 1));
    residual1_ = register_module("residual_layer1", std::make_shared<PreActResidual>(channels));
    residual2_ = register_module("residual_layer2", std::make_shared<PreActResidual>(channels));
  }

  // `lateral` (the pyramid level, absent at the coarsest) joins `map`; the
  // sum is refined, enlarged to `size` (twice its size when absent) and
  // projected.
  at::Tensor forward(at::Tensor map, const at::Tensor& lateral, std::optional<std::array<std::int64_t, 2>> size) {
    // An undefined tensor marks the coarsest step, where there is nothing to join.
    if (lateral.defined()) {
      auto joined = lateral;
      // Within DepthAnythingV2Impl::forward the sizes already agree, because each step is enlarged
      // to the size of the level joined next; another order of calls would resize here.
      if (lateral.sizes() != map.sizes()) {
        joined = at::upsample_bilinear2d(lateral, {map.size(2), map.size(3)}, false);
      }
      map = map + residual1_->forward(joined);
    }
    map = residual2_->forward(map);
    const std::array<std::int64_t, 2> target = size ? *size : std::array{2 * map.size(2), 2 * map.size(3)};
    // Corners are aligned here but not in the lateral resize above. The two settings sample
    // different positions, so exchanging them changes the depth values.
    return projection_->forward(at::upsample_bilinear2d(map, target, true));
  }

 private:
  nn::Conv2d projection_{nullptr};
  std::shared_ptr<PreActResidual> residual1_;
  std::shared_ptr<PreActResidual> residual2_;
};

DepthAnythingV2Impl::DepthAnythingV2Impl(const DepthAnythingConfig& config) : config_(config) {
  auto backbone = level(*this, "backbone");
  embeddings_ = backbone->register_module("embeddings", std::make_shared<DinoEmbeddings>(config));
  auto layer_list = level(*level(*backbone, "encoder"), "layer");
  // The decimal index is part of the tensor path, and the push order is the order in which forward
  // runs the layers.
  for (std::int64_t i = 0; i < config.layers; ++i) {
    layers_.push_back(layer_list->register_module(std::to_string(i), std::make_shared<DinoLayer>(config)));
  }
  final_norm_ = backbone->register_module("layernorm", layer_norm(config.hidden_size));

  auto neck = level(*this, "neck");
  auto reassemble = level(*level(*neck, "reassemble_stage"), "layers");
  auto convs = level(*neck, "convs");
  auto fusion = level(*level(*neck, "fusion_stage"), "layers");
  for (int i = 0; i < 4; ++i) {
    // Levels run finest first. Their widths differ, for example 48, 96, 192 and 384, and the
    // convolution in convs_ brings each to the fusion width so that the levels can be added.
    const auto channels = config.neck_hidden_sizes[i];
    reassemble_.push_back(reassemble->register_module(
        std::to_string(i), std::make_shared<ReassembleLayer>(config.hidden_size, channels, i)));
    convs_.push_back(
        convs->register_module(std::to_string(i), depth_conv(channels, config.fusion_hidden_size, 3, 1, 1, false)));
    // Fusion steps are numbered the other way round, coarsest first: step 0 takes level 3 and step
    // 3 joins level 0.
    fusion_.push_back(
        fusion->register_module(std::to_string(i), std::make_shared<FusionLayer>(config.fusion_hidden_size)));
  }

  auto head = level(*this, "head");
  const auto fused = config.fusion_hidden_size;
  head_conv1_ = head->register_module("conv1", depth_conv(fused, fused / 2, 3, 1, 1));
  head_conv2_ = head->register_module("conv2", depth_conv(fused / 2, config.head_hidden_size, 3, 1, 1));
  head_conv3_ = head->register_module("conv3", depth_conv(config.head_hidden_size, 1, 1));
}

at::Tensor DepthAnythingV2Impl::forward(const at::Tensor& pixels) {
  // Zero sides need their own test because 0 is a multiple of 14 and would pass the remainder
  // check.
  if (pixels.dim() != 4 || pixels.size(1) != 3 || pixels.size(2) == 0 || pixels.size(3) == 0 ||
      pixels.size(2) % DEPTH_PATCH_SIZE != 0 || pixels.size(3) % DEPTH_PATCH_SIZE != 0) {
    throw ValueError("The depth network takes RGB images whose sides are multiples of 14.");
  }
  const auto batch = pixels.size(0);
  const auto rows = pixels.size(2) / DEPTH_PATCH_SIZE;
  const auto columns = pixels.size(3) / DEPTH_PATCH_SIZE;

  auto tokens = embeddings_->forward(pixels);
  std::array<at::Tensor, 4> pyramid;
  for (std::int64_t i = 0; i < config_.layers; ++i) {
    tokens = layers_[i]->forward(tokens);
    at::Tensor normed;
    for (int j = 0; j < 4; ++j) {
      // The configured indices count layers from 1, so an index of 3 takes the output of
      // layers_[2].
      if (config_.out_indices[j] != i + 1) continue;
      // Normalised at most once per layer, and only for the pyramid: the next layer continues from
      // the unnormalised tokens.
      if (!normed.defined()) normed = final_norm_->forward(tokens);
      pyramid[j] = normed;
    }
  }
  for (int j = 0; j < 4; ++j) {
    // Starting at 1 drops the class token, leaving rows * columns patch tokens to be laid out as a
    // map with channels first.
    const auto map = pyramid[j]
                         .narrow(1, 1, rows * columns)
                         .reshape({batch, rows, columns, config_.hidden_size})
                         .permute({0, 3, 1, 2})
                         .contiguous();
    // For a 518 x 518 image the four levels come out 148, 74, 37 and 19 cells wide.
    pyramid[j] = convs_[j]->forward(reassemble_[j]->forward(map));
  }

  // Coarse to fine: each step joins the next finer level and grows to its size.
  at::Tensor fused = fusion_[0]->forward(pyramid[3], {}, std::array{pyramid[2].size(2), pyramid[2].size(3)});
  fused = fusion_[1]->forward(fused, pyramid[2], std::array{pyramid[1].size(2), pyramid[1].size(3)});
  fused = fusion_[2]->forward(fused, pyramid[1], std::array{pyramid[0].size(2), pyramid[0].size(3)});
  // No finer level is left to set the size, so this step doubles it: 148 becomes 296 for a
  // 518-pixel side.
  fused = fusion_[3]->forward(fused, pyramid[0], std::nullopt);

  auto depth = head_conv1_->forward(fused);
  // Doubling does not land on the image size, so the map is resized to exactly the input's height
  // and width before the last convolutions.
  depth = at::upsample_bilinear2d(depth, {rows * DEPTH_PATCH_SIZE, columns * DEPTH_PATCH_SIZE}, true);
  depth = head_conv2_->forward(depth).relu_();
  // The final relu keeps depth at zero or above.
  depth = head_conv3_->forward(depth).relu_();
  // Only the channel dimension is removed, giving (B, H, W); naming it keeps a batch of one
  // intact.
  return depth.squeeze(1);
}

namespace {

[[noreturn]] void refuse_config(std::string_view why) {
  throw ValueError(fmt::format("The depth model's configuration cannot be used: {}.", why));
}

// A missing key takes the fallback, or is refused when the fallback is empty. A key that is
// present with another type is refused even if a fallback exists.
std::int64_t integer(const core::Json& object, const char* key, std::optional<std::int64_t> fallback) {
  const auto* found = core::find_member(object, key);
  if (found == nullptr) {
    if (!fallback) refuse_config(fmt::format("it lacks {}", key));
    return *fallback;
  }
  if (!found->is_number_integer()) refuse_config(fmt::format("its {} is not a whole number", key));
  return found->get<std::int64_t>();
}

// Fields that only have one value in every model this network implements.
void require(const core::Json& object, const char* key, const core::Json& only) {
  const auto* found = core::find_member(object, key);
  // An absent field passes; only one that is present with a different value is refused.
  if (found != nullptr && !core::json_equal(*found, only)) {
    refuse_config(fmt::format("its {} is not {}", key, only.dump()));
  }
}

std::array<std::int64_t, 4> four(const core::Json& object, const char* key) {
  const auto* found = core::find_member(object, key);
  if (found == nullptr || !found->is_array() || found->size() != 4) {
    refuse_config(fmt::format("its {} is not a list of four", key));
  }
  std::array<std::int64_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!(*found)[i].is_number_integer()) refuse_config(fmt::format("its {} is not a list of four", key));
    out[i] = (*found)[i].get<std::int64_t>();
  }
  return out;
}

}  // namespace

DepthAnythingConfig depth_anything_config(std::string_view config_json) {
  core::Json document;
  try {
    // Text over 1 MiB or nested too deeply raises the parser's own ValueError, which is replaced
    // below by the same message as malformed text.
    document = core::parse_json(config_json, {.max_bytes = 1u << 20, .max_depth = 16});
  } catch (const ValueError&) {
    refuse_config("it is not valid JSON");
  }
  if (!document.is_object()) refuse_config("it is not a JSON object");
  const auto backbone = document.find("backbone_config");
  if (backbone == document.end() || !backbone->is_object()) refuse_config("it lacks backbone_config");

  require(document, "model_type", "depth_anything");
  require(document, "patch_size", DEPTH_PATCH_SIZE);
  require(document, "reassemble_factors", core::Json::array({4, 2, 1, 0.5}));
  require(document, "head_in_index", -1);
  require(document, "depth_estimation_type", "relative");
  require(*backbone, "model_type", "dinov2");
  require(*backbone, "patch_size", DEPTH_PATCH_SIZE);
  // 518 / 14 gives 37 patches a side. The position grid is not set from this field:
  // config.position_grid keeps its default.
  require(*backbone, "image_size", 518);
  require(*backbone, "mlp_ratio", 4);
  require(*backbone, "hidden_act", "gelu");
  require(*backbone, "layer_norm_eps", 1e-6);
  require(*backbone, "qkv_bias", true);
  require(*backbone, "use_swiglu_ffn", false);

  DepthAnythingConfig config;
  config.hidden_size = integer(*backbone, "hidden_size", std::nullopt);
  // The depth and the head width may be left out and then count as 12 and 32; the shape check
  // below still applies to them.
  config.layers = integer(*backbone, "num_hidden_layers", 12);
  config.heads = integer(*backbone, "num_attention_heads", std::nullopt);
  config.out_indices = four(*backbone, "out_indices");
  config.neck_hidden_sizes = four(document, "neck_hidden_sizes");
  config.fusion_hidden_size = integer(document, "fusion_hidden_size", std::nullopt);
  config.head_hidden_size = integer(document, "head_hidden_size", 32);

  const auto is = [&](std::int64_t width, std::int64_t layers, std::int64_t heads, std::array<std::int64_t, 4> used,
                      std::array<std::int64_t, 4> neck, std::int64_t fusion) {
    return config.hidden_size == width && config.layers == layers && config.heads == heads &&
           config.out_indices == used && config.neck_hidden_sizes == neck && config.fusion_hidden_size == fusion &&
           config.head_hidden_size == 32;
  };
  // Whole shapes are compared, so a mix such as width 768 with 24 layers is refused. The
  // constructor and forward rely on this: heads divide the width evenly and every output index
  // lies between 1 and the layer count, so no pyramid level stays undefined.
  if (!is(384, 12, 6, {3, 6, 9, 12}, {48, 96, 192, 384}, 64) &&
      !is(768, 12, 12, {3, 6, 9, 12}, {96, 192, 384, 768}, 128) &&
      !is(1024, 24, 16, {5, 12, 18, 24}, {256, 512, 1024, 1024}, 256)) {
    refuse_config("it describes none of the small, base and large models");
  }
  return config;
}

DepthAnythingV2 load_depth_anything(const std::filesystem::path& snapshot) {
  // The file is read under the same 1 MiB limit that the parser applies. The configuration comes
  // first because it decides the shapes the weights are loaded into.
  const auto config = depth_anything_config(core::read_file(snapshot / "config.json", core::Links::follow, 1u << 20));
  DepthAnythingV2 network(config);
  load_strict(*network, read_safetensors(snapshot / "model.safetensors"), "depth network");
  // Needed for the passes as well as for memory: autograd refuses operations that write into a
  // given output, such as mm_out in DinoLayer, when an input requires gradients.
  for (auto& parameter : network->parameters()) parameter.requires_grad_(false);
  network->eval();
  return network;
}

}  // namespace tessary::models
