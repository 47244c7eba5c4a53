// model3d_download.hpp — fetching a generated 3D model from fal's media
// host into the profile's 3D store.
//
// The address comes from a provider's answer, so it is trusted only as far
// as `reviewed_fal_artifact_url` allows: https, fal's one media delivery
// host (the endpoints' `fal_media` origin), port 443 or none, no user
// information; it is rebuilt from what the client's own URL parser read
// (net::parse_url), so the address requested is the address reviewed. The
// same review applies to every redirect target, before it is requested.
//
// `download_model` sends plain GETs on the service's HTTP client (never
// with a key), follows at most MAX_MODEL_REDIRECTS redirects by hand, checks
// the status, content type and declared length from the head before any
// body is read, and appends the body in 1 MiB blocks to a temporary file in
// the run's work folder, asking for cancellation between blocks. The file
// is then validated as GLB, moved into `<cache>/model3d/providers` under its
// digest and checked there again: its place always, its bytes again unless
// the stored file is the very file just hashed (the same inode, untouched). The temporary file is gone on every
// path. The model was paid for before this runs, so a transport failure, a
// 429 or a 5xx answer is retried (the GETs cost nothing) within a window,
// the paid-job protocol's result fetch; when it still fails, the message
// names the file's host and path (never its query, which may hold a
// signature) and says that nothing was resubmitted.
//
// Runs on the item's thread; nothing here keeps state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "executor/node_context.hpp"
#include "image_io/image_result.hpp"
#include "net/http_client.hpp"
#include "providers/paid_job.hpp"

namespace tessary::video {

// The largest generated model downloaded (lower than the store's limit).
inline constexpr std::uint64_t MAX_DOWNLOADED_MODEL_BYTES = 1'500'000'000;
inline constexpr int MAX_MODEL_REDIRECTS = 3;

inline constexpr std::string_view ARTIFACT_ORIGIN_MESSAGE =
    "FAL returned a model outside its reviewed HTTPS delivery origin.";
inline constexpr std::string_view ARTIFACT_TRANSPORT_MESSAGE = "The FAL 3D artifact could not be downloaded securely.";
inline constexpr std::string_view ARTIFACT_REDIRECT_MESSAGE = "FAL returned an unsafe 3D artifact redirect.";
inline constexpr std::string_view ARTIFACT_TYPE_MESSAGE = "FAL did not return a supported GLB artifact.";
inline constexpr std::string_view ARTIFACT_LENGTH_METADATA_MESSAGE =
    "FAL returned invalid 3D artifact length metadata.";
inline constexpr std::string_view ARTIFACT_TOO_LARGE_MESSAGE =
    "FAL returned a 3D model outside Kiv's 1.5 GB safety limit.";
inline constexpr std::string_view ARTIFACT_INCOMPLETE_MESSAGE = "FAL returned incomplete 3D artifact bytes.";

// No byte received for this long ends a GET.
inline constexpr double MODEL_IDLE_TIMEOUT_SECONDS = 900.0;
inline constexpr double MODEL_CONNECT_TIMEOUT_SECONDS = 30.0;
// Failed GETs are tried again, 1 s apart growing to 10 s, until 120 s after
// the first failure.
inline const providers::WaitPolicy MODEL_DOWNLOAD_RETRY{.first_delay = std::chrono::seconds(1),
                                                        .growth = 2.0,
                                                        .longest_delay = std::chrono::seconds(10),
                                                        .ceiling = std::chrono::seconds(120)};

// The reviewed form of `url`: "https://" + the host as written + the path
// ("/" when empty) + "?" and the query when there is one; no fragment.
// ValueError ARTIFACT_ORIGIN_MESSAGE for anything else.
std::string reviewed_fal_artifact_url(const net::HttpClient& http, const std::string& url);

// A whole number of bytes from a Content-Length value: ASCII digits only
// (no sign, separator or blank), at least one. Nothing for anything else; a
// value too large for 64 bits reads as the largest value.
std::optional<std::uint64_t> content_length_value(std::string_view text);

// Downloads the model at `url` for `model` (see above) and returns it:
// stored path, digest, name "<model>.glb", provider "FAL", model `model`,
// format "glb", size. ValueErrors and RuntimeErrors with the messages above,
// "FAL 3D download failed (HTTP <status>)." and the GLB check's.
image_io::Model3DResult download_model(const executor::NodeContext& context, const net::HttpClient& http,
                                        const std::string& url, const std::string& model,
                                        const providers::JobClock& clock = {});

}  // namespace tessary::video
