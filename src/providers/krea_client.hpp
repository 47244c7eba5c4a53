// krea_client.hpp — Krea's asset, job and download calls, and the Krea
// enhancement of an 8-bit image.
//
// An enhancement uploads the image as a temporary Krea asset, starts one
// Enhance job (the paid request, sent once on a fresh connection), waits for
// the job, downloads its first result and deletes the asset on every path
// once an id was obtained. The Krea text-to-image node reuses the upload,
// wait, download and deletion.
//
// Ids Krea returns (assets, jobs) enter URL paths, and a DELETE is
// destructive: an id is accepted only as one plain path segment
// (`is_krea_id`) and checked before any URL is built from it. The job wait
// is the paid-job protocol's (paid_job.hpp): a poll lost in transport or
// answered 429 or 5xx is asked again until the wait's time-out, so one bad
// poll never abandons a paid job; another 4xx fails at once. The key travels only in the Authorization header to Krea's
// own origin, never to a result host, and never follows a redirect.
//
// Progress goes only through the optional callback (completed, total 100,
// message); status changes and skipped clean-ups are logged at info level
// with the "[skin_diffusion]" prefix. Nothing here watches the run's
// cancellation, keeps state, or holds a lock: any item thread may call any
// function, several at once. The wait's clock is injectable so tests can run
// it on virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <opencv2/core/mat.hpp>

#include "net/http_client.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "providers/paid_job.hpp"

namespace tessary::providers {

// The most characters of a Krea id.
inline constexpr std::size_t KREA_ID_LIMIT = 160;
// How long a job is waited for by default, and the pause between polls.
inline constexpr double KREA_JOB_TIMEOUT_SECONDS = 900.0;
inline constexpr double KREA_POLL_SECONDS = 2.0;

// Whether `id` is one plain path segment: a letter or digit, then letters,
// digits, '_' or '-', KREA_ID_LIMIT characters at most.
bool is_krea_id(std::string_view id) noexcept;

// A temporary asset: its id and the image URL Krea serves it under.
struct KreaAsset {
  std::string id;
  std::string image_url;
};

// Uploads one transport copy of the 8-bit BGR `image` (adaptive, PNG only
// when `lossless`, else PNG or JPEG) as a multipart form to {krea}/assets.
// RuntimeError "Krea asset upload failed (HTTP {status})..." for an error
// status, "Krea asset upload returned no asset id or image URL." for an
// answer without both or with an id that is no plain segment.
KreaAsset krea_upload_asset(const net::HttpClient& http, const cv::Mat& image, std::string_view key,
                             bool lossless = false);

// DELETE {krea}/assets/{id}; nothing for an empty id. Never throws: any
// failure, a missing key or an unusable id included, is logged and dropped.
void krea_delete_asset(const net::HttpClient& http, std::string_view asset_id, std::string_view key) noexcept;

// The Enhance job's settings, sent clamped (see `krea_start_enhance`).
struct KreaEnhanceSettings {
  std::string prompt;
  double strength = 0.35;
  double clarity = 4.0;
  double resemblance = 1.5;
  double sharpness = 0.5;
  double scale = 1.0;
  std::optional<std::int64_t> seed;  // sent only when 0 or more
  bool rescale_color = true;
};

// Starts one Enhance job for an uploaded image (the paid request, sent once);
// its job id. RuntimeError "Krea enhance request failed (HTTP {status})..."
// or "Krea returned no job id.".
std::string krea_start_enhance(const net::HttpClient& http, const std::string& image_url, std::string_view key,
                                const KreaEnhanceSettings& settings);

// Polls {krea}/jobs/{id} every 2 s until the job ends; the URL of its first
// result. RuntimeErrors "Krea job status failed (HTTP {status})...", "Krea
// job completed without an output URL.", "Krea job {status}: {reason}";
// TimeoutError "Krea job timed out after {seconds} seconds.". Progress from
// 20 to at most 92 of 100, "Krea: {status}".
std::string krea_wait_for_job(const net::HttpClient& http, const std::string& job_id, std::string_view key,
                               double timeout_seconds = KREA_JOB_TIMEOUT_SECONDS, const CloudProgress& progress = {},
                               const JobClock& clock = {});

// One keyless GET of a result URL (redirects followed and checked, 180 s,
// RESULT_DOWNLOAD_BYTES at most), decoded as 8-bit BGR. RuntimeErrors "Krea
// result download failed (HTTP {status})..." and "Krea result was not a
// readable image.".
cv::Mat krea_download_bgr(const net::HttpClient& http, const std::string& url);

struct KreaEnhanceOptions {
  KreaEnhanceSettings settings;  // `rescale_color` follows `match_color`
  bool match_color = true;
  bool crop_face = true;
  int target = 1024;
  double timeout_seconds = KREA_JOB_TIMEOUT_SECONDS;
  CloudProgress progress;
  bool use_soft_mask = true;
  bool lossless = false;
  JobClock clock;
};

// The enhancement (see above) of an 8-bit BGR image: with `crop_face` only
// the face crop is sent and the edit is put back at the input's size; else
// the whole image is sent and the result, at Krea's size, takes the input's
// colour statistics when `match_color` is set. ValueError "A valid BGR image
// is required." for anything but a non-empty CV_8UC3 array. When Krea could
// not be reached before the Enhance request left (the upload or the request
// itself never went out), the failure keeps its kind and says that nothing
// was sent (provider_transport.hpp's `nothing_sent_failure`).
cv::Mat enhance_with_krea_api(const net::HttpClient& http, const cv::Mat& image, std::string_view key,
                              const KreaEnhanceOptions& options = {});

}  // namespace tessary::providers
