#include "nodes/skin_node.hpp"

#include <opencv2/imgproc.hpp>

#include "core/text_rules.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/skin_texture.hpp"
#include "nodes/handler_support.hpp"
#include "nodes/internal/image_node_support.hpp"
#include "nodes/node_builder.hpp"
#include "nodes/restore_node.hpp"

namespace tessary::nodes {

namespace {

constexpr const char* UNREADABLE_MASK = "The painted skin mask could not be read, so the automatic skin mask was used.";

graph::PortSchema references_port() {
  return Port("reference", PortType::REFERENCES, "Reference").optional().accepts_many().collect_many();
}

}  // namespace

core::Value skin_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
  const executor::RunServices& services = context.services();
  const image_io::ImageResult image = required_image(inputs, "image");
  image_io::BgrAlpha split;
  {
    const image_io::PixelArray pixels = services.image_store.load(image);
    split = image_io::split_bgr_alpha_u8(pixels);
  }
  const double amount = number_param(params, "amount", 0.65);
  const double texture = number_param(params, "texture", 0.8);
  const double pore_scale = number_param(params, "pore_scale", 1.0);
  const double detail_boost = number_param(params, "detail_boost", 0.5);
  const double micro_contrast = number_param(params, "micro_contrast", 0.3);
  const core::Value* use_face_value = params.find("use_face");
  const bool use_face = use_face_value == nullptr || !use_face_value->is_bool() || use_face_value->as_bool();
  const int mask_grow = static_cast<int>(std::clamp<std::int64_t>(integer_param(params, "mask_grow", 0), -4096, 4096));
  const double mask_feather = static_cast<double>(integer_param(params, "mask_feather", 8));
  const imaging::SkinCoverage coverage = text_param(params, "coverage", "Whole skin") == "Whole skin"
                                             ? imaging::SkinCoverage::all
                                             : imaging::SkinCoverage::plastic;

  std::optional<cv::Mat> manual;
  LoadedMask paint = load_mask(text_param(params, "manual_mask_path", ""), split.bgr.size());
  if (paint.state == MaskRead::loaded) {
    manual = std::move(paint.plane);
  } else if (paint.state == MaskRead::unreadable) {
    emit_warning(context, UNREADABLE_MASK);
  }

  const core::Value* reference_value = inputs.find("reference");
  const std::vector<image_io::ImageResult> references = reference_value != nullptr
                                                            ? image_io::normalize_references(*reference_value)
                                                            : std::vector<image_io::ImageResult>{};
  cv::Mat result;
  if (!references.empty()) {
    cv::Mat reference;
    {
      const image_io::PixelArray pixels = services.image_store.load(references.front());
      reference = image_io::split_bgr_alpha_u8(pixels).bgr;
    }
    result = imaging::graft_texture(split.bgr, reference,
                                    {.amount = amount,
                                     .texture_strength = texture,
                                     .pore_scale = pore_scale,
                                     .micro_contrast = micro_contrast,
                                     .use_face = use_face,
                                     .manual_mask = manual,
                                     .coverage = coverage,
                                     .mask_grow = mask_grow,
                                     .mask_feather = mask_feather,
                                     .seed = 7})
                 .result;
  } else {
    result = imaging::skin_realism(split.bgr, {.amount = amount,
                                               .texture = texture,
                                               .pore_scale = pore_scale,
                                               .detail_boost = detail_boost,
                                               .micro_contrast = micro_contrast,
                                               .use_face = use_face,
                                               .manual_mask = manual})
                 .result;
  }
  context.check_cancelled();
  image_io::PixelArray out = image_io::combine_bgr_alpha(result, split.alpha);
  return services.image_store.persist(out, same_meaning(services.image_store, image, result_name("skin", image)))
      .to_value();
}

graph::NodeDefinitionPtr skin_definition() {
  auto integer = [](std::string_view name, std::string_view label, std::int64_t value, std::int64_t low,
                    std::int64_t high, std::string_view help) {
    return Param::integer(name, label, core::Value(value))
        .min(core::Value(low))
        .max(core::Value(high))
        .step(core::Value(std::int64_t{2}))
        .help(std::string(help));
  };
  return NodeBuilder("skin", "Skin Texture, Local", "Generate Edits")
      .help(
          "Local skin realism. With a Reference wired in it grafts real skin texture; otherwise it synthesizes pores.")
      .inputs({Port("image", PortType::IMAGE, "Image").map_many(), references_port(),
               Port("prompt", PortType::TEXT, "Prompt").optional()})
      .outputs({Port("image", PortType::IMAGE, "Image")})
      .params({
          Param::number("amount", "Amount", 0.65).range(0.0, 1.0).step(0.05).help("Overall strength of the skin pass."),
          Param::number("texture", "Texture", 0.8).range(0.0, 1.5).step(0.05).help("Pore / texture intensity."),
          Param::number("pore_scale", "Pore scale", 1.0)
              .range(0.2, 3.0)
              .step(0.1)
              .help("Size of the synthesized or grafted pores."),
          Param::number("detail_boost", "Detail boost", 0.5)
              .range(0.0, 2.0)
              .step(0.1)
              .help("Synthetic path only: sharpens existing high-frequency detail."),
          Param::number("micro_contrast", "Micro contrast", 0.3)
              .range(0.0, 1.0)
              .step(0.05)
              .help("Local contrast lift on the skin."),
          Param::boolean("use_face", "Use face region", true).help("Restrict the effect to a detected face region."),
          Param::select("coverage", "Coverage", "Whole skin", {"Plastic only", "Whole skin"})
              .help("Graft path only: where texture is applied."),
          integer("mask_grow", "Mask grow", 0, -40, 40, "Graft path only: grow the skin mask."),
          integer("mask_feather", "Mask feather", 8, 0, 60, "Graft path only: soften the skin mask edge."),
          Param::text("manual_mask_path", "Skin mask", "")
              .help("Painted skin mask path from the Generate Edits workspace."),
      })
      .handler(skin_handler)
      .build();
}

}  // namespace tessary::nodes
