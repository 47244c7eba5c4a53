#include "provider_frame/byteplus_seedream.hpp"

#include <charconv>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/byte_encoding.hpp"
#include "core/digest.hpp"
#include "executor/node_context.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_header.hpp"
#include "image_io/image_store.hpp"
#include "image_io/opencv_codecs.hpp"
#include "provider_frame/byteplus_requests.hpp"
#include "provider_frame/fal_subscription.hpp"
#include "provider_frame/paid_post.hpp"
#include "providers/byteplus_provider.hpp"
#include "providers/fal_provider.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "providers/paid_job.hpp"
#include "providers/provider_input_preparation.hpp"
#include "providers/provider_transport.hpp"
#include "storage/cache_store.hpp"

namespace tessary::provider_frame {

using namespace providers;
namespace byteplus_seedream {

using core::Json;

// Shared by the header, size and format checks; bytes that pass those but do not decode get their
// own wording.
constexpr const char* MISMATCHED =
    "BytePlus returned an unreadable or mismatched image. The request was not resubmitted.";

// The sides of "{width}x{height}", or nothing for a named size.
std::optional<std::pair<std::int64_t, std::int64_t>> sides_of(std::string_view size) {
  // For "1024x768" the `x` is at index 4, so the first four characters give 1024 and the rest
  // gives 768. "2K" has no `x` and yields nothing, which leaves the size unchecked.
  const auto x = size.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  std::int64_t width = 0;
  std::int64_t height = 0;
  const auto w = std::from_chars(size.data(), size.data() + x, width);
  const auto h = std::from_chars(size.data() + x + 1, size.data() + size.size(), height);
  // Both end pointers must land exactly where their number should stop, since from_chars accepts a
  // valid prefix: "1024x768px" would otherwise pass as 1024 by 768.
  if (w.ec != std::errc() || h.ec != std::errc() || w.ptr != size.data() + x || h.ptr != size.data() + size.size()) {
    return std::nullopt;
  }
  return std::pair{width, height};
}

}  // namespace byteplus_seedream

namespace bps = byteplus_seedream;

// Works from cheap checks to costly ones: address, byte limit, status, header, format, and only
// then a full decode. Any failure throws, so a returned image always has non-empty pixels.
SeedreamImage byteplus_download_image(const net::HttpClient& http, const core::Json& url,
                                      std::string_view expected_size, std::string_view expected_format) {
  const std::string address = byteplus_output_url(url);
  net::Download response;
  try {
    // No redirect is followed, because only this address went through `byteplus_output_url`; a
    // redirect target would not have been checked.
    response = providers::download_paid_result(
        http, {}, providers::RESULT_DOWNLOAD_RETRY, address,
        {.total_timeout_seconds = 240.0, .max_bytes = BYTEPLUS_MAX_RESULT_IMAGE_BYTES, .max_redirects = 0});
  } catch (const net::ResponseTooLargeError&) {
    throw RuntimeError("BytePlus image exceeds the supported download size.");
  }
  if (response.status < 200 || response.status >= 300) {
    throw RuntimeError(fmt::format("BytePlus image download failed (HTTP {}).", response.status));
  }
  SeedreamImage image;
  image.bytes = std::move(response.body);
  std::optional<image_io::ImageHeader> header;
  // A header that cannot be parsed is treated like one of an unwanted kind, so both end in the
  // same message below.
  try {
    header = image_io::read_image_header_from_bytes(image.bytes);
  } catch (const Error&) {
    header.reset();
  }
  const bool known = header && (header->format == "PNG" || header->format == "JPEG");
  const auto wanted = bps::sides_of(expected_size);
  // The sign tests come first so that the division never sees a zero height. Dividing the limit
  // avoids multiplying two large sides: at height 4000 the widest accepted image is 20,000,000 /
  // 4000 = 5000 pixels. Multi-frame files are refused too, all before any pixel memory is
  // allocated.
  if (!known || header->width <= 0 || header->height <= 0 ||
      header->width > SEEDREAM_MAX_RESULT_PIXELS / header->height || header->multiple_frames ||
      (wanted && (header->width != wanted->first || header->height != wanted->second))) {
    throw RuntimeError(bps::MISMATCHED);
  }
  image.format = header->format == "PNG" ? "png" : "jpeg";
  if (image.format != expected_format) throw RuntimeError(bps::MISMATCHED);
  try {
    // The Mat is a one-row view over `image.bytes`, not a copy, so the bytes must stay in place
    // during the decode. IMREAD_UNCHANGED keeps the file's own channels and depth, which is why
    // grey images are converted afterwards.
    image.pixels = image_io::imdecode(cv::Mat(1, static_cast<int>(image.bytes.size()), CV_8UC1, image.bytes.data()),
                                      cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    // Releasing the pixels sends a thrown decode error and a silent empty result through the same
    // check below.
    image.pixels.release();
  }
  if (image.pixels.empty())
    throw RuntimeError("BytePlus returned an unreadable image. The request was not resubmitted.");
  if (image.pixels.channels() == 1) cv::cvtColor(image.pixels, image.pixels, cv::COLOR_GRAY2BGR);
  return image;
}

std::vector<image_io::ImageResult> byteplus_generate_images(const graph::NodeContext& context,
                                                            const net::HttpClient& http,
                                                            const BytePlusProfiles& profiles,
                                                            const SeedreamRequest& request,
                                                            const SeedreamCapture& capture) {
  const auto profile = profiles.execution_profile(request.model);
  const auto settings = profiles.execution_settings(request.model, request.params);
  // Refused here, before any input is prepared: settings, prompt, counts.
  std::vector<std::string> placeholders;
  // One address per input image, so the rules on image counts see the same number as the real
  // request will.
  for (std::size_t i = 0; i < request.images.size(); ++i) {
    placeholders.push_back(fmt::format("https://placeholder.invalid/input-{}.png", i));
  }
  (void)profiles.image_request(request.model, request.mode, request.params, request.prompt, placeholders);

  // Only PNG is allowed here and adaptive mode is off, with a limit on each image as well as on
  // their sum.
  const std::vector<PreparedImage> prepared =
      prepare_provider_images(request.images, {.byte_limit = static_cast<std::int64_t>(BYTEPLUS_MAX_IMAGE_BYTES),
                                               .adaptive = false,
                                               .allowed_types = {"image/png"},
                                               .original_contents = std::nullopt,
                                               .aggregate_byte_limit = SEEDREAM_MAX_INPUT_TOTAL_BYTES});
  std::vector<std::string> urls;
  for (const auto& image : prepared) {
    urls.push_back("data:" + image.content_type() + ";base64," + core::base64_encode(image.content()));
  }
  const Json body = profiles.image_request(request.model, request.mode, request.params, request.prompt, urls);
  // The JSON body owns its own copy of the base64 text, so this one is dropped rather than held
  // through all the requests.
  urls.clear();
  context.check_cancelled();
  // Looked up before the loop, so a missing key fails before the first paid POST.
  const std::string key = provider_key(context, "byteplus_api_key", "BytePlus");

  // One image is assumed when the settings give no count. With n = 4, the pass for k = 2 reports
  // progress 0.5 and "generating image 3/4".
  const std::int64_t n = settings->value("num_images", std::int64_t{1});
  const std::string size = body.value("size", "");
  // The expected format is taken from the body, else from the profile, else "png". It is later
  // compared with the format found in the downloaded header.
  const std::string format = body.contains("output_format") ? body["output_format"].get<std::string>()
                                                            : profile->value("provider_output_format", "png");
  const std::string model(request.model);
  std::vector<image_io::ImageResult> results;
  for (std::int64_t k = 0; k < n; ++k) {
    try {
      context.emit_progress(static_cast<double>(k) / static_cast<double>(n),
                            fmt::format("BytePlus {}: generating image {}/{}", model, k + 1, n));
      const Json answer = byteplus_post_json(context, http, BYTEPLUS_IMAGES_PATH, body, key);
      const auto data = answer.find("data");
      // An entry with an `error` member is refused even if it also has a url, and so is a list of
      // two or more images.
      if (data == answer.end() || !data->is_array() || data->size() != 1 || !(*data)[0].is_object() ||
          (*data)[0].contains("error")) {
        throw RuntimeError("BytePlus did not return exactly one image for this request.");
      }
      const SeedreamImage image = byteplus_download_image(http, (*data)[0].value("url", Json()), size, format);
      image_io::ImageResult result;
      try {
        result = capture(image.pixels, k + 1, image.format);
      } catch (...) {
        // The image is paid for: its bytes stay in the store even when the
        // node could not take it.
        context.services().image_store.store().put_bytes(core::sha256_hex(image.bytes),
                                                         image.format == "jpeg" ? ".jpg" : ".png", image.bytes);
        throw;
      }
      // A capture may return a result without a content hash; there is then nothing to announce,
      // but the image still counts.
      if (!result.content_sha256.empty()) {
        core::Mapping announced;
        announced.set("content_sha256", core::Value(result.content_sha256));
        context.emit("artifact", announced);
      }
      results.push_back(std::move(result));
    } catch (const std::exception& failure) {
      // With nothing kept yet, the caller gets the original exception. If the third of four
      // requests fails, the message says "returned 2 of 4 images" and the cause goes only to the
      // log; the throw ends the loop, so the fourth is never sent.
      if (results.empty()) throw;
      context.log(fmt::format("BytePlus request {} of {} failed: {}", k + 1, n, failure.what()));
      throw RuntimeError(fmt::format(
          "BytePlus returned {} of {} images. Completed images were preserved. Kiv did not retry the remaining "
          "requests.",
          results.size(), n));
    }
  }
  context.emit_progress(1.0, fmt::format("BytePlus {}: complete", model));
  return results;
}

}  // namespace tessary::provider_frame
