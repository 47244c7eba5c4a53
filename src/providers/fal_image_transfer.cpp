/*
 * Turns cv::Mat pixels into something a fal request can carry, and turns a fal answer back into
 * cv::Mat pixels. On the way out, both routes go through `prepared` and part ways after it: one
 * puts the encoded bytes inline, the other writes them to a temporary file and uploads that. On
 * the way back, URLs are picked out of the JSON, `download_fal_url` gets their bytes, and
 * `decode_checked` compares the declared size with the limit before OpenCV sees them. An answer of
 * unexpected shape yields an empty URL list, and the two download functions turn that into an
 * error.
 */
#include "providers/fal_image_transfer.hpp"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/byte_encoding.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/parallel_items.hpp"
#include "core/text_rules.hpp"
#include "image_io/image_header.hpp"
#include "image_io/opencv_codecs.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "providers/provider_input_preparation.hpp"

namespace tessary::providers {

namespace {

// How many masks decode at once.
constexpr std::size_t MASK_THREADS = 4;

// The preparation takes and returns a list, so one image goes in and the front one comes out.
// Without `byte_limit`, the default in PrepareOptions stays in force.
PreparedImage prepared(const cv::Mat& pixels, bool lossless, std::optional<std::int64_t> byte_limit) {
  PrepareOptions options;
  options.adaptive = true;
  options.allowed_types =
      lossless ? std::vector<std::string>{"image/png"} : std::vector<std::string>{"image/png", "image/jpeg"};
  if (byte_limit) options.byte_limit = *byte_limit;
  return prepare_provider_images({pixels}, options).front();
}

// A label as part of a file name: letters, digits, "-" and "_" kept, the
// rest "-".
std::string file_label(std::string_view label) {
  // For example "my mask.1" becomes "my-mask-1". The unsigned char matters, because std::isalnum
  // is undefined for negative values, which bytes above 127 would be as plain char on many
  // platforms.
  std::string out;
  for (const unsigned char c : label) out += std::isalnum(c) || c == '_' ? static_cast<char>(c) : '-';
  return out.empty() ? std::string("input") : out;
}

std::vector<std::string> urls_of(const core::Json& list) {
  std::vector<std::string> urls;
  // Anything but a list gives no URLs, and an unusable item is skipped rather than failing the
  // whole answer, so the result can be shorter than the list.
  if (!list.is_array()) return urls;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    const auto url = item.find("url");
    if (url == item.end() || url->is_null()) continue;
    std::string text = core::text_form(*url);
    if (!text.empty()) urls.push_back(std::move(text));
  }
  return urls;
}

std::string first_url(const core::Json& list) {
  // Stricter than `urls_of`: only the front item counts, and its `url` must be a string.
  if (!list.is_array() || list.empty() || !list.front().is_object()) return {};
  const auto url = list.front().find("url");
  return url != list.front().end() && url->is_string() ? url->get<std::string>() : std::string();
}

// Decodes result bytes after checking their declared size; `flags` as for
// cv::imdecode. Empty when nothing decodes.
cv::Mat decode_checked(std::string_view bytes, int flags) {
  std::optional<image_io::ImageHeader> header;
  try {
    header = image_io::read_image_header_from_bytes(bytes);
  } catch (const RuntimeError&) {
    header.reset();
  }
  // A zero height has to be turned away here, since the next check divides by it.
  if (!header || header->width <= 0 || header->height <= 0) return {};
  // Dividing avoids the overflow that width times height could hit. With a limit of 100 pixels and
  // a height of 30, the quotient is 3: width 3 passes (90 pixels) and width 4 is refused (120).
  // The throw sits outside both try blocks, so callers see it as its own error and not as an
  // unreadable image.
  if (header->width > RESULT_DECODE_PIXELS / header->height) {
    throw RuntimeError("FAL returned an image too large to decode safely.");
  }
  try {
    // This Mat is only a view of `bytes` and copies nothing, so `bytes` must outlive the decode.
    // The const_cast is there because the constructor takes a non-const pointer.
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
    return image_io::imdecode(buffer, flags);
  } catch (const cv::Exception&) {
    return {};
  }
}

}  // namespace

std::string array_data_url(const cv::Mat& pixels, bool lossless) {
  const PreparedImage copy = prepared(pixels, lossless, std::nullopt);
  return "data:" + copy.content_type() + ";base64," + core::base64_encode(copy.content());
}

std::string fal_upload_image(const FalClient& client, const cv::Mat& pixels, std::string_view label,
                             const std::filesystem::path& work_folder, bool lossless,
                             std::optional<std::int64_t> byte_limit) {
  const PreparedImage copy = prepared(pixels, lossless, byte_limit);
  // The encoding is chosen during preparation, so the suffix follows the copy's content type and
  // not the `lossless` flag.
  const char* suffix = copy.content_type() == "image/jpeg" ? ".jpg" : ".png";
  core::TemporaryFile file = core::create_temporary_file(work_folder, "tessary-" + file_label(label) + "-", suffix);
  core::write_all(file.fd.get(), copy.content());
  // Closed before the upload, which opens the file by its path.
  file.fd.close();
  // The temporary file removes itself on every path out.
  return client.upload_file(file.path);
}

std::vector<std::string> fal_image_urls(const core::Json& response) {
  if (!response.is_object()) return {};
  const auto images = response.find("images");
  if (images != response.end()) {
    std::vector<std::string> urls = urls_of(*images);
    // A single usable entry in `images` settles the answer; `image` and `data` are then not looked
    // at.
    if (!urls.empty()) return urls;
  }
  const auto image = response.find("image");
  if (image != response.end() && image->is_object()) {
    const auto url = image->find("url");
    if (url != image->end() && !url->is_null()) {
      std::string text = core::text_form(*url);
      if (!text.empty()) return {std::move(text)};
    }
  }
  std::string first;
  // A non-empty `images` list also keeps `data`.`images` from being tried; that one is read only
  // when `images` is absent, empty or not a list.
  if (images != response.end() && images->is_array() && !images->empty()) {
    first = first_url(*images);
  } else if (const auto data = response.find("data"); data != response.end() && data->is_object()) {
    const auto nested = data->find("images");
    if (nested != data->end()) first = first_url(*nested);
  }
  if (first.empty()) return {};
  return {first};
}

std::vector<std::string> fal_mask_urls(const core::Json& response) {
  if (!response.is_object()) return {};
  const auto masks = response.find("masks");
  return masks == response.end() ? std::vector<std::string>{} : urls_of(*masks);
}

std::string download_fal_url(const net::HttpClient& http, const std::string& url,
                             const std::function<void()>& check_cancelled) {
  // In "data:image/png;base64,AAAA" the comma is at index 21, so `head` is everything before it
  // and `rest` is "AAAA". Without a comma the URL falls through to the ordinary download.
  if (url.starts_with("data:")) {
    const auto comma = url.find(',');
    if (comma != std::string::npos) {
      const std::string_view head(url.data(), comma);
      const std::string_view rest(url.data() + comma + 1, url.size() - comma - 1);
      if (head.find(";base64") != std::string_view::npos) return core::base64_decode_lenient(rest);
      return std::string(rest);
    }
  }
  return download_result_bytes(http, url, "FAL", check_cancelled);
}

std::vector<cv::Mat> fal_download_images(const net::HttpClient& http, const core::Json& response, bool preserve_alpha,
                                         const FalImageSink& sink, const std::function<void()>& check_cancelled) {
  const std::vector<std::string> urls = fal_image_urls(response);
  if (urls.empty()) throw RuntimeError("FAL returned no usable image URL.");
  std::vector<cv::Mat> images;
  for (const auto& url : urls) {
    const std::string bytes = download_fal_url(http, url, check_cancelled);
    cv::Mat pixels = decode_checked(bytes, preserve_alpha ? cv::IMREAD_UNCHANGED : cv::IMREAD_COLOR);
    if (pixels.empty()) throw RuntimeError("FAL returned an unreadable image.");
    // Only single-channel images are widened; with `preserve_alpha`, a four-channel image stays as
    // decoded.
    if (pixels.channels() == 1) cv::cvtColor(pixels, pixels, cv::COLOR_GRAY2BGR);
    // The sink has to run before the move below, which leaves `pixels` empty.
    if (sink) sink(pixels);
    images.push_back(std::move(pixels));
  }
  return images;
}

std::vector<cv::Mat> fal_download_masks(const net::HttpClient& http, const core::Json& response,
                                        const std::function<void()>& check_cancelled) {
  const std::vector<std::string> urls = fal_mask_urls(response);
  if (urls.empty()) throw RuntimeError("FAL SAM 3 returned no usable masks.");
  std::vector<std::string> downloaded;
  downloaded.reserve(urls.size());
  for (const auto& url : urls) downloaded.push_back(download_fal_url(http, url, check_cancelled));
  // Decoding is most of the work here: the masks decode side by side.
  std::vector<cv::Mat> masks(downloaded.size());
  // `masks` already has its full size, so each item writes only its own slot, needs no lock, and
  // keeps the order of the URLs whichever decode ends first.
  core::run_items(masks.size(), MASK_THREADS, [&](std::size_t i) {
    masks[i] = decode_checked(downloaded[i], cv::IMREAD_UNCHANGED);
    if (masks[i].empty()) throw RuntimeError("FAL returned an unreadable SAM 3 mask.");
  });
  return masks;
}

bool alpha_below_full(const cv::Mat& pixels) {
  if (pixels.channels() != 4) return false;
  cv::Mat alpha;
  cv::extractChannel(pixels, alpha, 3);
  double lowest = 0;
  cv::minMaxLoc(alpha, &lowest);
  // Full opacity depends on the depth: a lowest alpha of 65534 in a 16-bit image counts as
  // transparent, while 255 in an 8-bit image does not.
  return lowest < (pixels.depth() == CV_16U ? 65535.0 : 255.0);
}

}  // namespace tessary::providers
