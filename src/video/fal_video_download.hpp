// fal_video_download.hpp — a generated video from fal's answer into the
// write-once store at `<cache>/video/providers`.
//
// The address is fal's, so it is trusted only as far as the reviewed form of
// Generate 3D's downloads allows (model3d_download.hpp): HTTPS, fal's media
// host from the endpoints, port 443 or none, no user information. Redirects
// are followed by hand, at most FAL_VIDEO_MAX_REDIRECTS, each target reviewed
// before it is requested. The body is capped at FAL_VIDEO_MAX_BYTES (a
// larger declared length is refused before its body is read), hashed with
// SHA-256 as it is written in 1 MiB blocks straight into the store's
// temporary file, cancellation asked before each block, and published under
// its digest with the address's video suffix (an existing file is kept).
//
// A "data:" answer is decoded in place (Base64 when its head says ";base64",
// else its text's bytes) and refused when its text is longer than the
// Base64 form of the cap.
//
// The video was paid for before this runs, so a GET that fails in transport,
// with 429 or with a 5xx is tried again (it costs nothing) until the retry
// window is over (the paid-job protocol's result fetch); the final failure,
// and the service's shutdown, names the file's host and path, never its
// query.
//
// Runs on the item's thread; stateless.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "executor/node_context.hpp"
#include "net/http_client.hpp"
#include "providers/paid_job.hpp"

namespace tessary::video {

inline constexpr std::uint64_t FAL_VIDEO_MAX_BYTES = 256'000'000;
// The Base64 text of FAL_VIDEO_MAX_BYTES bytes.
inline constexpr std::uint64_t FAL_VIDEO_MAX_DATA_URL_CHARS = (FAL_VIDEO_MAX_BYTES + 2) / 3 * 4;
inline constexpr int FAL_VIDEO_MAX_REDIRECTS = 3;

inline constexpr std::string_view FAL_VIDEO_ORIGIN_MESSAGE =
    "FAL returned a video outside its reviewed HTTPS delivery origin.";
inline constexpr std::string_view FAL_VIDEO_REDIRECT_MESSAGE = "FAL returned an unsafe video redirect.";
inline constexpr std::string_view FAL_VIDEO_TOO_LARGE_MESSAGE =
    "FAL returned a video outside Kiv's 256 MB download limit.";
inline constexpr std::string_view FAL_VIDEO_EMPTY_MESSAGE = "FAL returned an empty video.";
inline constexpr std::string_view FAL_VIDEO_DATA_MESSAGE = "FAL returned an unreadable inline video.";

// No byte received for this long ends a GET; the whole GET at most this.
inline constexpr double FAL_VIDEO_IDLE_TIMEOUT_SECONDS = 120.0;
inline constexpr double FAL_VIDEO_TOTAL_TIMEOUT_SECONDS = 600.0;
inline constexpr double FAL_VIDEO_CONNECT_TIMEOUT_SECONDS = 30.0;
// Failed GETs are tried again every 2 s until 120 s after the first failure.
inline const providers::WaitPolicy FAL_VIDEO_RETRY{.first_delay = std::chrono::seconds(2),
                                                   .longest_delay = std::chrono::seconds(2),
                                                   .ceiling = std::chrono::seconds(120)};

// ".m4v", ".mov", ".webm" or ".mp4" by the lower-cased extension of the
// address's path; ".mp4" for anything else.
std::string fal_video_suffix(std::string_view url);

// The stored video of `url` (see above): its path in the store.
// ValueErrors with the messages above, RuntimeError "FAL video download
// failed (HTTP {status})." for a status outside 2xx that is no 5xx, and once
// the retries are over "FAL video download failed ({reason}). The generated
// video at {host}{path} could not be fetched; nothing was resubmitted.".
std::filesystem::path download_fal_video(const executor::NodeContext& context, const net::HttpClient& http,
                                          const std::string& url, const providers::JobClock& clock = {});

}  // namespace tessary::video
