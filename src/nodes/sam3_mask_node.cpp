#include "nodes/sam3_mask_node.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "core/parallel_items.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/delivery_finishing.hpp"
#include "imaging/subject_guidance.hpp"
#include "nodes/handler_support.hpp"
#include "nodes/mask_nodes.hpp"
#include "provider_frame/cloud_node_frame.hpp"
#include "provider_frame/fal_subscription.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "providers/fal_image_transfer.hpp"
#include "providers/fal_model_table.hpp"
#include "providers/fal_provider.hpp"
#include "providers/param_values.hpp"

namespace tessary::nodes {
namespace {

// How many masks are finished at once.
constexpr std::size_t MASK_THREADS = 4;

cv::Mat resized_to(const cv::Mat& pixels, int height, int width) {
  if (pixels.rows == height && pixels.cols == width) return pixels;
  cv::Mat out;
  cv::resize(pixels, out, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  return out;
}

// The explicit prompts of `name`: the mappings of its list, copied.
core::Json explicit_prompts(const core::Mapping& params, std::string_view name) {
  const core::Value* value = providers::find_param(params, name);
  core::Json out = core::Json::array();
  if (value == nullptr || value->is_null()) return out;
  const core::List* list = value->get_if<core::List>();
  const core::Tuple* tuple = value->get_if<core::Tuple>();
  if (list == nullptr && tuple == nullptr) throw ValueError("SAM 3 point and box prompts must be JSON arrays.");
  for (const core::Value& item : list != nullptr ? *list : tuple->items) {
    if (item.kind() == core::Value::Kind::Mapping || item.kind() == core::Value::Kind::FrozenDict) {
      out.push_back(core::json_ready(item));
    }
  }
  return out;
}

int whole_int(const core::Mapping& params, std::string_view name, int fallback) {
  return static_cast<int>(std::clamp<std::int64_t>(tessary::nodes::integer_param(params, name, fallback),
                                                   std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The text of the `prompt` port when it says anything, else the parameter.
std::string prompt_of(const core::Mapping& params, const core::Mapping& inputs) {
  const core::Value* port = inputs.find("prompt");
  std::string text = port == nullptr || port->is_null() ? std::string() : core::text_form(*port);
  if (text.empty()) text = providers::text_param(params, "prompt", "");
  return core::strip_text(text);
}

}  // namespace

cv::Mat fal_sam3_mask_plane(const cv::Mat& mask, int height, int width) {
  return resized_to(imaging::mask_plane_u8(mask), height, width);
}

Sam3Prompts fal_sam3_prompts(const core::Mapping& params, std::string prompt, const cv::Mat& guidance) {
  Sam3Prompts prompts{.prompt = std::move(prompt)};
  // Both lists are checked before either is used.
  prompts.points = explicit_prompts(params, "point_prompts");
  prompts.boxes = explicit_prompts(params, "box_prompts");
  if (!guidance.empty()) {
    const std::string mode = providers::text_param(params, "paint_mode", "box_and_points");
    if (mode == "box" || mode == "box_and_points") {
      const imaging::PixelBounds bounds =
          imaging::guidance_bounds(guidance, number_param(params, "context_padding", 0.08), 0);
      prompts.boxes.push_back(core::Json{{"x_min", bounds.x0},
                                         {"y_min", bounds.y0},
                                         {"x_max", std::max(bounds.x0, bounds.x1 - 1)},
                                         {"y_max", std::max(bounds.y0, bounds.y1 - 1)},
                                         {"object_id", 0}});
    }
    if (mode == "points" || mode == "box_and_points") {
      for (const auto& point : imaging::guidance_points(guidance, whole_int(params, "point_count", 4))) {
        prompts.points.push_back(
            core::Json{{"x", point.x}, {"y", point.y}, {"label", point.label}, {"object_id", point.object_id}});
      }
    }
  }
  if (prompts.prompt.empty() && prompts.points.empty() && prompts.boxes.empty()) {
    throw ValueError("Connect a prompt, paint roughly over an object, or provide SAM 3 point or box prompts.");
  }
  return prompts;
}

core::Json fal_sam3_arguments(const core::Mapping& params, const Sam3Prompts& prompts, const std::string& image_url) {
  core::Json arguments = core::Json::object();
  arguments["image_url"] = image_url;
  arguments["apply_mask"] = providers::flag_param(params, "apply_mask", false);
  arguments["sync_mode"] = providers::flag_param(params, "sync_mode", false);
  arguments["output_format"] = providers::text_param(params, "output_format", "png");
  arguments["return_multiple_masks"] = providers::flag_param(params, "return_multiple_masks", false);
  arguments["max_masks"] = integer_param(params, "max_masks", 3);
  arguments["include_scores"] = providers::flag_param(params, "include_scores", true);
  arguments["include_boxes"] = providers::flag_param(params, "include_boxes", true);
  if (!prompts.prompt.empty()) arguments["prompt"] = prompts.prompt;
  if (!prompts.points.empty()) arguments["point_prompts"] = prompts.points;
  if (!prompts.boxes.empty()) arguments["box_prompts"] = prompts.boxes;
  return arguments;
}

core::Value fal_sam3_finish(const net::HttpClient& http, const graph::NodeContext& context,
                            const image_io::ImageResult& source, const cv::Mat& source_alpha,
                            const core::Mapping& params, const core::Json& response) {
  // fal has accepted and may have charged the request: a cancel no longer
  // stops it, the masks are still stored.
  const std::vector<cv::Mat> masks = providers::fal_download_masks(http, response);

  if (response.is_object()) {
    core::Json metadata = core::Json::object();
    for (const char* name : {"scores", "boxes"}) {
      const auto found = response.find(name);
      if (found != response.end() && !found->is_null()) metadata[name] = *found;
    }
    const bool worth_logging =
        std::any_of(metadata.begin(), metadata.end(), [](const core::Json& value) { return core::truth_value(value); });
    if (worth_logging) context.log("FAL SAM 3 metadata: " + core::to_compact_json(metadata));
  }

  const bool apply_mask = providers::flag_param(params, "apply_mask", false);
  const std::string output_format = providers::text_param(params, "output_format", "png");
  const double feather = number_param(params, "feather", 0.0);
  const PersistMaskOptions persist{.output = providers::flag_param(params, "convert_to_transparency", false)
                                                 ? MaskOutput::transparent
                                                 : MaskOutput::grey,
                                   .invert_transparency = providers::flag_param(params, "invert_transparency", false)};
  const int height = source_alpha.rows;
  const int width = source_alpha.cols;
  core::List results;
  if (apply_mask) {
    // The cutouts log as they are stored, so they are stored in turn.
    for (std::size_t i = 0; i < masks.size(); ++i) {
      const cv::Mat colour = resized_to(imaging::colour_u8(masks[i]), height, width);
      results.push_back(provider_frame::cloud_result(context, source, source_alpha, colour,
                                                     fmt::format("fal-sam3-cutout-{}", i + 1), output_format)
                            .to_value());
    }
    return core::Value(std::move(results));
  }
  // Each mask is finished and stored on its own: hashing the full-size
  // record is most of the work, and the masks share nothing but the store.
  std::vector<image_io::ImageResult> stored(masks.size());
  core::run_items(masks.size(), MASK_THREADS, [&](std::size_t i) {
    cv::Mat plane = fal_sam3_mask_plane(masks[i], height, width);
    if (feather > 0) cv::GaussianBlur(plane, plane, cv::Size(0, 0), feather);
    const std::string name =
        fmt::format("fal_sam3_mask_{}_{}", i + 1, source.name.empty() ? std::string("image") : source.name);
    stored[i] = persist_mask(context, source, plane, name, persist);
  });
  for (const image_io::ImageResult& image : stored) results.push_back(image.to_value());
  return core::Value(std::move(results));
}

core::Value fal_sam3_mask_handler(const net::HttpClient& http, graph::NodeContext& context, const core::Mapping& params,
                                  const core::Mapping& inputs) {
  const core::Value* input = inputs.find("image");
  if (input == nullptr || !image_io::is_image_result(*input)) throw ValueError("Connect an Image input.");
  const image_io::ImageResult source = image_io::ImageResult::from_value(*input);
  image_io::BgrAlpha split = image_io::split_bgr_alpha_u8(context.services().image_store.load(source));
  const cv::Mat guidance = subject_guidance(params, split.bgr.size());
  const Sam3Prompts prompts = fal_sam3_prompts(params, prompt_of(params, inputs), guidance);

  const providers::FalClient client(http, provider_frame::provider_key(context));
  const std::vector<bool> lossless = provider_frame::provider_lossless_inputs(context, inputs);
  const std::string image_url = providers::fal_upload_image(
      client, split.bgr, "sam3-source", context.services().work_dir, !lossless.empty() && lossless[0]);
  const core::Json arguments = fal_sam3_arguments(params, prompts, image_url);

  context.emit_progress(0.1, "FAL SAM 3: segmenting");
  const core::Json response = provider_frame::fal_subscribe_paid(
      context, client, providers::fal_tool_route(providers::FAL_SAM3_IMAGE), arguments);
  core::Value results = fal_sam3_finish(http, context, source, split.alpha, params, response);
  context.emit_progress(1.0, "FAL SAM 3: complete");
  return results;
}

}  // namespace tessary::nodes
