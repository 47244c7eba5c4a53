/*
 * Edits a connected image, or generates images from a prompt, through OpenAI's image endpoints.
 * Both handlers settle the parameters, fetch the key and complete the request before anything is
 * posted, then download, store and announce each returned image and hand back the list. Editing is
 * split in two: openai_edit_form does the local checks and encoding, and openai_send_edit does the
 * network work, so one form serves several posts. Generation instead asks for all its images in a
 * single post. One model rules object, passed around as gpt, supplies the choices the definitions
 * offer and resolves the values the handlers send.
 */
#include "nodes/openai_image_nodes.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/pixel_convert.hpp"
#include "nodes/cloud_image_tools.hpp"
#include "nodes/direct_image_nodes.hpp"
#include "nodes/handler_support.hpp"
#include "nodes/internal/direct_declarations.hpp"
#include "provider_frame/cloud_node_frame.hpp"
#include "provider_frame/paid_post.hpp"
#include "providers/cloud_edit.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "providers/param_values.hpp"
#include "providers/provider_transport.hpp"

namespace tessary::nodes {
namespace {

constexpr double OPENAI_TIMEOUT_SECONDS = 300.0;
constexpr const char* OPENAI_POST_LABEL = "OpenAI gpt-image";
// Used at two points: the edit handler compares the recorded sizes before it loads the mask, and
// openai_edit_form compares the actual pixels for whoever calls it.
const std::string MASK_MISMATCH = "The connected mask must have the same dimensions as the source image.";

// The parameter, or `fallback` when it is absent or null.
core::Value param_or(const core::Mapping& params, std::string_view name, core::Value fallback) {
  const core::Value* found = providers::find_param(params, name);
  return found == nullptr || found->is_null() ? std::move(fallback) : *found;
}

// Lowercasing lets a saved "PNG" or "High" match the lowercase names used in requests and file
// names.
std::string lowered(const core::Mapping& params, std::string_view name, std::string_view fallback) {
  return core::to_lower(providers::text_param(params, name, fallback));
}

// Exact names, not a prefix test: gpt-image-1-mini is offered in the model list but must not
// match, so its requests carry no input_fidelity field.
bool takes_input_fidelity(std::string_view model) { return model == "gpt-image-1.5" || model == "gpt-image-1"; }

// For a model outside this set, openai_edit_form refuses a connected mask with an error instead of
// dropping it, since an edit without the mask could change the whole picture.
bool takes_mask(const providers::GptImage25& gpt, std::string_view model) {
  return model == "gpt-image-2" || gpt.is_model(model);
}

// The GPT Image 2.5 checks of size, quality and background.
void check_gpt25(const providers::GptImage25& gpt, const std::string& size, const std::string& quality,
                 const std::string& background, const std::string& output_format) {
  // The return values are dropped here; the calls are made for their checks. The background is
  // judged together with the output format because transparency depends on what the format can
  // hold.
  providers::GptImage25::size(core::Value(size));
  gpt.quality(core::Value(quality));
  gpt.background(core::Value(background), core::Value(output_format));
}

// prepare_one allows PNG and JPEG and nothing else, so whatever is not JPEG is named png. A
// further type in types_for needs a further case here.
std::string extension_of(const providers::PreparedImage& prepared) {
  return prepared.content_type() == "image/jpeg" ? "jpg" : "png";
}

// A lossless input leaves PNG as the one choice; otherwise the preparation may also pick JPEG.
std::vector<std::string> types_for(bool lossless) {
  if (lossless) return {"image/png"};
  return {"image/png", "image/jpeg"};
}

// An index past the end reads as false, so a flag list that is empty or shorter than the images is
// valid and means the rest may be sent lossy.
bool flag_at(const std::vector<bool>& flags, std::size_t index) { return index < flags.size() && flags[index]; }

// Prepares one image as a batch of its own, unlike the image and mask pair in openai_edit_form,
// which must go through one batch to stay the same size.
providers::PreparedImage prepare_one(const cv::Mat& pixels, bool lossless) {
  providers::PrepareOptions options;
  options.adaptive = true;
  options.allowed_types = types_for(lossless);
  return std::move(providers::prepare_provider_images({pixels}, options).front());
}

// The first `data` entry of an OpenAI answer, when it is a map.
const core::Json* first_entry(const core::Json& body) {
  // The order of the tests matters: find needs an object, and front needs an array that is not
  // empty.
  if (!body.is_object()) return nullptr;
  const auto data = body.find("data");
  if (data == body.end() || !data->is_array() || data->empty() || !data->front().is_object()) return nullptr;
  // The pointer leads into body, so the caller has to keep body alive for as long as it uses the
  // entry.
  return &data->front();
}

// Turns a body that is not JSON, such as a gateway's HTML error page, into a JSON null. Callers
// then reach their own status and content checks instead of failing on a parse error.
core::Json parsed_body_or_null(const std::string& text) {
  try {
    return core::parse_json(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Called right after each image is stored, so when a later image of the same run fails, the
// earlier ones have already been announced by their content hash.
void announce_openai_image(const graph::NodeContext& context, const image_io::ImageResult& image) {
  core::Mapping announced;
  announced.set("content_sha256", core::Value(image.content_sha256));
  context.emit("artifact", announced);
}

}  // namespace

// Takes the bytes of an encoded image, not raw pixels, and returns PNG bytes whose alpha is the
// inverse of the mask. OpenAI edits where the mask is transparent, while here white marks the area
// to edit: grey 255 becomes alpha 0, grey 0 becomes alpha 255, and a soft edge of 64 becomes 191.
std::string openai_mask_png(const std::string& encoded_grey) {
  const std::vector<unsigned char> bytes(encoded_grey.begin(), encoded_grey.end());
  cv::Mat grey;
  try {
    grey = image_io::imdecode(bytes, cv::IMREAD_GRAYSCALE);
  } catch (const cv::Exception&) {
    // A decoder that throws and one that returns an empty image end in the same error below.
    grey.release();
  }
  if (grey.empty() || grey.depth() != CV_8U) throw ValueError("The edit mask could not be encoded.");
  cv::Mat alpha;
  cv::subtract(cv::Scalar(255), grey, alpha);
  // The colour channels are plain white because the alpha carries the whole mask; with three equal
  // channels, the blue and red order makes no difference either.
  const cv::Mat white(grey.size(), CV_8UC1, cv::Scalar(255));
  cv::Mat rgba;
  cv::merge(std::vector<cv::Mat>{white, white, white, alpha}, rgba);
  std::vector<unsigned char> encoded;
  bool written = false;
  try {
    // Level 1 trades a larger file for faster encoding; PNG stays lossless at every level.
    written = image_io::imencode(".png", rgba, encoded, {cv::IMWRITE_PNG_COMPRESSION, 1});
  } catch (const cv::Exception&) {
    written = false;
  }
  if (!written) throw ValueError("The edit mask could not be encoded.");
  return {encoded.begin(), encoded.end()};
}

// Builds the whole multipart request without touching the network, and throws on a bad setting or
// mask. The request must already hold its key. In lossless_inputs, entry 0 belongs to the source
// image and entry i + 1 to reference i.
net::SendOptions openai_edit_form(const providers::GptImage25& gpt, const OpenAiEditRequest& request) {
  const bool gpt25 = gpt.is_model(request.model);
  // Runs before any encoding, so a refused setting costs no image work.
  if (gpt25) check_gpt25(gpt, request.size, request.quality, request.background, request.output_format);
  net::SendOptions form{.timeout_seconds = OPENAI_TIMEOUT_SECONDS};
  std::vector<providers::PreparedImage> references;
  // Optional because the two branches below fill it in different ways; past them it always holds
  // an image, since the other ways out are exceptions.
  std::optional<providers::PreparedImage> image;
  std::string mask_png;
  // An empty mask means that none is connected.
  if (!request.mask.empty()) {
    if (!takes_mask(gpt, request.model)) throw ValueError("This OpenAI model does not support a connected mask.");
    // Must come before the pair is prepared: a mask of another shape could not line up with the
    // image pixel for pixel after shrinking.
    if (request.mask.rows != request.image.rows || request.mask.cols != request.image.cols) {
      throw ValueError(MASK_MISMATCH);
    }
    // The image and its mask shrink together, and neither is ever lossy.
    providers::PrepareOptions options;
    options.aligned = true;
    options.adaptive = true;
    std::vector<providers::PreparedImage> pair =
        providers::prepare_provider_images({request.image, request.mask}, options);
    image.emplace(std::move(pair[0]));
    // The inversion works on the prepared mask, not the original, so the PNG has the dimensions
    // the mask was shrunk to along with the image.
    mask_png = openai_mask_png(pair[1].content());
  } else {
    image.emplace(prepare_one(request.image, flag_at(request.lossless_inputs, 0)));
  }
  for (std::size_t i = 0; i < request.references.size(); ++i) {
    references.push_back(prepare_one(request.references[i], flag_at(request.lossless_inputs, i + 1)));
  }
  // With references the source uses the repeated field name "image[]" as well; alone it is sent as
  // "image". The source is pushed first, ahead of the references, so the file order tells them
  // apart.
  const bool repeated = !references.empty();
  const std::string image_part = repeated ? "image[]" : "image";
  form.form_files.push_back({image_part, "kiv-input." + extension_of(*image), image->content_type(), image->content()});
  for (std::size_t i = 0; i < references.size(); ++i) {
    form.form_files.push_back({"image[]", fmt::format("kiv-reference-{}.{}", i + 1, extension_of(references[i])),
                               references[i].content_type(), references[i].content()});
  }
  // mask_png is still empty here just when no mask was connected, because openai_mask_png throws
  // when it cannot encode one.
  if (!mask_png.empty()) form.form_files.push_back({"mask", "kiv-mask.png", "image/png", std::move(mask_png)});
  form.form_fields = {{"model", request.model},
                      {"prompt", request.prompt},
                      {"size", request.size},
                      {"quality", request.quality},
                      {"output_format", request.output_format}};
  if (takes_input_fidelity(request.model)) form.form_fields.push_back({"input_fidelity", request.input_fidelity});
  // For other models the field is left out altogether, whatever the request's background says.
  if (gpt25) form.form_fields.push_back({"background", request.background});
  form.key_headers = {{"Authorization", "Bearer " + request.key}};
  return form;
}

// Posts a finished form once and returns the first image of the answer, even if the answer lists
// more. The result has four channels for a transparent background on a GPT Image 2.5 model and
// three in all other cases. The form is taken by const reference, so the caller can post it again.
cv::Mat openai_send_edit(const net::HttpClient& http, const graph::NodeContext& context, const net::SendOptions& form,
                         const std::string& model, const std::string& background, const providers::GptImage25& gpt) {
  const net::HttpResponse response = provider_frame::provider_post(
      context, http, OPENAI_POST_LABEL, providers::openai_api_base(http.endpoints().origins) + "/images/edits", form,
      provider_frame::SubmissionReport::when_sent);
  if (response.status >= 400) providers::provider_error(response, "OpenAI image edit");
  const core::Json body = parsed_body_or_null(response.body);
  const core::Json* entry = first_entry(body);
  if (entry == nullptr) throw RuntimeError("OpenAI returned no edited image.");
  const providers::DecodedProviderImage decoded =
      providers::download_generated_item(http, *entry, "OpenAI", [&context] { context.check_cancelled(); });
  image_io::BgrAlpha split = image_io::split_bgr_alpha_u8(decoded.pixels);
  // Alpha is kept only when transparency was asked for; otherwise any alpha in the decoded image
  // is discarded.
  if (gpt.is_model(model) && background == "transparent") {
    cv::Mat bgra;
    cv::merge(std::vector<cv::Mat>{split.bgr, split.alpha}, bgra);
    return bgra;
  }
  return split.bgr;
}

// Suits a single edit. A caller that wants several results from the same input should build the
// form once and repeat openai_send_edit, as skin_openai_handler does, or the images are encoded
// again for each post.
cv::Mat openai_edit_once(const net::HttpClient& http, const providers::GptImage25& gpt,
                         const graph::NodeContext& context, const OpenAiEditRequest& request) {
  return openai_send_edit(http, context, openai_edit_form(gpt, request), request.model, request.background, gpt);
}

core::Value openai_text_to_image_handler(const net::HttpClient& http, const providers::GptImage25& gpt,
                                         graph::NodeContext& context, const core::Mapping& params,
                                         const core::Mapping& inputs) {
  const core::Value* prompt_input = inputs.find("prompt");
  // The text is stripped before the test, so a prompt of nothing but spaces is refused like an
  // unconnected one.
  const std::string prompt =
      prompt_input != nullptr && !prompt_input->is_null() ? core::strip_text(core::text_form(*prompt_input)) : "";
  if (prompt.empty()) throw ValueError("Connect a Prompt node with text.");
  const std::string model = providers::text_param(params, "model", "gpt-image-2");
  const std::string size = gpt.direct_size(model, param_or(params, "size", core::Value("1024x1024")), "1024x1024");
  const std::int64_t count = gpt.direct_output_count(param_or(params, "num_images", core::Value(std::int64_t{1})));
  // The fallbacks here apply when a parameter is missing from the node; a node made from the
  // definition starts with quality "low" instead.
  const std::string quality = lowered(params, "quality", "medium");
  const std::string output_format = lowered(params, "output_format", "jpeg");
  const bool gpt25 = gpt.is_model(model);
  std::string background;
  // For other models background stays empty, and the same condition further down keeps it out of
  // the body.
  if (gpt25) {
    providers::GptImage25::size(core::Value(size));
    gpt.quality(core::Value(quality));
    background = gpt.background(param_or(params, "background", core::Value("auto")), core::Value(output_format));
  }
  core::Json body = core::Json::object();
  body["model"] = model;
  body["prompt"] = prompt;
  body["size"] = size;
  body["quality"] = gpt.direct_quality(model, core::Value(quality));
  // All images come from one post: a count of 3 sends n = 3 once, where the edit handler would
  // post three times.
  body["n"] = count;
  body["output_format"] = gpt.direct_output_format(core::Value(output_format));
  if (gpt25) body["background"] = background;
  // The whole request, key included, exists before the submission is
  // reported: a missing key must never look like a spend.
  const std::string key = provider_frame::checked_provider_key(context, "openai_api_key", "OpenAI");
  const net::SendOptions request{.key_headers = {{"Authorization", "Bearer " + key}},
                                 .content_type = "application/json",
                                 .body = core::to_compact_json(body),
                                 .timeout_seconds = OPENAI_TIMEOUT_SECONDS};
  context.emit_progress(0.05, fmt::format("OpenAI {}: generating {} image(s)", model, count));
  const net::HttpResponse response = provider_frame::provider_post(
      context, http, OPENAI_POST_LABEL, providers::openai_api_base(http.endpoints().origins) + "/images/generations",
      request, provider_frame::SubmissionReport::when_sent);
  // Parsed before the status is examined because a failed request explains itself in the same
  // body.
  const core::Json answer = parsed_body_or_null(response.body);
  if (response.status >= 400) {
    std::string message = fmt::format("OpenAI text-to-image failed (HTTP {})", response.status);
    // The answer is const, and indexing a const JSON object by a key it lacks is undefined
    // behaviour, so each level is tested before it is read. A 400 with the message "bad size"
    // gives "OpenAI text-to-image failed (HTTP 400): bad size"; a 502 with an HTML body keeps just
    // the first part.
    if (answer.is_object() && answer.contains("error") && answer["error"].is_object() &&
        answer["error"].contains("message") && !answer["error"]["message"].is_null()) {
      message += ": " + providers::bounded_provider_text(core::text_form(answer["error"]["message"]), key);
    }
    throw RuntimeError(message);
  }
  const core::Json* data = nullptr;
  if (answer.is_object()) {
    const auto found = answer.find("data");
    if (found != answer.end() && found->is_array() && !found->empty()) data = &*found;
  }
  if (data == nullptr) throw RuntimeError("OpenAI returned no generated images.");
  image_io::ImageStore& store = context.services().image_store;
  core::List stored;
  std::size_t counter = 0;
  for (const auto& entry : *data) {
    // Counted before the skip, so the names follow the position in the answer: if the second of
    // three entries is not an object, the stored names end in -1 and -3.
    ++counter;
    if (!entry.is_object()) continue;
    const providers::DecodedProviderImage decoded =
        providers::download_generated_item(http, entry, "OpenAI", [&context] { context.check_cancelled(); });
    // The format found while decoding is recorded when there is one; the requested format is the
    // fallback.
    image_io::ImageResult image =
        store.persist(decoded.pixels, {.space = "srgb",
                                       .icc = std::nullopt,
                                       .has_alpha = decoded.has_alpha,
                                       .name = fmt::format("{}-{}.{}", model, counter, output_format),
                                       .provider_format = decoded.format ? decoded.format : output_format,
                                       .lossless = false});
    announce_openai_image(context, image);
    stored.push_back(image.to_value());
  }
  // Reached when the answer had entries but none of them was an object, unlike the empty or absent
  // list refused above.
  if (stored.empty()) throw RuntimeError("OpenAI returned no usable generated images.");
  context.emit_progress(1.0, fmt::format("OpenAI {}: complete", model));
  return core::Value(std::move(stored));
}

// Edits the source, with its references and optional mask, as many times as the image count asks.
// Loading, checking and encoding happen once; the loop holds just the post and the handling of its
// result.
core::Value skin_openai_handler(const net::HttpClient& http, const providers::GptImage25& gpt,
                                graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
  const core::Value* source = inputs.find("image");
  if (source == nullptr || !image_io::is_image_result(*source)) throw ValueError("Connect an Image input.");
  providers::CloudInputs loaded = provider_frame::cloud_inputs(context, inputs, &params);
  OpenAiEditRequest request;
  request.image = providers::provider_input_pixels(loaded.primary, loaded.bgr, loaded.alpha);
  request.references = loaded.references;
  request.prompt = providers::cloud_prompt(providers::tile_preserving_prompt(loaded.prompt, loaded.primary.name));
  // Without a mask request.mask stays empty, which openai_edit_form takes as an unmasked edit.
  if (const core::Value* mask = inputs.find("mask"); mask != nullptr && !mask->is_null()) {
    const image_io::ImageResult mask_image = image_io::ImageResult::from_value(*mask);
    if (mask_image.width != loaded.primary.width || mask_image.height != loaded.primary.height) {
      throw ValueError(MASK_MISMATCH);
    }
    image_io::BgrAlpha split = image_io::split_bgr_alpha_u8(context.services().image_store.load(mask_image));
    // An image with alpha is read by its alpha and its colours are ignored. One without alpha is
    // read by brightness, so white counts fully (255), black not at all, and pure red only as 76.
    if (mask_image.has_alpha) {
      request.mask = std::move(split.alpha);
    } else {
      cv::cvtColor(split.bgr, request.mask, cv::COLOR_BGR2GRAY);
    }
  }
  const std::int64_t count = gpt.direct_output_count(param_or(params, "num_images", core::Value(std::int64_t{1})));
  const std::string quality = lowered(params, "quality", "medium");
  const std::string output_format = lowered(params, "output_format", "jpeg");
  // Settled before background, size and quality, which are all resolved against the model.
  request.model = providers::text_param(params, "model", "gpt-image-2");
  // Other models ignore the node's background setting: it is neither checked nor sent.
  request.background = gpt.is_model(request.model) ? gpt.background(param_or(params, "background", core::Value("auto")),
                                                                    core::Value(output_format))
                                                   : "auto";
  request.size = gpt.direct_size(request.model, param_or(params, "size", core::Value("auto")), "auto");
  request.quality = gpt.direct_quality(request.model, core::Value(quality));
  request.output_format = gpt.direct_output_format(core::Value(output_format));
  request.input_fidelity = providers::text_param(params, "input_fidelity", "high");
  request.lossless_inputs = provider_frame::provider_lossless_inputs(context, inputs);
  const bool match_color = providers::flag_param(params, "match_color", false);
  // Every request is the same: it is checked, prepared and keyed once,
  // before the submission is reported, so bad input never looks like a
  // spend.
  request.key = provider_frame::checked_provider_key(context, "openai_api_key", "OpenAI");
  const net::SendOptions form = openai_edit_form(gpt, request);
  core::List stored;
  for (std::int64_t i = 1; i <= count; ++i) {
    // Progress counts finished images: with four, the steps are 0, 0.25, 0.5 and 0.75, and the 1.0
    // follows the loop. The loop body runs only for a count of at least 1, so the division is
    // never by zero.
    context.emit_progress(static_cast<double>(i - 1) / static_cast<double>(count),
                          fmt::format("OpenAI {}: editing image {}/{}", request.model, i, count));
    // Each pass is a separate submission, and its image is stored before the next one starts. If
    // the third post fails, the first two images remain stored and announced, but the exception
    // means the handler returns no list.
    const cv::Mat edited = openai_send_edit(http, context, form, request.model, request.background, gpt);
    const cv::Mat result = providers::cloud_provider_result(edited, loaded.bgr, match_color);
    image_io::ImageResult image = provider_frame::cloud_result(
        context, loaded.primary, loaded.alpha, result, fmt::format("openai-{}-{}", request.model, i), output_format);
    announce_openai_image(context, image);
    stored.push_back(image.to_value());
  }
  context.emit_progress(1.0, fmt::format("OpenAI {}: complete", request.model));
  return core::Value(std::move(stored));
}

namespace {

using graph::ParamSchema;

// The default must be one of the listed names, and it matches the model both handlers fall back to
// when the parameter is missing.
ParamSchema openai_model(const ProviderPrices& prices) {
  std::vector<std::string> models{"gpt-image-2"};
  append(models, prices.models().gpt_image25->models());
  append(models, std::vector<std::string>{"gpt-image-1.5", "gpt-image-1", "gpt-image-1-mini"});
  return plain_select("model", "Model", "gpt-image-2", models, std::string(providers::GptImage25::selection_help()));
}

// The default is 1 unless the rules demand more: a minimum of 0 still gives 1, a minimum of 2
// gives 2.
ParamSchema openai_count(const ProviderPrices& prices) {
  const auto& limits = prices.models().gpt_image25->direct_output_limits();
  return Param::integer("num_images", "Number of Images", std::max<std::int64_t>(1, limits.minimum))
      .range(limits.minimum, limits.maximum);
}

// The select does not tie the background to the output format; the handlers pass both to
// gpt.background when the node runs.
ParamSchema openai_background(const ProviderPrices& prices) {
  return plain_select("background", "Background", "auto", prices.models().gpt_image25->backgrounds(),
                      "Transparent output requires PNG or WebP. Low quality remains available.");
}

ParamSchema openai_output_format(const ProviderPrices& prices) {
  return plain_select("output_format", "Provider Output", "jpeg", prices.models().gpt_image25->output_formats());
}

// The image count, background and format every OpenAI node ends with.
std::vector<ParamSchema> openai_output_params(const ProviderPrices& prices) {
  return {openai_count(prices), openai_background(prices), openai_output_format(prices)};
}

// OpenAI image price times the images per request.
graph::CostEstimator openai_price(const ProviderPricesPtr& prices) {
  // The shared pointer is captured by value, so the price tables live as long as the estimator. At
  // 0.04 per image, a count of 3 is priced at 0.12.
  return [prices](const core::Mapping& params) {
    return prices->openai_image_cost(params) * core::Decimal(prices->openai_output_count(params));
  };
}

// Uses the same count function as openai_price, so the number of images and the price shown for
// them cannot drift apart. The second argument plays no part.
graph::CountEstimator openai_images(const ProviderPricesPtr& prices) {
  return [prices](const core::Mapping& params, std::int64_t) { return prices->openai_output_count(params); };
}

}  // namespace

graph::NodeDefinitionPtr skin_openai_definition(const ProviderPricesPtr& prices,
                                                std::shared_ptr<const net::HttpClient> http) {
  // This reference serves the building of the parameters only. The handler captures its own copy
  // of the pointer, along with the HTTP client, because it runs long after this function has
  // returned.
  const auto& gpt = *prices->models().gpt_image25;
  return direct_header("skin_openai", "Image to Image, ChatGPT", graph::Behavior::MAP, "6",
                       "Edit through OpenAI's direct GPT Image API. Cached results cost zero on rerun.")
      .inputs(cloud_ports())
      .input(Port("mask", PortType::IMAGE, "Mask").optional())
      .outputs(images_out())
      .params(cloud_match_color())
      .param(openai_model(*prices))
      .param(plain_select("size", "Output Size", "auto", gpt.saved_sizes(),
                          "Auto follows the edit. GPT Image 2 also supports the listed 2K and 4K sizes."))
      .param(plain_select("quality", "Quality", "low", gpt.qualities()))
      .param(plain_select("input_fidelity", "Input Fidelity", "high", {"low", "high"},
                          "GPT Image 1.5 and 1 only. GPT Image 2 always uses high input fidelity."))
      .params(openai_output_params(*prices))
      .set(&NodeFields::paid_estimator, openai_price(prices))
      .set(&NodeFields::count_estimator, openai_images(prices))
      .set(&NodeFields::reviewed_plan, graph::ReviewedPlanRole{.openai_image = graph::OpenAiImagePlan::EDIT})
      .handler([http, gpt = prices->models().gpt_image25](graph::NodeContext& context, const core::Mapping& params,
                                                          const core::Mapping& inputs) {
        return skin_openai_handler(*http, *gpt, context, params, inputs);
      })
      .build();
}

// Shares the model, count, background and format parameters with the edit node, and has no mask or
// input fidelity because there is no source image.
graph::NodeDefinitionPtr openai_text_to_image_definition(const ProviderPricesPtr& prices,
                                                         std::shared_ptr<const net::HttpClient> http) {
  const auto& gpt = *prices->models().gpt_image25;
  return direct_header("openai_text_to_image", "Text to Image, ChatGPT", graph::Behavior::EXPAND, "3",
                       "Generate new images directly from a Prompt node with OpenAI GPT Image.")
      .inputs(prompt_only())
      .outputs(images_out())
      .param(openai_model(*prices))
      .param(plain_select("quality", "Quality", "low", gpt.qualities()))
      .param(plain_select("size", "Output Size", "3840x2160", gpt.saved_sizes()))
      .params(openai_output_params(*prices))
      .set(&NodeFields::paid_estimator, openai_price(prices))
      .set(&NodeFields::count_estimator, openai_images(prices))
      .set(&NodeFields::reviewed_plan, graph::ReviewedPlanRole{.openai_image = graph::OpenAiImagePlan::GENERATION})
      .handler([http, gpt = prices->models().gpt_image25](graph::NodeContext& context, const core::Mapping& params,
                                                          const core::Mapping& inputs) {
        return openai_text_to_image_handler(*http, *gpt, context, params, inputs);
      })
      .build();
}

}  // namespace tessary::nodes
