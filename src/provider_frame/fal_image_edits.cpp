/*
 * Sends image edits to fal's GPT Image, Nano Banana, image-editor, FLUX Fill, LoRA and Recraft
 * routes and returns the finished pixels. Each public edit function turns node parameters into
 * JSON arguments, passes the images either as inline data URLs or as uploads, and hands the
 * request to `request_images`. That helper pays for the request, downloads the results, applies an
 * optional finishing step and gives each image to the caller's sink as it is ready. Parameter
 * problems that the functions check themselves, such as an unsupported model, are thrown before
 * the paid request. Nothing is shared between calls; the finishing steps borrow local images of
 * the running edit.
 */
#include "provider_frame/fal_image_edits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/byte_encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/number_text.hpp"
#include "core/text_rules.hpp"
#include "executor/node_context.hpp"
#include "executor/run_services.hpp"
#include "jobs/cancellation.hpp"
#include "providers/cloud_edit.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "providers/fal_image_arguments.hpp"
#include "providers/fal_image_transfer.hpp"
#include "providers/fal_model_table.hpp"
#include "providers/fal_provider.hpp"
#include "providers/gpt_image25.hpp"
#include "providers/gpt_image_size.hpp"
#include "providers/native_image_settings.hpp"
#include "providers/param_values.hpp"
#include "providers/provider_input_preparation.hpp"
#include "providers/provider_transport.hpp"
#include "provider_frame/fal_subscription.hpp"
#include "provider_frame/paid_post.hpp"
#include "imaging/delivery_finishing.hpp"
#include "imaging/face_crop.hpp"

namespace tessary::provider_frame {

using namespace providers;
namespace fal_image_edits {

using core::Json;

// The full 64-bit range, which lets `whole_param` reuse `clamp_whole` without narrowing the value.
constexpr std::int64_t WHOLE_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t WHOLE_MAX = std::numeric_limits<std::int64_t>::max();

// A number parameter as a double: `fallback` when absent, null or no finite
// number.
double real_param(const core::Mapping& params, std::string_view name, double fallback) {
  const core::Value* value = find_param(params, name);
  if (value == nullptr || !value->is_number() || !std::isfinite(value->as_number())) return fallback;
  return value->as_number();
}

// A whole-number parameter with no range of its own. Callers that need bounds use `clamp_whole`
// directly.
std::int64_t whole_param(const core::Mapping& params, std::string_view name, std::int64_t fallback) {
  return clamp_whole(params, name, fallback, WHOLE_MIN, WHOLE_MAX);
}

// Adds `seed` when the parameter (fallback -1) is 0 or more.
void add_seed(Json& arguments, const core::Mapping& params) {
  const std::int64_t seed = whole_param(params, "seed", -1);
  if (seed >= 0) arguments["seed"] = seed;
}

PixelSize shape_of(const cv::Mat& pixels) { return PixelSize{.width = pixels.cols, .height = pixels.rows}; }

Json size_json(PixelSize size) { return Json{{"width", size.width}, {"height", size.height}}; }

// The colour channels of the provider pixels.
cv::Mat source_colour(const cv::Mat& provider_pixels) {
  // Without an alpha channel the same Mat is returned and shares its pixels with the caller's, so
  // the result must be treated as read-only.
  if (provider_pixels.channels() != 4) return provider_pixels;
  cv::Mat bgr;
  cv::cvtColor(provider_pixels, bgr, cv::COLOR_BGRA2BGR);
  return bgr;
}

// `colour` resized with area interpolation to `size` when it differs.
cv::Mat area_resized(const cv::Mat& colour, cv::Size size) {
  // At equal size the result shares the pixels of `colour`; otherwise it is a new image.
  if (colour.size() == size) return colour;
  cv::Mat out;
  cv::resize(colour, out, size, 0, 0, cv::INTER_AREA);
  return out;
}


std::string fal_key(const FalEditCall& call) { return provider_key(call.context); }

// One paid request whose results are downloaded, shaped by `finish` and
// handed to the sink one by one.
std::vector<cv::Mat> request_images(const FalEditCall& call, const FalClient& client, std::string_view endpoint,
                                    const Json& arguments, bool preserve_alpha,
                                    const std::function<cv::Mat(const cv::Mat&)>& finish) {
  const Json response = subscribe_paid(call.context, client, endpoint, arguments);
  call.context.check_cancelled();
  std::vector<cv::Mat> finished;
  // Runs for each downloaded image. The finished image is kept before the sink sees it, so the
  // sink and the returned vector receive the same pixels. An empty `finish` passes the download
  // through unchanged. Since the sink has been called for earlier images by the time a later step
  // throws, those images are already in the caller's hands.
  const FalImageSink each = [&](const cv::Mat& pixels) {
    finished.push_back(finish ? finish(pixels) : pixels);
    if (call.sink) call.sink(finished.back());
  };
  (void)fal_download_images(call.http, response, preserve_alpha, each,
                             [&context = call.context] { context.check_cancelled(); });
  call.context.check_cancelled();
  return finished;
}

// The colour statistics of the source moved onto a result when asked.
std::function<cv::Mat(const cv::Mat&)> colour_matcher(const core::Mapping& params, const cv::Mat& colour) {
  if (!flag_param(params, "match_color", false)) return {};
  // Holds `colour` by reference, so the Mat passed in must outlive the returned function; the edit
  // functions here keep it as a local until their requests are done. The source is brought to the
  // size of the result first: for a 2000x1000 source and a 1024x512 result, the source is shrunk
  // to 1024x512. With the flag off the function is empty, which `request_images` takes as no
  // finishing.
  return [&colour](const cv::Mat& result) { return imaging::match_global_color(result, area_resized(colour, result.size())); };
}

// Index 0 is the edited image and index i + 1 is reference i, the same order in which the image
// lists are built.
bool lossless(const core::Mapping& params, std::size_t index) { return provider_lossless_input(params, index); }

// Uploads the work image under "input" and each reference under
// "reference-{i}".
Json upload_all(const FalEditCall& call, const FalClient& client, const cv::Mat& work, const FalEditInputs& inputs) {
  const auto& folder = call.context.services().work_dir;
  Json urls = Json::array();
  // The work image must come first: the Kontext branch of `editor_arguments` sends just the front
  // address, and the lossless flags are numbered in this order.
  urls.push_back(fal_upload_image(client, work, "input", folder, lossless(inputs.params, 0)));
  for (std::size_t i = 0; i < inputs.references.size(); ++i) {
    urls.push_back(fal_upload_image(client, inputs.references[i], fmt::format("reference-{}", i + 1), folder,
                                     lossless(inputs.params, i + 1)));
  }
  return urls;
}

// ---------------------------------------------------------------- GPT Image

// The edit route of a table row of `kind`, or nothing.
std::optional<std::string> table_edit_route(const std::string& model, FalModelKind kind) {
  // Three things lead to no route: an unknown model, a row of another kind, and a row without an
  // image route. The callers turn that into an unsupported-model error.
  const FalModel* row = fal_model(model);
  if (row == nullptr || row->kind != kind || row->image_route.empty()) return std::nullopt;
  return std::string(row->image_route);
}

std::optional<std::string> gpt_endpoint(const GptImage25& gpt, const std::string& model) {
  // The table is asked first, so a model listed there keeps its table route even if the GPT Image
  // 2.5 contract also knows it.
  if (auto route = table_edit_route(model, FalModelKind::GPT_IMAGE)) return route;
  if (gpt.is_model(model)) return GptImage25::fal_edit_endpoint(model);
  return std::nullopt;
}

// ---------------------------------------------------------------- Nano Banana

std::optional<std::string> nano_endpoint(const std::string& model) {
  return table_edit_route(model, FalModelKind::NANO_BANANA);
}

// ---------------------------------------------------------------- image editors

constexpr std::string_view FLUX_2_PRO = FAL_FLUX2_EDIT;
constexpr std::string_view KONTEXT = FAL_KONTEXT;
constexpr std::string_view FIRERED = FAL_FIRERED_EDIT;
constexpr std::string_view GROK = FAL_GROK_EDIT;

bool is_seedream(std::string_view model) { return is_seedream_id(model); }

// Seedream ids are accepted by their own test, whatever kind their table row has.
bool is_image_editor(std::string_view model) {
  const FalModel* row = fal_model(model);
  return is_seedream(model) || (row != nullptr && row->kind == FalModelKind::IMAGE_EDITOR);
}

// An exact, case-sensitive comparison, so values must already be in the spelling of the list.
bool one_of(std::string_view value, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), value) != choices.end();
}

std::string editor_endpoint(const std::string& model) { return std::string(fal_model(model)->image_route); }

// The arguments of one image-editor request (its URLs in place).
Json editor_arguments(const std::string& model, const FalEditInputs& inputs, const std::string& prompt,
                      const Json& urls, PixelSize source) {
  const core::Mapping& params = inputs.params;
  // Seedream has its own argument builder and returns here, so none of the defaults below, nor
  // `add_seed`, is applied to it in this function.
  if (is_seedream(model)) {
    std::vector<std::string> listed;
    for (const auto& url : urls) listed.push_back(url.get<std::string>());
    return seedream_arguments(model, params, prompt, &listed);
  }
  // Kept within 1 to 4, so a request for 9 images becomes 4.
  const std::int64_t count = clamp_whole(params, "num_images", 1, 1, 4);
  // Upper-cased so that `2k` and `2K` select the same branch below.
  const std::string resolution = core::to_upper(text_param(params, "resolution", "1K"));
  const std::string aspect = text_param(params, "aspect_ratio", "auto");
  const bool sync = flag_param(params, "sync_mode", false);
  const std::string format = text_param(params, "output_format", "jpeg");
  const bool png_or_jpeg = format == "png" || format == "jpeg";

  Json arguments = Json{{"prompt", prompt}};
  // Kontext takes a single `image_url`, so references are left out of its arguments. An aspect
  // ratio outside the list, `auto` included, is omitted rather than replaced.
  if (model == KONTEXT) {
    arguments["image_url"] = urls.front();
    arguments["num_images"] = count;
    arguments["sync_mode"] = sync;
    arguments["output_format"] = png_or_jpeg ? format : "jpeg";
    if (one_of(aspect, {"21:9", "1:1", "2:3", "3:2", "3:4", "4:3", "16:9", "9:16"})) arguments["aspect_ratio"] = aspect;
  } else if (model == "muse-image") {
    // Count, format and sync mode are fixed for this model; the node's values for them are
    // ignored.
    arguments["image_urls"] = urls;
    arguments["num_images"] = 1;
    arguments["output_format"] = "webp";
    arguments["sync_mode"] = false;
  } else if (model == GROK) {
    arguments["image_urls"] = urls;
    arguments["num_images"] = count;
    // Both `2K` and `4K` become `2k`, and anything else becomes `1k`.
    arguments["resolution"] = resolution == "2K" || resolution == "4K" ? "2k" : "1k";
    // Unlike Kontext, an unlisted ratio is sent as `auto` instead of being dropped.
    arguments["aspect_ratio"] = one_of(aspect, {"1:2", "2:1", "20:9", "9:20", "19.5:9", "9:19.5", "auto", "1:1", "2:3",
                                                "3:2", "3:4", "4:3", "16:9", "9:16"})
                                    ? aspect
                                    : "auto";
    arguments["output_format"] = format;
    arguments["sync_mode"] = sync;
  } else {
    arguments["image_urls"] = urls;
    // FLUX 2 Pro gets no count in its arguments; `fal_image_editor_edit` sends the request several
    // times instead.
    if (model != FLUX_2_PRO) arguments["num_images"] = count;
    arguments["image_size"] = size_json(fal_gpt_image_size(aspect, resolution, source));
    // For FLUX 2 Pro and FireRed, anything other than png or jpeg falls back to png, so `webp` is
    // sent as `png`. The remaining models receive the chosen format as it is.
    arguments["output_format"] = (model == FLUX_2_PRO || model == FIRERED) && !png_or_jpeg ? "png" : format;
    arguments["sync_mode"] = sync;
    arguments["enable_safety_checker"] = flag_param(params, "enable_safety_checker", true);
  }
  add_seed(arguments, params);
  return arguments;
}

}  // namespace fal_image_edits

namespace fie = fal_image_edits;

// The text for a run that stopped partway: with 2 completed of 4 requested it begins "FAL returned
// 2 of 4 image requests."
std::string fal_partial_requests_message(std::size_t completed, std::size_t requested) {
  return fmt::format(
      "FAL returned {} of {} image requests. Completed images were preserved. Kiv did not retry the remaining "
      "requests.",
      completed, requested);
}

std::vector<cv::Mat> fal_gpt_edit(const FalEditCall& call, const FalEditInputs& inputs) {
  const core::Mapping& params = inputs.params;
  // Alpha is dropped just for measuring the size and matching colours. The image sent to the
  // provider below is still `provider_pixels`, alpha included.
  const cv::Mat colour = fie::source_colour(inputs.provider_pixels);
  core::Json urls = core::Json::array();
  // These images travel inside the request as data URLs, so this path has no upload step. Source
  // first, then references, with matching lossless indices.
  urls.push_back(array_data_url(inputs.provider_pixels, fie::lossless(params, 0)));
  for (std::size_t i = 0; i < inputs.references.size(); ++i) {
    urls.push_back(array_data_url(inputs.references[i], fie::lossless(params, i + 1)));
  }

  const std::string model = text_param(params, "model", "gpt-image-2");
  const GptImage25& gpt = *call.models.gpt_image25;
  // Resolved before the client is created, so an unknown model fails without any network traffic.
  const std::optional<std::string> endpoint = fie::gpt_endpoint(gpt, model);
  if (!endpoint) throw ValueError("Unsupported FAL GPT Image editing model.");
  const bool gpt25 = gpt.is_model(model);
  const std::string prompt = core::strip_text(inputs.prompt);

  core::Json arguments = core::Json{{"prompt", prompt}, {"image_urls", urls}};
  if (gpt25) {
    const core::Json settings = native_gpt_image25_settings(gpt, model, params, fie::shape_of(colour));
    // The contract's settings are laid over the arguments, and a setting with the name of an
    // existing key replaces it. The fallbacks in the other branch are not applied to these models.
    for (const auto& [name, value] : settings.items()) arguments[name] = value;
  } else {
    const std::string aspect = text_param(params, "aspect_ratio", "auto");
    // This model takes an explicit width and height derived from aspect, resolution and source
    // shape. The older ones take the value of the legacy size rule, which does not look at the
    // resolution parameter.
    if (model == "gpt-image-2") {
      arguments["image_size"] =
          fie::size_json(fal_gpt_image_size(aspect, text_param(params, "resolution", "1K"), fie::shape_of(colour)));
    } else {
      arguments["image_size"] = fal_legacy_gpt_image_size(aspect, true, model);
    }
    arguments["quality"] = text_param(params, "quality", "medium");
    arguments["num_images"] = clamp_whole(params, "num_images", 1, 1, 4);
    arguments["output_format"] = text_param(params, "output_format", "jpeg");
    arguments["sync_mode"] = flag_param(params, "sync_mode", false);
    // Sent for these two models alone; other models get no `input_fidelity` key from this branch.
    if (model == "gpt-image-1.5" || model == "gpt-image-1") {
      arguments["input_fidelity"] = text_param(params, "input_fidelity", "high");
    }
  }

  call.context.emit_progress(0.1, fmt::format("FAL {}: generating", model));
  const FalClient client(call.http, fie::fal_key(call), call.limits);
  std::function<cv::Mat(const cv::Mat&)> finish;
  if (flag_param(params, "match_color", false)) {
    // The result is reduced to 8 bits first, and the source is resized to that reduced image, so
    // both have the same size when they are compared. `colour` is borrowed, which holds because
    // the requests finish before this function returns.
    finish = [&colour](const cv::Mat& result) {
      const cv::Mat eight = imaging::reduce_to_u8(result);
      return cloud_provider_result(eight, fie::area_resized(colour, eight.size()), true);
    };
  }
  // `gpt25` doubles as the `preserve_alpha` argument: the GPT Image 2.5 models keep the alpha of
  // their results, the others do not ask for it.
  std::vector<cv::Mat> results = fie::request_images(call, client, *endpoint, arguments, gpt25, finish);
  call.context.emit_progress(1.0, fmt::format("FAL {}: complete", model));
  return results;
}

std::vector<cv::Mat> fal_nano_edit(const FalEditCall& call, const FalEditInputs& inputs) {
  const core::Mapping& params = inputs.params;
  const FalClient client(call.http, fie::fal_key(call), call.limits);
  const std::string model = text_param(params, "model", "nano-banana-2");
  const std::optional<std::string> endpoint = fie::nano_endpoint(model);
  if (!endpoint) throw ValueError("Unsupported FAL model");

  const cv::Mat colour = fie::source_colour(inputs.provider_pixels);
  const bool crop_face = flag_param(params, "crop_face", false);
  std::optional<imaging::CropRecord> crop;
  cv::Mat work;
  if (crop_face) {
    // The crop is found on the colour channels. For a BGRA source the same box is cut again from
    // the provider pixels and scaled to the crop's size, so the uploaded face keeps its alpha
    // while the geometry stays that of `crop`.
    crop = imaging::prep_crop(colour, 1024);
    if (inputs.provider_pixels.channels() == 4) {
      const imaging::FaceBox& box = crop->box;
      cv::resize(inputs.provider_pixels(cv::Rect(box.x, box.y, box.width, box.height)), work, crop->crop.size(), 0, 0,
                 cv::INTER_CUBIC);
    } else {
      work = crop->crop;
    }
  } else {
    work = inputs.provider_pixels.clone();
  }
  // The uploads come after the endpoint check and the crop, so a refused model or a failed crop
  // uploads nothing.
  const core::Json urls = fie::upload_all(call, client, work, inputs);

  core::Json arguments = core::Json{{"prompt", core::strip_text(inputs.prompt)},
                                    {"image_urls", urls},
                                    {"num_images", clamp_whole(params, "num_images", 1, 1, 4)},
                                    {"output_format", text_param(params, "output_format", "jpeg")},
                                    {"safety_tolerance", fie::whole_param(params, "safety_tolerance", 4)}};
  fie::add_seed(arguments, params);
  const std::string aspect = text_param(params, "aspect_ratio", "auto");
  // `auto` is expressed by leaving the key out.
  if (aspect != "auto") arguments["aspect_ratio"] = aspect;
  // The two models named here get no resolution key; for the rest the value is worked out per
  // model.
  if (model != "nano-banana" && model != "nano-banana-lite") {
    arguments["resolution"] = fal_resolution(model, find_param(params, "resolution"));
  }
  // A system prompt of nothing but whitespace counts as absent and is not sent.
  const std::string system_prompt = core::strip_text(text_param(params, "system_prompt", ""));
  if (!system_prompt.empty()) arguments["system_prompt"] = system_prompt;
  arguments["limit_generations"] = flag_param(params, "limit_generations", true);
  arguments["sync_mode"] = flag_param(params, "sync_mode", false);
  if (model == "nano-banana-2" || model == "nano-banana-pro") {
    arguments["enable_web_search"] = flag_param(params, "enable_web_search", false);
  }
  // `off` is a node-side choice: it removes the key instead of being sent as a level.
  if (model == "nano-banana-2" || model == "nano-banana-lite") {
    const std::string thinking = text_param(params, "thinking_level", "minimal");
    if (thinking != "off") arguments["thinking_level"] = thinking;
  }

  call.context.emit_progress(0.12, fmt::format("FAL {}: uploading and generating", model));
  const bool match_color = flag_param(params, "match_color", false);
  std::function<cv::Mat(const cv::Mat&)> finish;
  if (crop) {
    const bool soft = flag_param(params, "use_soft_mask", false);
    // Apart from `soft`, the locals are captured by reference, so this function must not be called
    // after `fal_nano_edit` returns. The result is brought back to the size of `work` before it is
    // placed in the source: a 2048x2048 answer to a 1024x1024 crop is halved. Colour matching is
    // handed to `reinsert_face` here, which is why `colour_matcher` serves just the path without a
    // crop.
    finish = [&, soft](const cv::Mat& result) {
      cv::Mat fitted = result;
      if (result.size() != work.size()) cv::resize(result, fitted, work.size(), 0, 0, cv::INTER_LANCZOS4);
      return imaging::reinsert_face(colour, fitted, crop->box, crop->size,
                       {.mask = cv::Mat(), .match_color = match_color, .blend_radius = 30, .soft_mask = soft});
    };
  } else {
    finish = fie::colour_matcher(params, colour);
  }
  std::vector<cv::Mat> results = fie::request_images(call, client, *endpoint, arguments, false, finish);
  call.context.check_cancelled();
  call.context.emit_progress(1.0, fmt::format("FAL {}: complete", model));
  return results;
}

std::vector<cv::Mat> fal_image_editor_edit(const FalEditCall& call, const FalEditInputs& inputs) {
  const core::Mapping& params = inputs.params;
  const std::string model = seedream_model_id(find_param(params, "model"));
  // Checked before the general model test, so a retired model is refused with the message of its
  // own table row and not as merely unsupported.
  if (const FalModel* row = fal_model(model); row != nullptr && !row->retired.empty()) {
    throw ValueError(std::string(row->retired));
  }
  if (!fie::is_image_editor(model)) throw ValueError("Unsupported FAL image editing model.");
  // The number of references is checked against the model's limits before the uploads, so a wrong
  // count costs no transfer.
  validate_fal_image_editor_references(*call.models.fal_extended, model,
                                       static_cast<std::int64_t>(inputs.references.size()));
  const std::string endpoint = fie::editor_endpoint(model);
  // Refused here rather than by the queue client, before anything is uploaded.
  if (!is_fal_endpoint(endpoint)) throw ValueError("The FAL endpoint is not a valid application path.");

  const FalClient client(call.http, fie::fal_key(call), call.limits);
  const core::Json urls = fie::upload_all(call, client, inputs.provider_pixels, inputs);
  const cv::Mat colour = fie::source_colour(inputs.provider_pixels);
  const core::Json arguments =
      fie::editor_arguments(model, inputs, core::strip_text(inputs.prompt), urls, fie::shape_of(colour));

  call.context.emit_progress(0.12, fmt::format("FAL {}: uploading and generating", model));
  // FLUX 2 Pro reaches a count by repetition: `num_images` of 3 sends three requests with the same
  // arguments, reusing the addresses uploaded once above. Other editors send one request that
  // carries its own count.
  const std::size_t requests =
      model == fie::FLUX_2_PRO ? static_cast<std::size_t>(clamp_whole(params, "num_images", 1, 1, 4)) : 1;
  const auto finish = fie::colour_matcher(params, colour);
  std::vector<cv::Mat> results;
  for (std::size_t done = 0; done < requests; ++done) {
    std::vector<cv::Mat> more;
    try {
      more = fie::request_images(call, client, endpoint, arguments, false, finish);
    } catch (const jobs::Cancellation&) {
      throw;
    } catch (const std::exception& error) {
      // The images of the requests that came back are already the caller's
      // (the sink stored them); say what is missing instead of losing them.
      if (done == 0) throw;
      // Reached just when an earlier request succeeded; a failure of the first one passes on
      // unchanged. If the third of 4 requests fails, `done` is 2, the log says "request 3 of 4"
      // and the caller is told "2 of 4". The cause goes to the log because the thrown message does
      // not include it, and the loop ends without trying the remaining requests.
      core::log_warning(fmt::format("FAL {} request {} of {} failed: {}", model, done + 1, requests, error.what()));
      throw RuntimeError(fal_partial_requests_message(done, requests));
    }
    // Appending keeps the request order, and within a request the order in which its images were
    // downloaded.
    results.insert(results.end(), more.begin(), more.end());
  }
  call.context.check_cancelled();
  call.context.emit_progress(1.0, fmt::format("FAL {}: complete", model));
  return results;
}

// Returns exactly two addresses, image first and mask second; `fal_flux_fill` reads them by
// position. The mask plane must have one channel, because the grey-to-BGRA conversion accepts
// nothing else.
std::vector<std::string> fal_flux_fill_images(const cv::Mat& provider_pixels, const cv::Mat& mask_plane) {
  cv::Mat grey = mask_plane;
  // The depth changes, so the conversion writes to a new buffer and the caller's plane is left
  // alone. A value of 300 becomes 255 and -5 becomes 0.
  if (grey.depth() != CV_8U) grey.convertTo(grey, CV_8U);  // saturating: the plane clipped to 0..255
  cv::Mat mask;
  cv::cvtColor(grey, mask, cv::COLOR_GRAY2BGRA);  // the grey in B, G and R, alpha full
  PrepareOptions options;
  // Image and mask are prepared in one call with `aligned` set, because a mask whose size or
  // scaling differed from its image would mark the wrong pixels. PNG is the sole type allowed,
  // which is what the fixed prefix below relies on.
  options.aligned = true;
  options.allowed_types = {"image/png"};
  const std::vector<PreparedImage> prepared = prepare_provider_images({provider_pixels, mask}, options);
  std::vector<std::string> urls;
  for (const auto& image : prepared) {
    constexpr std::string_view PREFIX = "data:image/png;base64,";
    std::string url;
    // Base64 writes 4 characters per 3 bytes, rounded up: 10 bytes give (10 + 2) / 3 * 4 = 16
    // characters. With the 22 characters of the prefix, 38 are reserved and the appends need no
    // reallocation.
    url.reserve(PREFIX.size() + (image.content().size() + 2) / 3 * 4);
    url.append(PREFIX);
    core::append_base64(url, image.content());
    urls.push_back(std::move(url));
  }
  return urls;
}

std::vector<cv::Mat> fal_flux_fill(const FalEditCall& call, const cv::Mat& provider_pixels, const cv::Mat& mask_plane,
                                    std::string_view prompt, const core::Mapping& params) {
  const std::vector<std::string> urls = fal_flux_fill_images(provider_pixels, mask_plane);
  // The output format is fixed to png here, whatever the node asks for. The safety tolerance is
  // held to 1 to 6, so 9 is sent as 6.
  core::Json arguments = core::Json{{"prompt", core::strip_text(prompt)},
                                    {"image_url", urls[0]},
                                    {"mask_url", urls[1]},
                                    {"num_images", clamp_whole(params, "num_images", 1, 1, 4)},
                                    {"output_format", "png"},
                                    {"safety_tolerance", clamp_whole(params, "safety_tolerance", 4, 1, 6)}};
  fie::add_seed(arguments, params);
  call.context.emit_progress(0.1, "FAL FLUX Fill: generating");
  const FalClient client(call.http, fie::fal_key(call), call.limits);
  std::vector<cv::Mat> results = fie::request_images(call, client, FAL_FLUX_FILL, arguments, false, {});
  call.context.emit_progress(1.0, "FAL FLUX Fill: complete");
  return results;
}

// Just an exact `png` is kept; `webp` or any other text becomes `jpeg`.
std::string fal_lora_output_format(const core::Mapping& params) {
  return text_param(params, "output_format", "jpeg") == "png" ? "png" : "jpeg";
}

std::vector<cv::Mat> fal_lora_edit(const FalEditCall& call, const cv::Mat& provider_pixels, std::string_view prompt,
                                    const core::Mapping& params, const core::Json& loras) {
  const std::string model = text_param(params, "model", "");
  const FalClient client(call.http, fie::fal_key(call), call.limits);
  const std::string image_url = fal_upload_image(client, provider_pixels, "lora-input",
                                                  call.context.services().work_dir, fie::lossless(params, 0));
  core::Json arguments = core::Json{{"image_url", image_url},
                                    {"prompt", core::strip_text(prompt)},
                                    {"loras", loras},
                                    {"num_images", clamp_whole(params, "num_images", 1, 1, 4)},
                                    {"enable_safety_checker", flag_param(params, "enable_safety_checker", true)},
                                    {"output_format", fal_lora_output_format(params)},
                                    {"sync_mode", flag_param(params, "sync_mode", false)},
                                    {"acceleration", text_param(params, "lora_acceleration", "none")}};
  // The two LoRA routes name their settings differently and have their own defaults. This one
  // takes an image size and a strength, with 28 steps and a guidance of 3.5; the other takes a
  // resolution mode and no strength, with 30 steps and 2.5.
  if (model == FAL_FLUX_LORA_EDIT) {
    arguments["image_size"] = fal_lora_image_size(text_param(params, "aspect_ratio", "auto"));
    // `real_param` replaces a missing or non-finite value by 0.85 before the clamp, which matters
    // because `std::clamp` would let a NaN through. A strength of 1.4 is sent as 1.0.
    arguments["strength"] = std::clamp(fie::real_param(params, "strength", 0.85), 0.0, 1.0);
    arguments["num_inference_steps"] = clamp_whole(params, "lora_steps", 28, 1, 50);
    arguments["guidance_scale"] = std::clamp(fie::real_param(params, "lora_guidance", 3.5), 0.0, 20.0);
  } else {
    arguments["resolution_mode"] = text_param(params, "lora_resolution_mode", "match_input");
    arguments["num_inference_steps"] = clamp_whole(params, "lora_steps", 30, 1, 50);
    arguments["guidance_scale"] = std::clamp(fie::real_param(params, "lora_guidance", 2.5), 0.0, 20.0);
  }
  fie::add_seed(arguments, params);
  call.context.emit_progress(0.1, "FAL LoRA: generating");
  // For LoRA edits the model id is itself the endpoint path, so it goes to the request without a
  // table lookup.
  return fie::request_images(call, client, model, arguments, false, {});
}

std::vector<cv::Mat> fal_recraft_edit(const FalEditCall& call, const cv::Mat& provider_pixels, std::string_view prompt,
                                       const core::Mapping& params) {
  // Counted in code points, not bytes, so an accented letter in precomposed form counts once. The
  // prompt is measured unstripped because it is also sent unstripped, and a prompt exactly at the
  // limit passes.
  const std::size_t length = core::code_point_length(prompt);
  if (length > RECRAFT_V3_PROMPT_LIMIT) {
    throw ValueError(fmt::format(
        "FAL Recraft V3 accepts at most 1,000 prompt characters. The connected prompt contains {}. Shorten it "
        "upstream before running.",
        core::grouped_text(static_cast<std::int64_t>(length))));
  }
  // The image travels inline as a data URL, so this edit uploads nothing before its request.
  core::Json arguments = core::Json{{"prompt", std::string(prompt)},
                                    {"image_url", array_data_url(provider_pixels, fie::lossless(params, 0))},
                                    {"strength", fie::real_param(params, "strength", 0.35)},
                                    {"style", text_param(params, "recraft_style", "realistic_image")},
                                    {"sync_mode", flag_param(params, "sync_mode", false)}};
  // A blank negative prompt is left out instead of being sent as empty text.
  const std::string negative = core::strip_text(text_param(params, "negative_prompt", ""));
  if (!negative.empty()) arguments["negative_prompt"] = negative;
  call.context.emit_progress(0.1, "FAL Recraft V3: generating");
  const FalClient client(call.http, fie::fal_key(call), call.limits);
  std::vector<cv::Mat> results =
      fie::request_images(call, client, fal_model("recraft-v3")->image_route, arguments, false, {});
  call.context.emit_progress(1.0, "FAL Recraft V3: complete");
  return results;
}

}  // namespace tessary::provider_frame
