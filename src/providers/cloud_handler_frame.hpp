// cloud_handler_frame.hpp — the steps of a cloud provider node handler that
// need no run.
//
// Wording a provider's failure, the input pixels the provider clients work
// on, prompts of tile edits, decoding and downloading results (HTTPS only,
// capped in bytes and in pixels before any decode), data URLs of pixels and
// the cover crop and colour-matched result. The steps that read the run's
// settings and image store are the node frame's
// (provider_frame/cloud_node_frame.hpp).
//
// Stateless; any thread may call any function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "image_io/image_result.hpp"
#include "image_io/pixel_array.hpp"
#include "net/http_client.hpp"
#include "providers/paid_job.hpp"
#include "providers/provider_input_preparation.hpp"

namespace tessary::providers {

// Result downloads: the most bytes accepted, the most pixels a declared image
// size may hold before it is decoded, and how long a silent download waits.
inline constexpr std::size_t RESULT_DOWNLOAD_BYTES = 64'000'000;
inline constexpr std::int64_t RESULT_DECODE_PIXELS = 250'000'000;
inline constexpr double RESULT_DOWNLOAD_TIMEOUT_SECONDS = 240.0;
// A paid image result lost in transport, or answered 429 or 5xx, is tried
// again after 1, 2, 4, 4 ... s until 15 s after the first failure: a media
// host's passing trouble is waited out, and a run whose result host is down
// still fails within a quarter of a minute.
inline const WaitPolicy RESULT_DOWNLOAD_RETRY{.first_delay = std::chrono::seconds(1),
                                              .growth = 2.0,
                                              .longest_delay = std::chrono::seconds(4),
                                              .ceiling = std::chrono::seconds(15)};

// The parameter key under which a handler passes its lossless-protection
// flags down to nested provider helpers.
inline constexpr std::string_view LOSSLESS_INPUTS_PARAM = "_provider_lossless_inputs";

// Raises RuntimeError "{label} failed (HTTP {status})", with ": {detail}" when
// the body names one (its `error` object's `message`, a plain `error` value,
// else its `message`).
[[noreturn]] void provider_error(const net::HttpResponse& response, std::string_view label);

// Whether the flags stored under LOSSLESS_INPUTS_PARAM have `index` and that
// entry is exactly true.
bool provider_lossless_input(const core::Mapping& params, std::size_t index);

// BGRA (8-bit) when the image uses alpha, else the BGR array itself.
cv::Mat provider_input_pixels(const image_io::ImageResult& image, const cv::Mat& bgr, const cv::Mat& alpha);

// The inputs of an 8-bit cloud client.
struct CloudInputs {
  image_io::ImageResult primary;
  cv::Mat bgr;                      // CV_8UC3
  cv::Mat alpha;                    // CV_8UC1
  std::vector<cv::Mat> references;  // BGR only; reference alpha is dropped
  std::string prompt;
};

// The tile prompt wording of the packaged contract for planner tiles.
std::string tile_preserving_prompt(std::string_view prompt, std::string_view image_name);
std::string tile_editor_role_prompt(std::string_view prompt, std::string_view image_name, std::int64_t reference_count);

// A progress callback (completed, total, message): counts truncated to
// integers, completed clamped into 0..total, then the context's `progress`
// with the message as its item (none when empty). The total must be positive.
using CloudProgress = std::function<void(double completed, double total, const std::string& message)>;

// "jpg", "png", "webp" or "tiff" for a text (a value's text form) trimmed,
// lower-cased and without leading dots ("jpe" and "jpeg" are "jpg", "tif" is
// "tiff"); nothing for any other text.
std::optional<std::string> provider_format_from_text(std::string_view text);

// The format of encoded bytes by their signature: "png", "jpg", "tiff",
// "webp", or nothing.
std::optional<std::string> encoded_image_format(std::string_view bytes);

// A decoded provider image: BGRA at the file's depth (8 or 16 bits), whether
// the file had an alpha channel, and the sniffed format.
struct DecodedProviderImage {
  cv::Mat pixels;
  bool has_alpha = false;
  std::optional<std::string> format;
};

// Decodes provider bytes. The declared size is read from the header first:
// RuntimeError "{label} returned an image too large to decode safely." above
// RESULT_DECODE_PIXELS pixels, "{label} returned an unreadable image." when
// there is no header to read or nothing decodes, "{label} returned an
// unsupported image format." for a channel count other than 1, 3 or 4.
DecodedProviderImage decode_generated_image(std::string_view bytes, std::string_view label);

// The body behind a paid result URL: HTTPS only, no key, keyless redirects
// followed with every target checked, RESULT_DOWNLOAD_BYTES at most, tried
// again within RESULT_DOWNLOAD_RETRY after a transport failure, a 429 or a
// 5xx. RuntimeErrors "{label} returned an unsupported result location.",
// "{label} result exceeds the 64 MB download limit." and "{label} result
// download failed (HTTP {status})."; transport failures keep their kinds.
std::string download_result_bytes(const net::HttpClient& client, const std::string& url, std::string_view label,
                                  const std::function<void()>& check_cancelled = {});

// One returned item: its non-empty text `b64_json` decoded (no request), else
// its non-empty text `url` fetched with one GET — HTTPS only, no key, keyless
// redirects followed with every target checked, RESULT_DOWNLOAD_BYTES at most
// — and decoded. RuntimeErrors "{label} returned an unsupported result
// location.", "{label} result exceeds the 64 MB download limit.", "{label}
// result download failed (HTTP {status})." and "{label} returned no usable
// image output."; transport failures keep their kinds. `check_cancelled` is
// asked while the download waits.
DecodedProviderImage download_generated_item(const net::HttpClient& client, const core::Json& item,
                                             std::string_view label, const std::function<void()>& check_cancelled = {});

// The non-adaptive form for pixels already at hand; `name` is the image's,
// for the error.
std::string encoded_pixels_data_url(const image_io::PixelArray& pixels, std::string_view name);

// The source scaled to cover width x height (half-to-even rounding, area
// interpolation when shrinking, bicubic otherwise) and centre-cropped to it.
cv::Mat cover_source(const cv::Mat& source, int width, int height);

// Provider pixels (8-bit BGR or BGRA) as a copy, or with `match_color` their
// colour channels moved to the mean and spread of the source fitted over
// them (`cover_source`, then `match_global_color`); a provider alpha is
// kept as it came.
cv::Mat cloud_provider_result(const cv::Mat& provider_pixels, const cv::Mat& source_bgr, bool match_color);

}  // namespace tessary::providers
