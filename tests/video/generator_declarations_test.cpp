// The provider video generators, the fal video tools and the 3D nodes: ports,
// parameter lists of both routes, flags, estimators and the handlers' first
// refusals.
#include "video/fal_3d_node.hpp"
#include "video/fal_video_nodes.hpp"
#include "video/model3d_nodes.hpp"
#include "video/seedance_node.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "executor/node_context.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_locations.hpp"

namespace tessary::video {
namespace {

using core::Value;
using test::params_of;

VideoPricesPtr generation_prices() {
  static const auto instance = std::make_shared<const VideoPrices>(
      test::packaged_provider_models(),
      std::make_shared<const providers::MiniMaxContract>(
          storage::read_contract_file(std::filesystem::path(tessary::test::source_root()) / "web" /
                                      "minimax_contracts.json")
              .parse()));
  return instance;
}

std::vector<std::string> names(const std::vector<graph::PortSchema>& ports) {
  std::vector<std::string> out;
  for (const auto& port : ports) out.push_back(port.name());
  return out;
}

std::string failure(const graph::NodeDefinition& node, const char* params) {
  executor::NodeContext context({.item = executor::EventItem{.node_id = "node-1", .index = 0, .count = 1}});
  try {
    node.handler()(context, node.resolve_params(params_of(params)), core::Mapping{});
    return "ran";
  } catch (const Error& error) {
    return std::string(error.kind()) + ": " + error.what();
  }
}

TEST(VideoGenerationNodes, PerProviderGenerators) {
  const auto fal_image = fal_video_generator_definition(generation_prices(), "video_fal_image_to_video",
                                                        "Image to Video, FAL", VideoMode::IMAGE);
  const auto direct_image = seedance_generator_definition(generation_prices(), "video_byteplus_image_to_video",
                                                            "Image to Video, Seedance", VideoMode::IMAGE);
  const auto fal_text = fal_video_generator_definition(generation_prices(), "video_fal_text_to_video",
                                                       "Text to Video, FAL", VideoMode::TEXT);
  EXPECT_EQ(names(fal_image->inputs()), (std::vector<std::string>{"image", "end_image", "references", "prompt"}));
  EXPECT_EQ(names(direct_image->inputs()), (std::vector<std::string>{"image", "end_image", "prompt"}));
  EXPECT_EQ(names(fal_text->inputs()), (std::vector<std::string>{"prompt"}));
  EXPECT_FALSE(fal_image->inputs()[0].many());
  EXPECT_TRUE(fal_image->outputs()[0].many());
  for (const auto* node : {&*fal_image, &*direct_image, &*fal_text}) {
    EXPECT_TRUE(node->slow());
    EXPECT_TRUE(node->manual_only());
    EXPECT_TRUE(node->generative());
    EXPECT_FALSE(node->fields().reactive);
    EXPECT_EQ(node->category(), "Video Generation");
  }
  EXPECT_EQ(fal_image->version(), "4");
  EXPECT_EQ(direct_image->version(), "3");
  // The direct list has no provider select and no fal-only rows.
  EXPECT_EQ(direct_image->find_param("provider"), nullptr);
  EXPECT_EQ(direct_image->find_param("seed"), nullptr);
  EXPECT_EQ(direct_image->find_param("duration")->kind(), graph::ParamKind::INTEGER);
  EXPECT_EQ(*direct_image->find_param("model")->default_value(), Value("seedance-2"));
  EXPECT_EQ(fal_image->params()[0].name(), "provider");
  EXPECT_EQ(fal_image->find_param("provider")->choices(),
            (core::List{Value("seedance"), Value("kling"), Value("sora"), Value("veo"), Value("minimax")}));
  EXPECT_EQ(fal_image->find_param("duration")->kind(), graph::ParamKind::NUMBER);
  EXPECT_EQ(*fal_image->find_param("model")->default_value(), Value("seedance-2.5"));
  // Resolution texts are kept exactly, each once.
  EXPECT_EQ(fal_image->find_param("resolution")->choices().size(), 10u);
  // Prices by route; the handler stops before anything is submitted.
  EXPECT_EQ(fal_image->estimate_cost(fal_image->resolve_params(params_of(R"({"model": "veo-3.1"})"))).to_string(),
            core::Decimal::parse("1.6").to_string());
  EXPECT_EQ(direct_image->estimate_cost(direct_image->resolve_params(params_of("{}"))).to_string(),
            core::Decimal::parse("0.268884").to_string());
  EXPECT_EQ(failure(*fal_image, "{}"), "ValueError: Video generation requires a prompt");
  EXPECT_EQ(failure(*direct_image, "{}"), "ValueError: Image to Video requires a start image");
}

TEST(VideoGenerationNodes, ToolsAndThreeD) {
  const auto upscale = fal_upscale_definition();
  const auto interpolation = fal_frame_interpolation_definition();
  const auto generate = generate_3d_definition();
  const auto viewer = model3d_viewer_definition();
  EXPECT_TRUE(upscale->find_param("output_megapixels")->required());
  EXPECT_THROW(upscale->resolve_params(core::Mapping{}), Error);
  EXPECT_EQ(upscale->estimate_cost(upscale->resolve_params(params_of(R"({"output_megapixels": 12.5})"))).to_string(),
            core::Decimal::parse("0.01").to_string());
  EXPECT_EQ(*interpolation->find_param("fps")->visible_when(), "use_calculated_fps");
  EXPECT_TRUE(generate->manual_only());
  EXPECT_TRUE(generate->slow());
  EXPECT_EQ(names(generate->outputs()), (std::vector<std::string>{"model", "image"}));
  EXPECT_FALSE(generate->outputs()[1].required());
  EXPECT_EQ(*generate->find_param("viewer_auto_rotate")->default_value(), Value(true));
  EXPECT_EQ(*viewer->find_param("viewer_auto_rotate")->default_value(), Value(false));
  EXPECT_TRUE(viewer->fields().reactive);
  EXPECT_FALSE(viewer->is_paid());
  EXPECT_FALSE(viewer->generative());
  // Generate 3D runs its handler: its refusals come before anything else.
  EXPECT_EQ(failure(*generate, "{}"), "ValueError: Rodin requires an Image or Prompt input");
  EXPECT_EQ(failure(*upscale, R"({"output_megapixels": 1})"), "TypeError: FAL Video Upscale requires a video");
  EXPECT_EQ(failure(*interpolation, R"({"compute_seconds": 1})"),
            "TypeError: FAL Frame Interpolation requires a video");
  // The 3D price at both ends of the face count.
  for (const char* faces : {R"({"model": "hunyuan3d-v3.1-pro", "face_count": 40000})",
                            R"({"model": "hunyuan3d-v3.1-pro", "face_count": 1500000})"}) {
    EXPECT_EQ(generate->estimate_cost(generate->resolve_params(params_of(faces))).to_string(),
              core::Decimal::parse("0.675").to_string());
  }
  EXPECT_THROW(generate->resolve_params(params_of(R"({"face_count": 1500001})")), Error);
}

}  // namespace
}  // namespace tessary::video
