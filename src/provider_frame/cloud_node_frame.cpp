/*
 * Carries image data between a run's image store and the cloud provider clients, in both
 * directions. On the way in, it checks the API key, loads inputs as 8-bit colour plus alpha, and
 * encodes transport copies, choosing PNG alone when an image could lose something in JPEG. On the
 * way out, it stores provider pixels either as an edit of a primary image, which passes on its
 * colour space and profile, or as independent sRGB images. Settings and the store are reached
 * through the node context, which the callbacks made here hold by reference.
 */
#include "provider_frame/cloud_node_frame.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include "core/byte_encoding.hpp"
#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/node_context.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_header.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/delivery_finishing.hpp"
#include "providers/cloud_edit.hpp"
#include "settings/config_store.hpp"
#include "storage/interface_contracts.hpp"

namespace tessary::provider_frame {

using namespace providers;
using core::Json;
using image_io::ImageResult;

namespace {

image_io::ImageStore& store_of(const graph::NodeContext& context) { return context.services().image_store; }

bool is_blank(char32_t code_point) { return core::is_space(code_point); }

// Whether an image must reach a provider only in a lossless encoding; the
// store is asked for a profile last, because that materialises a source.
bool must_stay_lossless(const image_io::ImageStore& store, const ImageResult& image) {
  if (image.lossless || image.bit_depth > 8 || image.uses_alpha || image.icc_path.has_value()) return true;
  // A profile that is present but empty counts as none, so it does not force PNG.
  const auto icc = store.load_icc(image);
  return icc.has_value() && !icc->empty();
}


// 8-bit samples of any depth the provider pixels come in (16-bit samples
// keep their high byte).
cv::Mat to_eight_bit(const cv::Mat& pixels) {
  if (pixels.depth() == CV_8U) return pixels;
  if (pixels.depth() == CV_16U) return imaging::reduce_to_u8(pixels);
  throw TypeError("Provider pixels must be 8-bit or 16-bit");
}


std::string size_text(int width, int height) { return fmt::format("{}\u00d7{}", width, height); }

}  // namespace

std::string checked_provider_key(const graph::NodeContext& context, std::string_view field, std::string_view label) {
  const std::optional<std::string> stored = context.services().settings.effective_key(field);
  if (!stored || stored->empty()) throw ValueError(fmt::format("{} API key is missing. Add it in Settings.", label));
  // Taking the byte as unsigned matters: with a signed char, the bytes of non-ASCII UTF-8 text
  // would be negative and pass the `< 0x20` test.
  const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  const std::string key = core::strip_text(*stored);
  // Control characters are searched for in the stored text, before stripping, so a key followed by
  // a newline is invalid rather than quietly trimmed. Plain spaces around the key are accepted.
  bool valid = !std::any_of(stored->begin(), stored->end(), control);
  // Walks whole code points, because Unicode blanks and the controls from 0x80 to 0x9f take
  // several bytes in UTF-8 and the byte test above cannot recognise them.
  for (std::size_t i = 0; valid && i < key.size();) {
    char32_t code_point = 0;
    i += core::next_code_point(key, i, code_point);
    if (is_blank(code_point) || (code_point >= 0x80 && code_point < 0xa0)) valid = false;
  }
  // Tested before validity, so a value of nothing but blanks or newlines is reported as missing,
  // not as invalid.
  if (key.empty()) throw ValueError(fmt::format("{} API key is missing. Add it in Settings.", label));
  if (!valid) throw ValueError(fmt::format("{} API key is invalid. Add it again in Settings.", label));
  return key;
}

// The flags carry no names, so callers must match them by position. A null or unconnected primary
// adds no flag, and the first reference then sits at index 0.
std::vector<bool> provider_lossless_inputs(const graph::NodeContext& context, const core::Mapping& inputs) {
  std::vector<ImageResult> images;
  if (const core::Value* primary = inputs.find("image"); primary != nullptr && !primary->is_null()) {
    images.push_back(ImageResult::from_value(*primary));
  }
  if (const core::Value* references = inputs.find("reference"); references != nullptr) {
    for (auto& reference : image_io::normalize_references(*references)) images.push_back(std::move(reference));
  }
  std::vector<bool> flags;
  flags.reserve(images.size());
  for (const auto& image : images) flags.push_back(must_stay_lossless(store_of(context), image));
  return flags;
}

CloudInputs cloud_inputs(const graph::NodeContext& context, const core::Mapping& inputs, const core::Mapping* params) {
  const core::Value* primary = inputs.find("image");
  if (primary == nullptr) throw KeyError("image");
  CloudInputs loaded;
  loaded.primary = ImageResult::from_value(*primary);
  image_io::ImageStore& store = store_of(context);
  // The colour and alpha are split here so that the client edits plain BGR while the alpha waits
  // for `cloud_result` to reattach it.
  image_io::BgrAlpha split = image_io::split_bgr_alpha_u8(store.load(loaded.primary));
  loaded.bgr = std::move(split.bgr);
  loaded.alpha = std::move(split.alpha);
  if (const core::Value* references = inputs.find("reference"); references != nullptr) {
    for (const auto& reference : image_io::normalize_references(*references)) {
      // Only the colour of a reference is kept; its alpha is discarded.
      loaded.references.push_back(image_io::split_bgr_alpha_u8(store.load(reference)).bgr);
    }
  }
  const core::Value* prompt = inputs.find("prompt");
  // A null input counts as not connected and falls back to the parameter. An empty string does
  // not: it is kept as the prompt.
  if ((prompt == nullptr || prompt->is_null()) && params != nullptr) prompt = params->find("prompt");
  if (prompt != nullptr && !prompt->is_null()) loaded.prompt = core::text_form(*prompt);
  return loaded;
}

CloudProgress cloud_progress(const graph::NodeContext& context) {
  // The returned callback refers to the context instead of copying it, so it must not be used
  // after the context is gone.
  return [&context](double completed, double total, const std::string& message) {
    // Drops the fraction and keeps the value inside the 64-bit range, since converting a larger
    // double to an integer is undefined.
    const auto whole = [](double value) {
      return static_cast<std::int64_t>(std::clamp(std::trunc(value), -9.0e18, 9.0e18));
    };
    const std::int64_t count = whole(total);
    // Keeps the finished count between 0 and the total: 7.9 of 5 is reported as 5 of 5, and a
    // negative total gives 0 done.
    const std::int64_t done = std::clamp<std::int64_t>(whole(completed), 0, std::max<std::int64_t>(count, 0));
    context.progress(done, count,
                     executor::ProgressDetails{.item = message.empty() ? std::nullopt : std::optional(message)});
  };
}

// Brings the pixels to 8-bit BGR first, then settles the alpha in two steps: the source alpha or
// an opaque one, according to size, and after that the provider's own alpha if it sent four
// channels. The later step wins, so their order matters.
ImageResult cloud_result(const graph::NodeContext& context, const ImageResult& primary, const cv::Mat& source_alpha,
                          const cv::Mat& provider_pixels, std::string_view prefix,
                          const std::optional<std::string>& provider_format) {
  cv::Mat bgr;
  std::optional<cv::Mat> provider_alpha;
  if (provider_pixels.channels() == 4) {
    image_io::BgrAlpha split = image_io::split_bgr_alpha_u8(provider_pixels);
    bgr = std::move(split.bgr);
    provider_alpha = std::move(split.alpha);
  } else if (provider_pixels.channels() == 1) {
    cv::cvtColor(to_eight_bit(provider_pixels), bgr, cv::COLOR_GRAY2BGR);
  } else {
    bgr = to_eight_bit(provider_pixels);
  }
  cv::Mat alpha = source_alpha;
  bool has_alpha = primary.has_alpha;
  const std::string requested = size_text(source_alpha.cols, source_alpha.rows);
  const std::string returned = size_text(bgr.cols, bgr.rows);
  context.log(fmt::format("Provider dimensions: requested {}; returned {}", requested, returned));
  // The alpha must match the colour pixel for pixel. It is not resized; an opaque plane of the
  // returned size takes its place and the alpha mark is cleared.
  if (source_alpha.size() != bgr.size()) {
    alpha = cv::Mat(bgr.size(), CV_8UC1, cv::Scalar(255));
    has_alpha = false;
    context.log(
        fmt::format("WARNING: provider returned {} for a {} source. The source alpha could not be preserved "
                    "because the dimensions differ.",
                    returned, requested));
  }
  // Transparency is judged by content: a four-channel image whose lowest alpha is 255 is stored as
  // having no alpha, even if the primary had one.
  if (provider_alpha) {
    alpha = *provider_alpha;
    double lowest = 255;
    cv::minMaxLoc(alpha, &lowest);
    has_alpha = lowest < 255;
  }
  image_io::ImageStore& store = store_of(context);
  // The result is marked as not lossless whatever the primary was. An unnamed primary with prefix
  // "edit" is stored as "edit_image".
  return store.persist(
      image_io::combine_bgr_alpha(bgr, alpha),
      {.space = primary.space,
       .icc = store.load_icc(primary),
       .has_alpha = has_alpha,
       .name = fmt::format("{}_{}", prefix, primary.name.empty() ? "image" : primary.name),
       .provider_format = provider_format ? provider_format_from_text(*provider_format) : std::nullopt,
       .lossless = false});
}

void announce_artifact(const graph::NodeContext& context, const image_io::ImageResult& image) {
  core::Mapping announced;
  announced.set("content_sha256", core::Value(image.content_sha256));
  context.emit("artifact", announced);
}

// Handles one item completely before touching the next. An exception from a download ends the
// loop, but the images stored before it have already been announced.
std::vector<ImageResult> persist_provider_items(const graph::NodeContext& context, const net::HttpClient& client,
                                                 const core::Json& items, std::string_view label,
                                                 std::string_view prefix) {
  if (!items.is_array()) throw RuntimeError(fmt::format("{} returned no image collection.", label));
  std::vector<ImageResult> stored;
  const auto check_cancelled = [&context] { context.check_cancelled(); };
  std::size_t counter = 0;
  for (const auto& item : items) {
    // Counted before the type check so that names follow the provider's positions: an object, a
    // null and another object become "-1.png" and "-3.png".
    ++counter;
    if (!item.is_object()) continue;
    const DecodedProviderImage decoded = download_generated_item(client, item, label, check_cancelled);
    ImageResult image = store_of(context).persist(decoded.pixels, {.space = "srgb",
                                                                   .icc = std::nullopt,
                                                                   .has_alpha = decoded.has_alpha,
                                                                   .name = fmt::format("{}-{}.png", prefix, counter),
                                                                   .provider_format = decoded.format,
                                                                   .lossless = false});
    announce_artifact(context, image);
    stored.push_back(std::move(image));
  }
  // Reached with an empty list as well as with a list that held no objects.
  if (stored.empty()) throw RuntimeError(fmt::format("{} returned no usable images.", label));
  return stored;
}

PreparedImage prepared_provider_image(const graph::NodeContext& context, const ImageResult& image) {
  const image_io::ImageStore& store = store_of(context);
  const bool lossless = must_stay_lossless(store, image);
  // The shared pointer is held in a local so that the pixel array outlives the view passed to the
  // preparation step.
  const std::shared_ptr<const image_io::PixelArray> pixels = store.shared_pixels(image);
  PrepareOptions options;
  options.adaptive = true;
  options.allowed_types =
      lossless ? std::vector<std::string>{"image/png"} : std::vector<std::string>{"image/png", "image/jpeg"};
  // One image goes in, so the single prepared copy is taken from the front of the list.
  return prepare_provider_images({image_io::mat_view(*pixels)}, options).front();
}

// The adaptive path may produce JPEG, so the type in the address comes from the prepared copy. The
// other path skips preparation, and with it the byte limit.
std::string encoded_image_data_url(const graph::NodeContext& context, const ImageResult& image, bool adaptive) {
  if (adaptive) {
    const PreparedImage prepared = prepared_provider_image(context, image);
    return "data:" + prepared.content_type() + ";base64," + core::base64_encode(prepared.content());
  }
  return encoded_pixels_data_url(store_of(context).load(image), image.name);
}

}  // namespace tessary::provider_frame
