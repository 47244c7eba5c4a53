#include "providers/cloud_handler_frame.hpp"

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
#include "providers/cloud_edit.hpp"
#include "settings/config_store.hpp"
#include "storage/interface_contracts.hpp"

namespace tessary::providers {

namespace {

using image_io::ImageResult;

image_io::ImageStore& store_of(const graph::NodeContext& context) { return context.services().image_store; }

bool is_blank(char32_t code_point) { return core::is_space(code_point); }

// The declared width and height of encoded bytes, read from their header
// without decoding; nothing when no header can be read.
std::optional<std::pair<std::int64_t, std::int64_t>> declared_size(std::string_view bytes) {
  try {
    const auto header = image_io::read_image_header_from_bytes(bytes);
    if (header) return std::make_pair(header->width, header->height);
  } catch (const RuntimeError&) {
    // A damaged header declares nothing that could be trusted.
  }
  return std::nullopt;
}

// Whether an image must reach a provider only in a lossless encoding; the
// store is asked for a profile last, because that materialises a source.
bool must_stay_lossless(const image_io::ImageStore& store, const ImageResult& image) {
  if (image.lossless || image.bit_depth > 8 || image.uses_alpha || image.icc_path.has_value()) return true;
  const auto icc = store.load_icc(image);
  return icc.has_value() && !icc->empty();
}

// 8-bit samples of any depth the provider pixels come in (16-bit samples
// keep their high byte).
cv::Mat to_eight_bit(const cv::Mat& pixels) {
  if (pixels.depth() == CV_8U) return pixels;
  cv::Mat out;
  if (pixels.depth() == CV_16U) {
    pixels.convertTo(out, CV_8U, 1.0 / 256.0);
    return out;
  }
  throw TypeError("Provider pixels must be 8-bit or 16-bit");
}

std::string size_text(int width, int height) { return fmt::format("{}\u00d7{}", width, height); }

}  // namespace

std::string _provider_key(const graph::NodeContext& context, std::string_view field, std::string_view label) {
  const std::optional<std::string> stored = context.services().settings.effective_key(field);
  if (!stored || stored->empty()) throw ValueError(fmt::format("{} API key is missing. Add it in Settings.", label));
  const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  const std::string key = core::strip_text(*stored);
  bool valid = !std::any_of(stored->begin(), stored->end(), control);
  for (std::size_t i = 0; valid && i < key.size();) {
    char32_t code_point = 0;
    i += core::next_code_point(key, i, code_point);
    if (is_blank(code_point) || (code_point >= 0x80 && code_point < 0xa0)) valid = false;
  }
  if (key.empty()) throw ValueError(fmt::format("{} API key is missing. Add it in Settings.", label));
  if (!valid) throw ValueError(fmt::format("{} API key is invalid. Add it again in Settings.", label));
  return key;
}

void _provider_error(const net::HttpResponse& response, std::string_view label) {
  core::Json body = core::Json::object();
  try {
    body = core::parse_json(response.body);
  } catch (const std::exception&) {
    body = core::Json::object();
  }
  std::string detail;
  if (body.is_object()) {
    const auto error = body.find("error");
    if (error != body.end() && error->is_object()) {
      const auto message = error->find("message");
      if (message != error->end() && !message->is_null()) detail = core::text_form(*message);
    } else if (error != body.end() && core::truth_value(*error)) {
      detail = core::text_form(*error);
    }
    if (detail.empty()) {
      const auto message = body.find("message");
      if (message != body.end() && !message->is_null()) detail = core::text_form(*message);
    }
  }
  std::string text = fmt::format("{} failed (HTTP {})", label, response.status);
  if (!detail.empty()) text += ": " + detail;
  throw RuntimeError(text);
}

std::vector<bool> _provider_lossless_inputs(const graph::NodeContext& context, const core::Mapping& inputs) {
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

bool _provider_lossless_input(const core::Mapping& params, std::size_t index) {
  const core::Value* flags = params.find(LOSSLESS_INPUTS_PARAM);
  if (flags == nullptr) return false;
  const std::vector<core::Value>* items = nullptr;
  if (const auto* list = flags->get_if<core::List>()) items = list;
  if (const auto* tuple = flags->get_if<core::Tuple>()) items = &tuple->items;
  return items != nullptr && index < items->size() && (*items)[index].is_bool() && (*items)[index].as_bool();
}

cv::Mat _provider_input_pixels(const ImageResult& image, const cv::Mat& bgr, const cv::Mat& alpha) {
  if (!image.uses_alpha) return bgr;
  cv::Mat bgra;
  cv::merge(std::vector<cv::Mat>{bgr, alpha}, bgra);
  return bgra;
}

CloudInputs _cloud_inputs(const graph::NodeContext& context, const core::Mapping& inputs, const core::Mapping* params) {
  const core::Value* primary = inputs.find("image");
  if (primary == nullptr) throw KeyError("image");
  CloudInputs loaded;
  loaded.primary = ImageResult::from_value(*primary);
  image_io::ImageStore& store = store_of(context);
  image_io::BgrAlpha split = image_io::split_bgr_alpha_u8(store.load(loaded.primary));
  loaded.bgr = std::move(split.bgr);
  loaded.alpha = std::move(split.alpha);
  if (const core::Value* references = inputs.find("reference"); references != nullptr) {
    for (const auto& reference : image_io::normalize_references(*references)) {
      loaded.references.push_back(image_io::split_bgr_alpha_u8(store.load(reference)).bgr);
    }
  }
  const core::Value* prompt = inputs.find("prompt");
  if ((prompt == nullptr || prompt->is_null()) && params != nullptr) prompt = params->find("prompt");
  if (prompt != nullptr && !prompt->is_null()) loaded.prompt = core::text_form(*prompt);
  return loaded;
}

std::string _tile_preserving_prompt(std::string_view prompt, std::string_view image_name) {
  return storage::tile_preserving_prompt(prompt, image_name);
}

std::string _tile_editor_role_prompt(std::string_view prompt, std::string_view image_name,
                                     std::int64_t reference_count) {
  return storage::tile_editor_role_prompt(prompt, image_name, reference_count);
}

CloudProgress _cloud_progress(const graph::NodeContext& context) {
  return [&context](double completed, double total, const std::string& message) {
    const auto whole = [](double value) {
      return static_cast<std::int64_t>(std::clamp(std::trunc(value), -9.0e18, 9.0e18));
    };
    const std::int64_t count = whole(total);
    const std::int64_t done = std::clamp<std::int64_t>(whole(completed), 0, std::max<std::int64_t>(count, 0));
    context.progress(done, count,
                     executor::ProgressDetails{.item = message.empty() ? std::nullopt : std::optional(message)});
  };
}

std::optional<std::string> _normalize_provider_format(std::string_view text) {
  std::string word = core::ascii_lower(core::strip_text(text));
  const auto dots = word.find_first_not_of('.');
  word = dots == std::string::npos ? std::string() : word.substr(dots);
  if (word == "jpe" || word == "jpeg" || word == "jpg") return "jpg";
  if (word == "tif" || word == "tiff") return "tiff";
  if (word == "png" || word == "webp") return word;
  return std::nullopt;
}

ImageResult _cloud_result(const graph::NodeContext& context, const ImageResult& primary, const cv::Mat& source_alpha,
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
  if (source_alpha.size() != bgr.size()) {
    alpha = cv::Mat(bgr.size(), CV_8UC1, cv::Scalar(255));
    has_alpha = false;
    context.log(
        fmt::format("WARNING: provider returned {} for a {} source. The source alpha could not be preserved "
                    "because the dimensions differ.",
                    returned, requested));
  }
  if (provider_alpha) {
    alpha = *provider_alpha;
    double lowest = 255;
    cv::minMaxLoc(alpha, &lowest);
    has_alpha = lowest < 255;
  }
  image_io::ImageStore& store = store_of(context);
  return store.persist(
      image_io::combine_bgr_alpha(bgr, alpha),
      {.space = primary.space,
       .icc = store.load_icc(primary),
       .has_alpha = has_alpha,
       .name = fmt::format("{}_{}", prefix, primary.name.empty() ? "image" : primary.name),
       .provider_format = provider_format ? _normalize_provider_format(*provider_format) : std::nullopt,
       .lossless = false});
}

std::optional<std::string> _encoded_image_format(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (bytes.starts_with("\xff\xd8\xff")) return "jpg";
  if (bytes.starts_with(std::string_view("II*\0", 4)) || bytes.starts_with(std::string_view("MM\0*", 4))) {
    return "tiff";
  }
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

DecodedProviderImage _decode_generated_image(std::string_view bytes, std::string_view label) {
  DecodedProviderImage decoded;
  decoded.format = _encoded_image_format(bytes);
  // The declared size is checked before a single pixel is decoded: a small
  // file can declare a canvas that would take all memory.
  const auto size = declared_size(bytes);
  if (!size) throw RuntimeError(fmt::format("{} returned an unreadable image.", label));
  if (size->first <= 0 || size->second <= 0) throw RuntimeError(fmt::format("{} returned an unreadable image.", label));
  if (size->first > RESULT_DECODE_PIXELS / size->second) {
    throw RuntimeError(fmt::format("{} returned an image too large to decode safely.", label));
  }
  cv::Mat pixels;
  try {
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
    pixels = cv::imdecode(buffer, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    pixels.release();
  }
  if (pixels.empty()) throw RuntimeError(fmt::format("{} returned an unreadable image.", label));
  switch (pixels.channels()) {
    case 1: cv::cvtColor(pixels, decoded.pixels, cv::COLOR_GRAY2BGRA); break;
    case 3: cv::cvtColor(pixels, decoded.pixels, cv::COLOR_BGR2BGRA); break;
    case 4:
      decoded.pixels = std::move(pixels);
      decoded.has_alpha = true;
      break;
    default: throw RuntimeError(fmt::format("{} returned an unsupported image format.", label));
  }
  return decoded;
}

std::string download_result_bytes(const net::HttpClient& client, const std::string& url, std::string_view label,
                                  const std::function<void()>& check_cancelled) {
  const std::string unsupported = fmt::format("{} returned an unsupported result location.", label);
  if (!core::ascii_lower(url).starts_with("https://")) throw RuntimeError(unsupported);
  net::HttpResponse response;
  try {
    response = client.get(url, {.connect_timeout_seconds = RESULT_DOWNLOAD_TIMEOUT_SECONDS,
                                .inactivity_timeout_seconds = RESULT_DOWNLOAD_TIMEOUT_SECONDS,
                                .max_bytes = RESULT_DOWNLOAD_BYTES,
                                .follow_redirects = true,
                                .check_cancelled = check_cancelled});
  } catch (const net::LocationError&) {
    throw RuntimeError(unsupported);
  } catch (const net::ResponseTooLargeError&) {
    throw RuntimeError(fmt::format("{} result exceeds the 64 MB download limit.", label));
  }
  if (response.status >= 400) {
    throw RuntimeError(fmt::format("{} result download failed (HTTP {}).", label, response.status));
  }
  return std::move(response.body);
}

DecodedProviderImage _download_generated_item(const net::HttpClient& client, const core::Json& item,
                                              std::string_view label, const std::function<void()>& check_cancelled) {
  const auto text_member = [&](const char* name) -> std::string {
    if (!item.is_object()) return {};
    const auto found = item.find(name);
    return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  if (const std::string encoded = text_member("b64_json"); !encoded.empty()) {
    return _decode_generated_image(core::base64_decode_lenient(encoded), label);
  }
  const std::string url = text_member("url");
  if (url.empty()) throw RuntimeError(fmt::format("{} returned no usable image output.", label));
  return _decode_generated_image(download_result_bytes(client, url, label, check_cancelled), label);
}

void _announce_artifact(const graph::NodeContext& context, const image_io::ImageResult& image) {
  core::Mapping announced;
  announced.set("content_sha256", core::Value(image.content_sha256));
  context.emit("artifact", announced);
}

std::vector<ImageResult> _persist_provider_items(const graph::NodeContext& context, const net::HttpClient& client,
                                                 const core::Json& items, std::string_view label,
                                                 std::string_view prefix) {
  if (!items.is_array()) throw RuntimeError(fmt::format("{} returned no image collection.", label));
  std::vector<ImageResult> stored;
  const auto check_cancelled = [&context] { context.check_cancelled(); };
  std::size_t counter = 0;
  for (const auto& item : items) {
    ++counter;
    if (!item.is_object()) continue;
    const DecodedProviderImage decoded = _download_generated_item(client, item, label, check_cancelled);
    ImageResult image = store_of(context).persist(decoded.pixels, {.space = "srgb",
                                                                   .icc = std::nullopt,
                                                                   .has_alpha = decoded.has_alpha,
                                                                   .name = fmt::format("{}-{}.png", prefix, counter),
                                                                   .provider_format = decoded.format,
                                                                   .lossless = false});
    _announce_artifact(context, image);
    stored.push_back(std::move(image));
  }
  if (stored.empty()) throw RuntimeError(fmt::format("{} returned no usable images.", label));
  return stored;
}

PreparedImage _prepared_provider_image(const graph::NodeContext& context, const ImageResult& image) {
  const image_io::ImageStore& store = store_of(context);
  const bool lossless = must_stay_lossless(store, image);
  const std::shared_ptr<const image_io::PixelArray> pixels = store.shared_pixels(image);
  PrepareOptions options;
  options.adaptive = true;
  options.allowed_types =
      lossless ? std::vector<std::string>{"image/png"} : std::vector<std::string>{"image/png", "image/jpeg"};
  return prepare_provider_images({image_io::mat_view(*pixels)}, options).front();
}

std::string _encoded_image_data_url(const graph::NodeContext& context, const ImageResult& image, bool adaptive) {
  if (adaptive) {
    const PreparedImage prepared = _prepared_provider_image(context, image);
    return "data:" + prepared.content_type() + ";base64," + core::base64_encode(prepared.content());
  }
  return _encoded_pixels_data_url(store_of(context).load(image), image.name);
}

std::string _encoded_pixels_data_url(const image_io::PixelArray& pixels, std::string_view name) {
  std::vector<unsigned char> encoded;
  bool ok = false;
  try {
    ok = cv::imencode(".png", image_io::mat_view(pixels), encoded);
  } catch (const cv::Exception&) {
    ok = false;
  }
  if (!ok) throw ValueError(fmt::format("Could not encode {}.", name.empty() ? "input image" : name));
  return "data:image/png;base64," +
         core::base64_encode(std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
}

cv::Mat _cover_source(const cv::Mat& source, int width, int height) {
  const double scale = std::max(static_cast<double>(width) / std::max(source.cols, 1),
                                static_cast<double>(height) / std::max(source.rows, 1));
  const int resized_width = std::max(width, static_cast<int>(core::round_half_even(source.cols * scale)));
  const int resized_height = std::max(height, static_cast<int>(core::round_half_even(source.rows * scale)));
  cv::Mat resized;
  cv::resize(source, resized, cv::Size(resized_width, resized_height), 0, 0,
             scale < 1.0 ? cv::INTER_AREA : cv::INTER_CUBIC);
  const int left = std::max(0, (resized_width - width) / 2);
  const int top = std::max(0, (resized_height - height) / 2);
  return resized(cv::Rect(left, top, width, height)).clone();
}

cv::Mat _cloud_provider_result(const cv::Mat& provider_pixels, const cv::Mat& source_bgr, bool match_color) {
  if (!match_color) return provider_pixels.clone();
  if (provider_pixels.channels() == 4) {
    const image_io::BgrAlpha split = image_io::split_bgr_alpha_u8(provider_pixels);
    const cv::Mat matched = _cloud_provider_result(split.bgr, source_bgr, true);
    cv::Mat joined;
    cv::merge(std::vector<cv::Mat>{matched, split.alpha}, joined);
    return joined;
  }
  return _match_global_color(provider_pixels, _cover_source(source_bgr, provider_pixels.cols, provider_pixels.rows));
}

}  // namespace tessary::providers
