/*
 * Declares the two Recraft nodes and carries out their requests. Each handler checks its inputs,
 * builds the request from the parameters, fetches the key, reports progress and posts once; both
 * then share one path that turns the answer into stored images or an error. Text-to-image sends a
 * JSON body, while image-to-image sends form fields with the picture attached. The count estimator
 * and the handlers clamp the image count alike, so the estimated number is the number requested.
 */
#include "nodes/direct_image_nodes.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/node_context.hpp"
#include "graph/provider_node.hpp"
#include "image_io/image_result.hpp"
#include "nodes/cloud_image_tools.hpp"
#include "nodes/handler_support.hpp"
#include "nodes/internal/direct_declarations.hpp"
#include "provider_frame/cloud_node_frame.hpp"
#include "provider_frame/paid_post.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "providers/param_values.hpp"
#include "providers/provider_transport.hpp"

namespace tessary::nodes {
namespace {

using graph::ParamKind;
using graph::ParamSchema;

// Must keep the same fallback and limits as `count` in both handlers: a stored value of 9 is
// counted as 6 here and requested as 6 there. The second argument has no influence.
std::int64_t recraft_images(const core::Mapping& params, std::int64_t) {
  return providers::clamp_whole(params, "num_images", 1, 1, 6);
}

// -- Recraft

constexpr double RECRAFT_TIMEOUT_SECONDS = 300.0;

// The trimmed prompt input; ValueError when there is none.
std::string required_prompt(const core::Mapping& inputs) {
  // A missing input, a null and text that is blank after trimming all end in the same error, so
  // neither handler gets as far as its paid request without a prompt. A value that is not text is
  // used in its text form.
  const core::Value* prompt = inputs.find("prompt");
  std::string text = prompt != nullptr && !prompt->is_null() ? core::strip_text(core::text_form(*prompt)) : "";
  if (text.empty()) throw ValueError("Connect a Prompt node with text.");
  return text;
}

// Passing the full 64-bit range leaves the limits without effect, while the value is still read by
// the same rules as the image count.
std::int64_t whole_param(const core::Mapping& params, std::string_view name, std::int64_t fallback) {
  return providers::clamp_whole(params, name, fallback, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max());
}

// The members after the count that both Recraft nodes send alike.
void add_recraft_seed_and_negative(core::Json& body, const core::Mapping& params, bool negative_allowed) {
  // A negative seed, the default -1 included, leaves the member out of the request. Zero is a real
  // seed and is sent.
  if (const std::int64_t seed = whole_param(params, "seed", -1); seed >= 0) body["random_seed"] = seed;
  const std::string negative = core::strip_text(providers::text_param(params, "negative_prompt", ""));
  if (negative_allowed && !negative.empty()) body["negative_prompt"] = negative;
}

// The answer's stored images, then the final progress.
core::Value recraft_results(const graph::NodeContext& context, const net::HttpClient& http,
                            const net::HttpResponse& response, std::string_view operation, std::string_view prefix) {
  // `recraft_error` does not return, so the code below handles only statuses under 400.
  if (response.status >= 400) recraft_error(response, operation);
  // Starts as null and stays null when the body is not an object or has no `data`, so those
  // answers and unreadable JSON reach `persist_provider_items` in the same form.
  core::Json items;
  try {
    const core::Json body = core::parse_json(response.body);
    if (body.is_object() && body.contains("data")) items = body["data"];
  } catch (const ValueError&) {
    items = nullptr;
  }
  core::List stored;
  for (const auto& image : provider_frame::persist_provider_items(context, http, items, "Recraft", prefix)) {
    stored.push_back(image.to_value());
  }
  context.emit_progress(1.0, "Recraft: complete");
  return core::Value(std::move(stored));
}

}  // namespace

// Builds the message in two parts: the operation and status are always there, and a detail is
// added only when the body yields one. An answer that is not JSON, such as an HTML error page,
// therefore still reports its status.
void recraft_error(const net::HttpResponse& response, std::string_view operation) {
  core::Json body = core::Json::object();
  try {
    body = core::parse_json(response.body);
  } catch (const ValueError&) {
    body = core::Json::object();
  }
  std::string detail;
  if (body.is_object()) {
    for (const char* name : {"detail", "message", "error"}) {
      const auto found = body.find(name);
      // Empty members are passed over so that a later name can supply the text: with an empty
      // `detail` and a `message` of "Bad size", the result is "Bad size".
      if (found == body.end() || !core::truth_value(*found)) continue;
      if (found->is_object()) {
        for (const char* inner : {"message", "detail"}) {
          const auto text = found->find(inner);
          if (text != found->end() && core::truth_value(*text)) {
            detail = core::text_form(*text);
            break;
          }
        }
      } else {
        detail = core::text_form(*found);
      }
      // The first non-empty member settles the search even when it gives no text. For a `detail`
      // object holding only a `code`, the `message` beside it is not consulted and the error ends
      // after the status.
      break;
    }
  }
  std::string message = fmt::format("Recraft {} failed (HTTP {})", operation, response.status);
  if (!detail.empty()) message += ": " + providers::bounded_provider_text(detail);
  throw RuntimeError(message);
}

core::Value recraft_text_to_image_handler(const net::HttpClient& http, graph::NodeContext& context,
                                          const core::Mapping& params, const core::Mapping& inputs) {
  const std::string prompt = required_prompt(inputs);
  const std::string model = providers::text_param(params, "model", "recraftv4_1");
  // Read a second time with an empty fallback and in lower case, for the comparison only.
  // "RecraftV3" counts as styled but is sent as spelled; a missing model is sent as recraftv4_1
  // and counts as unstyled.
  const std::string model_test = core::to_lower(providers::text_param(params, "model", ""));
  const bool styled = model_test == "recraftv2" || model_test == "recraftv3";
  const std::int64_t count = providers::clamp_whole(params, "num_images", 1, 1, 6);
  core::Json body = core::Json::object();
  body["prompt"] = prompt;
  body["model"] = model;
  body["n"] = count;
  // One member carries both forms of the choice, a ratio such as 1:1 or a pixel size such as
  // 1024x1024.
  body["size"] = providers::text_param(params, "size", "1:1");
  body["response_format"] = "url";
  // For models other than V2 and V3, a negative prompt the user filled in is dropped here, and
  // `style` is left out by the next line.
  add_recraft_seed_and_negative(body, params, styled);
  if (styled) body["style"] = providers::text_param(params, "style", "any");
  // The whole request, key included, is built before anything is reported
  // as submitted: a missing key must never look like a spend.
  const std::string key = provider_frame::checked_provider_key(context, "recraft_api_key", "Recraft");
  const net::SendOptions request{.key_headers = {{"Authorization", "Bearer " + key}},
                                 .content_type = "application/json",
                                 .body = core::to_compact_json(body),
                                 .timeout_seconds = RECRAFT_TIMEOUT_SECONDS};
  context.emit_progress(0.08, fmt::format("Recraft: generating {} image(s)", count));
  const net::HttpResponse response = provider_frame::provider_post(
      context, http, "Recraft", http.endpoints().origins.recraft + "/v1/images/generations", request,
      provider_frame::SubmissionReport::when_sent);
  return recraft_results(context, http, response, "text-to-image", "recraft");
}

// Uses a JSON object as a staging area so that the seed and negative prompt rules are shared with
// text-to-image, then flattens it into form fields. The input checks and the image preparation
// come before the key is fetched, so their errors are raised before any progress is shown.
core::Value recraft_image_to_image_handler(const net::HttpClient& http, graph::NodeContext& context,
                                           const core::Mapping& params, const core::Mapping& inputs) {
  const core::Value* source = inputs.find("image");
  if (source == nullptr || !image_io::is_image_result(*source)) throw ValueError("Connect an Image input.");
  const std::string prompt = required_prompt(inputs);
  const image_io::ImageResult image = image_io::ImageResult::from_value(*source);
  const providers::PreparedImage prepared = provider_frame::prepared_provider_image(context, image);
  const std::int64_t count = providers::clamp_whole(params, "num_images", 1, 1, 6);
  const core::Value* strength = providers::find_param(params, "strength");
  // Sent as a number: a whole one too is sent as a fraction (1 as 1.0).
  if (strength != nullptr && !strength->is_null() && !strength->is_number()) {
    throw ValueError("Parameter strength must be a number");
  }
  // Absent and null both mean 0.35, the declared default. The 0 to 1 range belongs to the
  // declaration; a number outside it is not clamped here.
  const double strength_value = strength == nullptr || strength->is_null() ? 0.35 : strength->as_number();
  core::Json body = core::Json::object();
  body["prompt"] = prompt;
  body["strength"] = strength_value;
  // Fixed rather than read from the parameters, whose only declared choice is the same model. This
  // is also why the negative prompt is allowed unconditionally below.
  body["model"] = "recraftv3";
  body["style"] = providers::text_param(params, "style", "realistic_image");
  body["n"] = count;
  body["response_format"] = "url";
  add_recraft_seed_and_negative(body, params, true);
  net::SendOptions request{.timeout_seconds = RECRAFT_TIMEOUT_SECONDS};
  // Form fields hold text, so each member is converted by its JSON type: a count of 2 becomes "2",
  // while a strength of 1, stored as a double above, becomes "1.0". Storing strength as an integer
  // would lose the point.
  for (const auto& [name, value] : body.items()) {
    // Numbers in their shortest form; a fraction always with its point.
    request.form_fields.push_back(
        {name, value.is_number_float() ? core::text_form(core::Value(value.get<double>())) : core::text_form(value)});
  }
  // The file name's extension has to agree with the content type sent beside it; any type other
  // than JPEG gets the PNG name.
  const bool jpeg = prepared.content_type() == "image/jpeg";
  request.form_files.push_back(
      {"image", jpeg ? "kiv-input.jpg" : "kiv-input.png", prepared.content_type(), prepared.content()});
  // Fetched after the form is complete but before the progress event and the post, so a missing
  // key stops the item while nothing has been sent.
  const std::string key = provider_frame::checked_provider_key(context, "recraft_api_key", "Recraft");
  request.key_headers = {{"Authorization", "Bearer " + key}};
  context.emit_progress(0.08, fmt::format("Recraft: editing {} image(s)", count));
  const net::HttpResponse response = provider_frame::provider_post(
      context, http, "Recraft", http.endpoints().origins.recraft + "/v1/images/imageToImage", request,
      provider_frame::SubmissionReport::when_sent);
  return recraft_results(context, http, response, "image-to-image", "recraft-edit");
}

// Style and negative prompt are offered for every model, and the handler decides which models
// receive them. The estimators are set here so that price and image count can be worked out from
// the parameters without running the handler.
graph::NodeDefinitionPtr recraft_text_to_image_definition(std::shared_ptr<const net::HttpClient> http) {
  return direct_header("recraft_text_to_image", "Text to Image, Recraft", graph::Behavior::EXPAND, "2",
                       "Generate raster images through Recraft's direct API, including current V4.1 models.")
      .inputs(prompt_only())
      .outputs(images_out())
      .params(std::vector<graph::ParamSchema>{
          Param::select("model", "Model", "recraftv4_1",
                        {"recraftv4_1", "recraftv4_1_pro", "recraftv4_1_utility", "recraftv4_1_utility_pro",
                         "recraftv4", "recraftv4_pro", "recraftv3", "recraftv2"}),
          Param::select("size", "Aspect Ratio / Size", "1:1",
                        {"1:1", "4:3", "3:4", "16:9", "9:16", "3:2", "2:3", "1024x1024", "1365x1024", "1024x1365",
                         "1536x1024", "1024x1536"})
              .help("Recraft accepts either an aspect ratio or an explicit supported pixel size."),
          Param::select("style", "Style", "any",
                        {"any", "realistic_image", "digital_illustration", "vector_illustration"})
              .help("Style presets apply to Recraft V2 and V3. V4 and V4.1 follow the prompt directly."),
          Param::integer("num_images", "Number of Images", 1).range(1, 6),
          Param::text("negative_prompt", "Negative Prompt", "")
              .help("Used by Recraft V2 and V3. Newer models ignore this control.")
              .multiline(),
          Param::integer("seed", "Seed", -1).min(-1)})
      .set(&NodeFields::paid_estimator, ProviderPrices::recraft_cost)
      .set(&NodeFields::count_estimator, recraft_images)
      .handler([http](graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
        // The handler holds its own share of the client, which keeps it alive as long as the
        // definition can be run. The pointer is dereferenced unchecked, so the builder must be
        // given a client.
        return recraft_text_to_image_handler(*http, context, params, inputs);
      })
      .build();
}

// Differs from the text-to-image node in taking images, offering a strength and having no size
// parameter. The declared strength default and the handler's 0.35 fallback must stay equal, or a
// graph without the value would run differently from what the control shows.
graph::NodeDefinitionPtr recraft_image_to_image_definition(std::shared_ptr<const net::HttpClient> http) {
  return direct_header("recraft_image_to_image", "Image to Image, Recraft", graph::Behavior::EXPAND, "2",
                       "Edit through Recraft V3 direct API. Output follows the input dimensions because this endpoint "
                       "exposes no aspect-ratio control.")
      .inputs(std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Image").map_many(),
                                             Port("prompt", PortType::TEXT, "Prompt").optional()})
      .outputs(images_out())
      .params(std::vector<graph::ParamSchema>{
          Param::select("model", "Model", "recraftv3", {"recraftv3"})
              .help("The public REST image-to-image endpoint currently supports Recraft V3 raster output."),
          Param::select("style", "Style", "realistic_image",
                        {"any", "realistic_image", "digital_illustration", "vector_illustration"}),
          Param::number("strength", "Strength", 0.35).range(0, 1).step(0.05).slider(),
          Param::integer("num_images", "Number of Images", 1).range(1, 6),
          Param::text("negative_prompt", "Negative Prompt", "").multiline(),
          Param::integer("seed", "Seed", -1).min(-1)})
      .set(&NodeFields::paid_estimator, ProviderPrices::recraft_cost)
      .set(&NodeFields::count_estimator, recraft_images)
      .handler([http](graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
        return recraft_image_to_image_handler(*http, context, params, inputs);
      })
      .build();
}

}  // namespace tessary::nodes
