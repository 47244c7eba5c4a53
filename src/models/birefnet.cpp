#include "models/internal/birefnet.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <c10/core/InferenceMode.h>
#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text_rules.hpp"

namespace tessary::models::birefnet {

namespace {

constexpr std::string_view SWIN_TINY = "swin_v1_t";
constexpr std::string_view SWIN_LARGE = "swin_v1_l";
constexpr std::string_view PRETRAINED_REFUSAL = "Kiv BiRefNet does not load separate executable backbone weights";

std::array<std::int64_t, 4> doubled(std::array<std::int64_t, 4> channels) {
  for (auto& c : channels) c *= 2;
  return channels;
}

void check_supported(const BiRefNetConfig& record, const Config& config) {
  if (record.bb_pretrained) throw RuntimeError(std::string(PRETRAINED_REFUSAL));
  if (config.bb != SWIN_TINY && config.bb != SWIN_LARGE) {
    throw RuntimeError(fmt::format("Unsupported Kiv BiRefNet backbone: {}", config.bb));
  }
  if (config.squeeze_block != "BasicDecBlk_x1") throw RuntimeError("Unsupported Kiv BiRefNet squeeze block");
  if (config.dec_blk != "BasicDecBlk" || config.lat_blk != "BasicLatBlk") {
    throw RuntimeError("Unsupported Kiv BiRefNet decoder configuration");
  }
  if (!config.refine.empty()) throw RuntimeError("Kiv BiRefNet does not enable executable refiners");
}

void check_image(const at::Tensor& image) {
  if (!image.defined() || image.dim() != 4 || image.size(1) != 3 || image.size(0) < 1 ||
      image.scalar_type() != at::kFloat || !image.device().is_cpu()) {
    throw ValueError("BiRefNet takes a batch of RGB images (B, 3, H, W) as 32-bit floats.");
  }
  const std::int64_t height = image.size(2);
  const std::int64_t width = image.size(3);
  if (height < 32 || width < 32 || height % 32 != 0 || width % 32 != 0) {
    throw ValueError(fmt::format("BiRefNet needs image sides that are multiples of 32, not {} x {}.", width, height));
  }
}

}  // namespace

Config::Config(Architecture architecture)
    : bb(architecture == Architecture::fast ? SWIN_TINY : SWIN_LARGE),
      lateral_channels_in_collection(doubled(architecture == Architecture::fast
                                                 ? std::array<std::int64_t, 4>{768, 384, 192, 96}
                                                 : std::array<std::int64_t, 4>{1536, 768, 384, 192})) {
  const auto& c = lateral_channels_in_collection;
  cxt = {c[3], c[2], c[1]};
}

BiRefNet::BiRefNet(const BiRefNetConfig& record, Architecture architecture) : BiRefNet(record, Config(architecture)) {}

BiRefNet::BiRefNet(const BiRefNetConfig& record, const Config& config) : config_(config) {
  check_supported(record, config);
  bb_ = register_module("bb", build_backbone(config.bb, record.bb_pretrained));
  const std::int64_t c0 = config.lateral_channels_in_collection[0];
  const std::int64_t fused = c0 + config.cxt[0] + config.cxt[1] + config.cxt[2];
  squeeze_ = register_module("squeeze_module", std::make_shared<OrderedLayers>())
                 ->append(std::make_shared<BasicDecBlk>(fused, c0));
  decoder_ = register_module("decoder", std::make_shared<Decoder>(config.lateral_channels_in_collection));
  eval();
}

std::vector<at::Tensor> BiRefNet::forward(const at::Tensor& image) const {
  check_image(image);
  c10::InferenceMode inference;
  const std::int64_t height = image.size(2);
  const std::int64_t width = image.size(3);

  std::vector<at::Tensor> x = bb_->forward(image);
  const std::vector<at::Tensor> y = bb_->forward(resize_corner_aligned(image, height / 2, width / 2));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = at::cat({x[i], resize_like(y[i], x[i])}, 1);

  const at::Tensor fused =
      at::cat({resize_like(x[0], x[3]), resize_like(x[1], x[3]), resize_like(x[2], x[3]), x[3]}, 1);
  const at::Tensor squeezed = squeeze_->forward(fused);
  return decoder_->forward(image, x[0], x[1], x[2], squeezed);
}

Architecture architecture_from_variant(std::string_view variant) {
  return core::ascii_lower(core::strip_text(variant)) == "fast" ? Architecture::fast : Architecture::high;
}

std::shared_ptr<BiRefNet> build_birefnet(std::string_view variant, const BiRefNetConfig& config) {
  return std::make_shared<BiRefNet>(config, architecture_from_variant(variant));
}

std::shared_ptr<SwinTransformer> build_backbone(std::string_view name, bool pretrained) {
  if (pretrained) throw RuntimeError(std::string(PRETRAINED_REFUSAL));
  if (name == SWIN_TINY) return swin_v1_t();
  if (name == SWIN_LARGE) return swin_v1_l();
  throw RuntimeError(fmt::format("Unsupported Kiv BiRefNet backbone: {}", name));
}

void set_deformable_sampling(torch::nn::Module& network, DeformableSampling sampling) {
  for (const auto& module : network.modules(/*include_self=*/false)) {
    if (auto deformable = std::dynamic_pointer_cast<DeformableConv2d>(module)) deformable->set_sampling(sampling);
  }
}

}  // namespace tessary::models::birefnet
