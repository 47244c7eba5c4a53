/*
 * Turns a cloud provider's answer into pixels or a worded error, and shapes the pixels and prompts
 * that go out. A returned item enters through download_generated_item: inline base64 goes straight
 * to decode_generated_image, while a URL first passes download_result_bytes. The decoder compares
 * the size declared in the header with the pixel limit before it decodes, then widens grey and BGR
 * to BGRA. cloud_provider_result can afterwards lay the source over those pixels with cover_source
 * and match their colours. The caller's label opens the error texts, so one set of helpers serves
 * several providers.
 */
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
#include "core/json_members.hpp"
#include "core/text_rules.hpp"
#include "image_io/image_header.hpp"
#include "image_io/image_store.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/face_crop.hpp"
#include "providers/cloud_edit.hpp"
#include "settings/config_store.hpp"
#include "storage/interface_contracts.hpp"

namespace tessary::providers {

namespace {

using image_io::ImageResult;

// The declared width and height of encoded bytes, read from their header
// without decoding; nothing when no header can be read.
std::optional<std::pair<std::int64_t, std::int64_t>> declared_size(std::string_view bytes) {
  try {
    const auto header = image_io::read_image_header_from_bytes(bytes);
    if (header) return std::make_pair(header->width, header->height);
  } catch (const RuntimeError&) {
    // A damaged header declares nothing that could be trusted.
  }
  // Reached both when the reader finds no header and when it throws; decode_generated_image
  // reports either case as an unreadable image.
  return std::nullopt;
}

}  // namespace

void provider_error(const net::HttpResponse& response, std::string_view label) {
  core::Json body = core::Json::object();
  // An error body need not be JSON, for example an HTML page from a gateway. A parse failure
  // leaves an empty object, so the caller still gets the label and the HTTP status instead of a
  // parser error.
  try {
    body = core::parse_json(response.body);
  } catch (const std::exception&) {
    body = core::Json::object();
  }
  std::string detail;
  // The lookups need an object; an array or bare string body adds no detail. With label "X",
  // status 429 and body {"error":{"message":"quota"}}, the text becomes "X failed (HTTP 429):
  // quota".
  if (body.is_object()) {
    const auto error = body.find("error");
    if (error != body.end() && error->is_object()) {
      const auto message = error->find("message");
      if (message != error->end() && !message->is_null()) detail = core::text_form(*message);
    } else if (error != body.end() && core::truth_value(*error)) {
      detail = core::text_form(*error);
    }
    // Also covers an `error` object whose message is absent, null or empty:
    // {"error":{},"message":"busy"} still yields "busy".
    if (detail.empty()) {
      const auto message = body.find("message");
      if (message != body.end() && !message->is_null()) detail = core::text_form(*message);
    }
  }
  std::string text = fmt::format("{} failed (HTTP {})", label, response.status);
  if (!detail.empty()) text += ": " + detail;
  throw RuntimeError(text);
}

// The flags may arrive as a list or a tuple, so both are reduced to one vector pointer. A missing
// key, another type, an index past the end or a non-boolean entry such as 1 all count as not
// lossless.
bool provider_lossless_input(const core::Mapping& params, std::size_t index) {
  const core::Value* flags = params.find(LOSSLESS_INPUTS_PARAM);
  if (flags == nullptr) return false;
  const std::vector<core::Value>* items = nullptr;
  if (const auto* list = flags->get_if<core::List>()) items = list;
  if (const auto* tuple = flags->get_if<core::Tuple>()) items = &tuple->items;
  return items != nullptr && index < items->size() && (*items)[index].is_bool() && (*items)[index].as_bool();
}

// Without alpha the returned Mat shares its buffer with `bgr`, so writing into it changes the
// caller's image; with alpha it is a new buffer. cv::merge needs both inputs to have the same size
// and depth.
cv::Mat provider_input_pixels(const ImageResult& image, const cv::Mat& bgr, const cv::Mat& alpha) {
  if (!image.uses_alpha) return bgr;
  cv::Mat bgra;
  cv::merge(std::vector<cv::Mat>{bgr, alpha}, bgra);
  return bgra;
}

std::string tile_preserving_prompt(std::string_view prompt, std::string_view image_name) {
  return storage::tile_preserving_prompt(prompt, image_name);
}

std::string tile_editor_role_prompt(std::string_view prompt, std::string_view image_name,
                                    std::int64_t reference_count) {
  return storage::tile_editor_role_prompt(prompt, image_name, reference_count);
}

std::optional<std::string> provider_format_from_text(std::string_view text) {
  std::string word = core::ascii_lower(core::strip_text(text));
  // Only leading dots go: " .JPEG " becomes "jpg", while "png." matches nothing. A text made only
  // of dots ends up empty and so has no format.
  const auto dots = word.find_first_not_of('.');
  word = dots == std::string::npos ? std::string() : word.substr(dots);
  if (word == "jpe" || word == "jpeg" || word == "jpg") return "jpg";
  if (word == "tif" || word == "tiff") return "tiff";
  if (word == "png" || word == "webp") return word;
  return std::nullopt;
}

std::optional<std::string> encoded_image_format(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (bytes.starts_with("\xff\xd8\xff")) return "jpg";
  // The explicit length 4 is needed because both signatures contain a zero byte; built from the
  // plain literals, the views would end at "II*" and "MM".
  if (bytes.starts_with(std::string_view("II*\0", 4)) || bytes.starts_with(std::string_view("MM\0*", 4))) {
    return "tiff";
  }
  // RIFF is a container shared with other formats, so the tag at offset 8 decides. The length test
  // comes first because substr throws when its start lies past the end.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

DecodedProviderImage decode_generated_image(std::string_view bytes, std::string_view label) {
  DecodedProviderImage decoded;
  decoded.format = encoded_image_format(bytes);
  // The declared size is checked before a single pixel is decoded: a small
  // file can declare a canvas that would take all memory.
  const auto size = declared_size(bytes);
  if (!size) throw RuntimeError(fmt::format("{} returned an unreadable image.", label));
  // Must precede the division below, which would otherwise divide by a zero height.
  if (size->first <= 0 || size->second <= 0) throw RuntimeError(fmt::format("{} returned an unreadable image.", label));
  // Dividing the limit avoids the overflow that width times height could cause. At height 12,500
  // the quotient is 20,000, so a width of 20,000 passes and 20,001 is refused.
  if (size->first > RESULT_DECODE_PIXELS / size->second) {
    throw RuntimeError(fmt::format("{} returned an image too large to decode safely.", label));
  }
  cv::Mat pixels;
  try {
    // The Mat only borrows the bytes, without a copy; its constructor wants a non-const pointer,
    // hence the cast.
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
    pixels = image_io::imdecode(buffer, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    pixels.release();
  }
  if (pixels.empty()) throw RuntimeError(fmt::format("{} returned an unreadable image.", label));
  // The conversions keep the bit depth and add an opaque alpha. has_alpha stays false for them, so
  // callers can tell an added alpha from one the file carried.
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
  net::Download response;
  try {
    response = download_paid_result(client, {}, RESULT_DOWNLOAD_RETRY, url,
                                    {.connect_timeout_seconds = RESULT_DOWNLOAD_TIMEOUT_SECONDS,
                                     .inactivity_timeout_seconds = RESULT_DOWNLOAD_TIMEOUT_SECONDS,
                                     .max_bytes = RESULT_DOWNLOAD_BYTES,
                                     .check_cancelled = check_cancelled},
                                    {.check_cancelled = check_cancelled});
  } catch (const net::LocationError&) {
    throw RuntimeError(unsupported);
  } catch (const net::ResponseTooLargeError&) {
    // The 64 MB in this text is written out, so it must change together with
    // RESULT_DOWNLOAD_BYTES.
    throw RuntimeError(fmt::format("{} result exceeds the 64 MB download limit.", label));
  }
  // Error statuses come back as ordinary responses, and without this test an error page would be
  // passed on as image bytes.
  if (response.status >= 400) {
    throw RuntimeError(fmt::format("{} result download failed (HTTP {}).", label, response.status));
  }
  return std::move(response.body);
}

DecodedProviderImage download_generated_item(const net::HttpClient& client, const core::Json& item,
                                             std::string_view label, const std::function<void()>& check_cancelled) {
  // Inline data wins over a URL, and if it fails to decode the error goes out without trying the
  // URL.
  if (const std::string encoded = core::text_or_empty(item, "b64_json"); !encoded.empty()) {
    return decode_generated_image(core::base64_decode_lenient(encoded), label);
  }
  const std::string url = core::text_or_empty(item, "url");
  if (url.empty()) throw RuntimeError(fmt::format("{} returned no usable image output.", label));
  return decode_generated_image(download_result_bytes(client, url, label, check_cancelled), label);
}

std::string encoded_pixels_data_url(const image_io::PixelArray& pixels, std::string_view name) {
  std::vector<unsigned char> encoded;
  bool ok = false;
  try {
    ok = image_io::imencode(".png", image_io::mat_view(pixels), encoded);
  } catch (const cv::Exception&) {
    ok = false;
  }
  // A refused encode and an OpenCV exception end in the same ValueError; an unnamed image is
  // called "input image".
  if (!ok) throw ValueError(fmt::format("Could not encode {}.", name.empty() ? "input image" : name));
  return "data:image/png;base64," +
         core::base64_encode(std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
}

cv::Mat cover_source(const cv::Mat& source, int width, int height) {
  // The larger ratio makes both sides reach the target. For a 400x300 source and a 200x200 target
  // the ratios are 0.5 and 0.667, so the resize gives 267x200 and the crop starts at left 33, top
  // 0.
  const double scale = std::max(static_cast<double>(width) / std::max(source.cols, 1),
                                static_cast<double>(height) / std::max(source.rows, 1));
  // The lower bound keeps rounding from leaving a side short of the target, which would put the
  // crop rectangle outside the image.
  const int resized_width = std::max(width, static_cast<int>(core::round_half_even(source.cols * scale)));
  const int resized_height = std::max(height, static_cast<int>(core::round_half_even(source.rows * scale)));
  cv::Mat resized;
  cv::resize(source, resized, cv::Size(resized_width, resized_height), 0, 0,
             scale < 1.0 ? cv::INTER_AREA : cv::INTER_CUBIC);
  const int left = std::max(0, (resized_width - width) / 2);
  const int top = std::max(0, (resized_height - height) / 2);
  // The clone detaches the crop from the larger resized buffer, which can then be freed.
  return resized(cv::Rect(left, top, width, height)).clone();
}

cv::Mat cloud_provider_result(const cv::Mat& provider_pixels, const cv::Mat& source_bgr, bool match_color) {
  if (!match_color) return provider_pixels.clone();
  // Colour matching runs on three channels, so BGRA is split, its BGR part goes through this
  // function once more, and the untouched alpha is joined back.
  if (provider_pixels.channels() == 4) {
    const image_io::BgrAlpha split = image_io::split_bgr_alpha_u8(provider_pixels);
    const cv::Mat matched = cloud_provider_result(split.bgr, source_bgr, true);
    cv::Mat joined;
    cv::merge(std::vector<cv::Mat>{matched, split.alpha}, joined);
    return joined;
  }
  return imaging::match_global_color(provider_pixels,
                                     cover_source(source_bgr, provider_pixels.cols, provider_pixels.rows));
}

}  // namespace tessary::providers
