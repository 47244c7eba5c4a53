#include "video/internal/generator_declaring.hpp"

#include <algorithm>

#include "video/internal/node_declaring.hpp"

namespace tessary::video::internal {
namespace {

using graph::ParamSchema;

std::vector<std::string> texts(auto first, auto last) { return std::vector<std::string>(first, last); }

// The fixed families, then each fal profile text-to-video model's family (its
// id before the first "-"), each once.
std::vector<std::string> video_families(const VideoPrices& prices) {
  std::vector<std::string> out{"seedance", "kling", "sora", "veo", "minimax"};
  for (const auto& model : prices.profile_video_models()) {
    const std::string family = model.substr(0, model.find('-'));
    if (std::find(out.begin(), out.end(), family) == out.end()) out.push_back(family);
  }
  return out;
}

std::vector<graph::ParamSchema> shared_video_params() {
  return {Param::boolean("generate_audio", "Generate Audio", true)
              .help("Availability and cost depend on the selected model."),
          Param::text("negative_prompt", "Negative Prompt", "").multiline(),
          Param::number("guidance", "Prompt Guidance", 0.5).range(0, 1).step(0.05).slider(),
          Param::select("shot_type", "Shot Planning", "customize", {"customize", "intelligent"}),
          Param::boolean("watermark", "Watermark", false)};
}

std::vector<graph::ParamSchema> fal_only_video_params() {
  return {Param::select("prompt_expansion_mode", "Prompt Expansion", "disabled",
                        {"disabled", "fast", "balanced", "quality"}),
          Param::text("target_audio_url", "Target Audio URL", ""),
          Param::json("reference_video_urls", "Reference Video URLs", core::List()).advanced(),
          Param::json("reference_audio_urls", "Reference Audio URLs", core::List()).advanced(),
          Param::json("reference_conditions", "Ordered Reference Conditions", core::List()).advanced(),
          Param::text("start_frame_url", "Start Frame URL", "").advanced(),
          Param::text("end_frame_url", "End Frame URL", "").advanced(),
          Param::text("middle_image_url", "Middle Frame URL", "").advanced(),
          Param::number("middle_frame_time", "Middle Frame Time", 2).range(0, 15).advanced(),
          Param::boolean("enable_safety_checker", "Safety Checker", true),
          Param::boolean("sync_mode", "Return Inline", false),
          Param::integer("seed", "Seed", -1).min(-1),
          Param::boolean("detect_and_block_ip", "Block Known IP", false)
              .help("Sora can reject prompts and images containing recognized intellectual property references.")};
}

// The inputs of a generation: the start and end images of an image mode (and
// references through FAL), then the prompt.
std::vector<graph::PortSchema> video_generation_inputs(VideoMode mode, bool fal) {
  std::vector<graph::PortSchema> inputs;
  if (mode == VideoMode::IMAGE) {
    inputs = {Port("image", PortType::IMAGE, "Start Image").single(),
              Port("end_image", PortType::IMAGE, "End Image").optional().single()};
    if (fal)
      inputs.push_back(Port("references", PortType::REFERENCES, "References").optional().accepts_many().collect_many());
  }
  inputs.push_back(Port("prompt", PortType::TEXT, "Prompt").optional().single());
  return inputs;
}

}  // namespace

std::vector<ParamSchema> video_generation_params(const VideoPrices& prices, VideoRoute route) {
  const bool fal = route == VideoRoute::FAL;
  std::vector<ParamSchema> params;
  if (fal) {
    params.push_back(Param::select("provider", "Provider", "seedance", video_families(prices))
                         .help("Choose the video model family first. Model stays scoped to this "
                               "provider."));
  }
  params.push_back(Param::select("model", "Model", fal ? "seedance-2.5" : "seedance-2",
                                 fal ? prices.fal_video_models() : prices.direct_seedance_models()));
  params.push_back(Param::select(
      "resolution", "Resolution", "720p",
      fal ? std::vector<std::string>{"auto", "480p", "720p", "480P", "768P", "1080P", "2K", "4K", "1080p", "true_1080p"}
          : std::vector<std::string>{"480p", "720p", "1080p"}));
  params.push_back(fal ? Param::number("duration", "Duration (seconds)", 4).range(0.92, 30).step(0.01).slider()
                       : Param::integer("duration", "Duration (seconds)", 4).range(3, 30).step(1).slider());
  params.push_back(
      Param::select("aspect_ratio", "Aspect Ratio", "auto", texts(VIDEO_ASPECTS.begin(), VIDEO_ASPECTS.end())));
  append(params, shared_video_params());
  if (fal) append(params, fal_only_video_params());
  if (fal) {
    params = prices.models().fal_profiles->catalogue_params(params,
                                                            {"text_to_video", "image_to_video", "keyframes_to_video"});
  }
  return params;
}

graph::NodeBuilder video_generator(const VideoPrices& prices, std::string type_id, std::string label, VideoMode mode,
                                   VideoRoute route) {
  const bool fal = route == VideoRoute::FAL;
  NodeBuilder declaration =
      provider_node({.type_id = std::move(type_id),
                     .label = std::move(label),
                     .category = "Video Generation",
                     .version = fal ? "4" : "3",
                     .help_text = fal ? "Generate through FAL with Seedance, Kling, Veo or MiniMax."
                                      : "Generate directly through BytePlus ModelArk Seedance."});
  declaration.slow()
      .manual_only()
      .inputs(video_generation_inputs(mode, fal))
      .output(Port("video", PortType::VIDEO, "Generated Video"))
      .params(video_generation_params(prices, route));
  return declaration;
}

NodeBuilder provider_tool(const char* type_id, const char* label, const char* category, const char* help) {
  NodeBuilder declaration =
      provider_node({.type_id = type_id, .label = label, .category = category, .help_text = help});
  declaration.slow().manual_only();
  return declaration;
}

}  // namespace tessary::video::internal
