/*
 * Turns loosely shaped provider input and output into checked values for the edit clients: trimmed
 * keys become headers, error bodies become exceptions, and returned bytes become BGR pixels. In an
 * edit, control passes through edit_with_workflow, which validates the image, hands a crop or a
 * copy to the caller's callback and merges what comes back. The error functions funnel into one
 * private raiser, so the providers differ just in name and in which JSON member replaces a missing
 * message. The model ids are set during static initialisation and are constant afterwards.
 */
#include "providers/cloud_edit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/byte_encoding.hpp"
#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_header.hpp"
#include "image_io/opencv_codecs.hpp"
#include "imaging/face_crop.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::providers {

// Dynamically initialised, so a static initialiser in another source file may run first and must
// not read these two strings.
const std::string OPENAI_IMAGE_MODEL = model_override("TESSARY_OPENAI_IMAGE_MODEL", "gpt-image-2");
const std::string GEMINI_IMAGE_MODEL = model_override("TESSARY_GEMINI_IMAGE_MODEL", "gemini-3.1-flash-image");

namespace {

// A limit for raw body text alone; a detail taken from a JSON member is passed on uncut.
constexpr std::size_t ERROR_TEXT_CHARACTERS = 500;

// Throws before a header list exists, so a blank key ends the call ahead of any request built from
// it.
std::string trimmed_key(std::string_view key, const char* missing) {
  std::string trimmed = core::strip_text(key);
  if (trimmed.empty()) throw ValueError(missing);
  return trimmed;
}

// Which member of an `error` object stands in for a missing message.
enum class ErrorWording { KREA_OPENAI, GEMINI };

// The detail of a failed response, by the rules in the header.
std::string failure_detail(std::string_view body, ErrorWording wording) {
  core::Json parsed;
  bool parsed_ok = false;
  // A body that is not JSON, such as a proxy's HTML page, is no error here: parsed_ok stays false
  // and the raw text below serves as the detail.
  try {
    parsed = core::parse_json(body);
    parsed_ok = true;
  } catch (const Error&) {
  }
  std::string detail;
  if (parsed_ok && parsed.is_object()) {
    const auto error = parsed.find("error");
    if (error != parsed.end() && error->is_object()) {
      const char* fallback = wording == ErrorWording::GEMINI ? "status" : "code";
      // The first usable member wins, so a null message falls through to the fallback:
      // {"error":{"message":null,"code":"quota"}} gives "quota" for OpenAI, while Gemini would
      // look for "status" instead.
      for (const char* member : {"message", fallback}) {
        const auto found = error->find(member);
        if (found != error->end() && core::truth_value(*found)) {
          detail = core::text_form(*found);
          break;
        }
      }
    } else if (error != parsed.end() && core::truth_value(*error)) {
      detail = core::text_form(*error);
    }
    // Also reached when `error` was an object without a usable member, not just when it was
    // absent.
    if (detail.empty() && wording == ErrorWording::KREA_OPENAI) {
      const auto message = parsed.find("message");
      if (message != parsed.end() && core::truth_value(*message)) detail = core::text_form(*message);
    }
  }
  // Valid JSON with no recognised member lands here too, so the reader then sees the start of the
  // JSON itself.
  if (detail.empty()) detail = core::cut_code_points(core::strip_text(body), ERROR_TEXT_CHARACTERS);
  return detail;
}

[[noreturn]] void raise_failure(std::string_view provider, int status, std::string_view body, std::string_view action,
                                ErrorWording wording) {
  const std::string detail = failure_detail(body, wording);
  std::string message = fmt::format("{} {} failed (HTTP {})", provider, action, status);
  // Without a detail the message ends at the status, for example "Gemini image edit failed (HTTP
  // 503)".
  if (!detail.empty()) message += ": " + detail;
  throw RuntimeError(message);
}

}  // namespace

std::string model_override(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

std::string cloud_prompt(const std::optional<std::string>& prompt) {
  return prompt ? core::strip_text(*prompt) : std::string();
}

HeaderList krea_headers(std::string_view key) {
  return {{"Authorization", "Bearer " + trimmed_key(key, "A Krea API key is required.")}};
}

HeaderList openai_headers(std::string_view key) {
  return {{"Authorization", "Bearer " + trimmed_key(key, "An OpenAI API key is required.")}};
}

HeaderList gemini_headers(std::string_view key) {
  return {{"x-goog-api-key", trimmed_key(key, "A Gemini API key is required.")}, {"Content-Type", "application/json"}};
}

void krea_error(int status, std::string_view body, std::string_view action) {
  raise_failure("Krea", status, body, action, ErrorWording::KREA_OPENAI);
}

void openai_error(int status, std::string_view body, std::string_view action) {
  raise_failure("OpenAI", status, body, action, ErrorWording::KREA_OPENAI);
}

void gemini_error(int status, std::string_view body, std::string_view action) {
  raise_failure("Gemini", status, body, action, ErrorWording::GEMINI);
}

// An image that already fits comes back as the same cv::Mat, sharing its pixels with the argument,
// so a caller must not draw into the result. Otherwise both sides take one scale: 3000x2000 with a
// limit of 1536 gives 0.512 and so 1536x1024.
cv::Mat prep_reference(const cv::Mat& reference, int longest_edge) {
  if (reference.empty()) throw ValueError("A reference must be a valid BGR image.");
  const int longer = std::max(reference.cols, reference.rows);
  if (longer <= longest_edge) return reference;
  const double scale = static_cast<double>(longest_edge) / longer;
  // The floor of 1 matters for extreme shapes: a 4000x1 strip scales its short side to 0.384,
  // which rounds to 0, a size cv::resize rejects.
  const cv::Size size(std::max(1, imaging::round_to_int(reference.cols * scale)),
                      std::max(1, imaging::round_to_int(reference.rows * scale)));
  cv::Mat out;
  cv::resize(reference, out, size, 0, 0, cv::INTER_AREA);
  return out;
}

cv::Mat edit_with_workflow(const cv::Mat& image, const EditWorkflow& flow,
                           const std::function<cv::Mat(const cv::Mat& work)>& edit) {
  // Checked before the callback runs, because the callback is where a client sends its paid
  // request.
  if (image.empty() || image.type() != CV_8UC3) throw ValueError("A valid BGR image is required.");
  if (flow.crop_face) {
    const imaging::CropRecord crop = imaging::prep_crop(image, flow.target);
    // The callback may return another size than it was given; the crop's box and size go to
    // reinsert_face together with the edit so that it can be placed back.
    const cv::Mat edited = edit(crop.crop);
    imaging::ReinsertOptions reinsert;
    reinsert.match_color = flow.match_color;
    reinsert.soft_mask = flow.use_soft_mask;
    return imaging::reinsert_face(image, edited, crop.box, crop.size, reinsert);
  }
  // cv::Mat copies share pixels, so the clone keeps a callback that writes into its work image
  // from changing `image`, which is still needed as the colour reference below.
  const cv::Mat edited = edit(image.clone());
  return flow.match_color ? imaging::match_global_color(edited, image) : edited;
}

cv::Mat decode_color_image(std::string_view bytes, std::string_view unreadable, std::string_view too_large) {
  std::optional<image_io::ImageHeader> header;
  try {
    header = image_io::read_image_header_from_bytes(bytes);
  } catch (const RuntimeError&) {
    header.reset();
  }
  if (!header) throw RuntimeError(std::string(unreadable));
  // The comparison includes equality, so an image with exactly the guard's number of pixels is
  // refused as well.
  if (header->width * header->height >= image_io::IMAGE_DECOMPRESSION_GUARD_PIXELS) {
    throw RuntimeError(std::string(too_large));
  }
  const std::vector<std::uint8_t> encoded(bytes.begin(), bytes.end());
  cv::Mat decoded;
  try {
    decoded = image_io::imdecode(encoded, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    // Emptying the matrix sends a decoder exception and a decoder that returned nothing through
    // the same check and message.
    decoded.release();
  }
  if (decoded.empty()) throw RuntimeError(std::string(unreadable));
  return decoded;
}

cv::Mat decode_b64_image(std::string_view text) {
  return decode_color_image(core::base64_decode_lenient(text), "The API returned an unreadable image.",
                            "The API returned an image too large to decode safely.");
}

// Walks the answer with pointers into `result`, copying just the final string. That string may be
// empty, so callers test for it as well as for nothing.
std::optional<std::string> fal_result_image_url(const core::Json& result) {
  if (!result.is_object()) return std::nullopt;
  const core::Json* images = nullptr;
  if (const auto found = result.find("images"); found != result.end()) images = &*found;
  // An empty or null top-level "images" does not end the search:
  // {"images":[],"data":{"images":[{"url":"u"}]}} still yields "u".
  if (images == nullptr || !core::truth_value(*images)) {
    const auto data = result.find("data");
    if (data != result.end() && data->is_object()) {
      const auto nested = data->find("images");
      images = nested != data->end() ? &*nested : nullptr;
    }
  }
  // If "data" was no object, `images` may still point at the rejected top-level value, which these
  // checks turn into nothing.
  if (images == nullptr || !images->is_array() || images->empty() || !images->front().is_object()) {
    return std::nullopt;
  }
  const auto url = images->front().find("url");
  if (url == images->front().end() || !url->is_string()) return std::nullopt;
  return url->get<std::string>();
}

}  // namespace tessary::providers
