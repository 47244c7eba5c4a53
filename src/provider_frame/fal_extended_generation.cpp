#include "provider_frame/fal_extended_generation.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "core/value_json.hpp"
#include "executor/node_context.hpp"
#include "executor/run_services.hpp"
#include "imaging/delivery_finishing.hpp"
#include "image_io/image_store.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "providers/fal_extended_models.hpp"
#include "providers/fal_image_transfer.hpp"
#include "providers/fal_profiles.hpp"
#include "providers/fal_provider.hpp"
#include "providers/fal_request.hpp"
#include "providers/provider_transport.hpp"
#include "provider_frame/cloud_node_frame.hpp"
#include "provider_frame/fal_subscription.hpp"
#include "provider_frame/paid_post.hpp"

namespace tessary::provider_frame {

using namespace providers;
namespace fal_extended_generation {

using core::Json;

constexpr std::string_view PLACEHOLDER_URL = "https://placeholder.invalid/extended-input.png";

bool has_text(const core::Mapping& params, std::string_view name) {
  const core::Value* value = params.find(name);
  return value != nullptr && value->is_text() && !value->as_text().empty();
}


}  // namespace fal_extended_generation

namespace feg = fal_extended_generation;

std::vector<image_io::ImageResult> run_fal_extended_generation(const graph::NodeContext& context,
                                                            const net::HttpClient& http, const ProviderModels& models,
                                                            const FalExtendedRun& run, const WaitPolicy& limits) {
  const core::Value* model_value = run.params.find("model");
  if (model_value == nullptr || !model_value->is_text()) throw KeyError("model");
  const std::string model = model_value->as_text();
  const FalExtendedModels& extended = *models.fal_extended;
  // A video or PDF address counts as an input for this model, so a run with no connected image
  // still takes the image-to-image task. For other models the two parameters do not affect the
  // task.
  const bool from_document =
      model == "nano-banana-2.1" && (feg::has_text(run.params, "video_url") || feg::has_text(run.params, "pdf_url"));
  const FalTask task = !run.images.empty() || from_document ? FalTask::IMAGE_TO_IMAGE : FalTask::TEXT_TO_IMAGE;
  const std::string task_name = task == FalTask::IMAGE_TO_IMAGE ? "image_to_image" : "text_to_image";

  // Every contract check runs before anything leaves the machine.
  (void)extended.arguments(model, task, run.params, run.prompt,
                           std::vector<std::string>(run.images.size(), std::string(feg::PLACEHOLDER_URL)));

  // Copies the Mat headers, not the pixels. The alpha removal below puts a new Mat in the slot
  // instead of writing into the shared buffer, so the caller's images stay as they were.
  std::vector<cv::Mat> images = run.images;
  std::optional<std::int64_t> byte_limit;
  if (extended.is_profile_model(model)) {
    const FalProfiles& profiles = *models.fal_profiles;
    const Json* route = profiles.profile(model, task_name);
    if (route == nullptr) throw ValueError("Unsupported reviewed model route");
    const Json media = route->value("batch_one", Json::object()).value("media", Json::object());
    // A route without `allow_alpha` accepts alpha. When it is false, a four-channel image whose
    // alpha is full loses that channel, and one with real transparency is refused instead of being
    // flattened unnoticed.
    if (media.value("allow_alpha", true) == false) {
      for (cv::Mat& image : images) {
        if (image.channels() != 4) continue;
        if (alpha_below_full(image)) throw ValueError(std::string(REVIEWED_INPUT_REFUSAL));
        cv::Mat colour;
        cv::cvtColor(image, colour, cv::COLOR_BGRA2BGR);
        image = colour;
      }
    }
    // Built after the alpha step, so the rules are checked against the images as they will be
    // uploaded: a BGRA input converted above is described with `has_alpha` false.
    Json descriptors = Json::array();
    for (const cv::Mat& image : images) {
      descriptors.push_back(Json{{"width", image.cols},
                                 {"height", image.rows},
                                 {"content_type", "image/png"},
                                 {"has_alpha", image.channels() == 4}});
    }
    profiles.validate_media(*route, profiles.settings(model, task_name, run.params), descriptors, false);
    // Without an integer `maximum_bytes` the limit stays empty, and the uploads are passed no byte
    // limit.
    const auto maximum_bytes = media.find("maximum_bytes");
    if (maximum_bytes != media.end() && maximum_bytes->is_number_integer()) {
      byte_limit = maximum_bytes->get<std::int64_t>();
    }
  }

  context.check_cancelled();
  const FalClient client(http, provider_key(context), limits);
  std::vector<std::string> urls;
  // The index ties three things together: the address order, the upload name (`input-0`,
  // `input-1`) and the lossless flag looked up for that image.
  for (std::size_t i = 0; i < images.size(); ++i) {
    urls.push_back(fal_upload_image(client, images[i], fmt::format("input-{}", i), context.services().work_dir,
                                     provider_lossless_input(run.params, i), byte_limit));
  }
  const FalRequest request = extended.arguments(model, task, run.params, run.prompt, urls);

  const std::string label = extended.label(model);
  context.emit_progress(0.1, fmt::format("FAL {}: generating", label));
  const Json result = subscribe_paid(context, client, request.endpoint, request.arguments);
  context.check_cancelled();
  const std::vector<cv::Mat> returned =
      fal_download_images(http, result, true, {}, [&context] { context.check_cancelled(); });
  context.check_cancelled();

  // The format is read from the arguments that were sent, not from the node parameters, because
  // the contract may have settled on another value. With no text value there, jpeg is assumed.
  const auto format_member = request.arguments.find("output_format");
  const std::string format = format_member != request.arguments.end() && format_member->is_string()
                                 ? format_member->get<std::string>()
                                 : std::string("jpeg");
  std::vector<image_io::ImageResult> stored;
  for (std::size_t i = 0; i < returned.size(); ++i) {
    const std::string prefix = fmt::format("{}-{}", model, i + 1);
    if (run.source != nullptr) {
      stored.push_back(
          cloud_result(context, *run.source, run.source_alpha, imaging::reduce_to_u8(returned[i]), prefix, format));
      continue;
    }
    cv::Mat bgra = returned[i];
    // Measured before the conversion below, which gives a three-channel image an opaque alpha
    // plane. The conversion allocates a new buffer, so `returned[i]` keeps its pixels.
    const bool transparent = alpha_below_full(bgra);
    if (bgra.channels() == 3) cv::cvtColor(bgra, bgra, cv::COLOR_BGR2BGRA);
    // The file name uses `jpg` for jpeg while `provider_format` keeps the provider's word: the
    // first jpeg result is named `<model>-1.jpg`.
    stored.push_back(context.services().image_store.persist(
        bgra, {.space = "srgb",
               .icc = std::nullopt,
               .has_alpha = transparent,
               .name = fmt::format("{}.{}", prefix, format == "jpeg" ? "jpg" : format),
               .provider_format = format,
               .lossless = false}));
  }
  context.emit_progress(1.0, fmt::format("FAL {}: complete", label));
  return stored;
}

}  // namespace tessary::provider_frame
