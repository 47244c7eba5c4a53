// media_intake_routes.hpp — media the browser holds, taken into the
// application's private storage as it arrives, and the folders it reveals.
//
//   POST /api/uploads                multipart form, file field `file`: the
//                                    upload record {"upload_id", "name",
//                                    "path", "size_bytes", "source_kind"}
//   POST /api/files/reveal           {"location": "tessary_data" | "exports"}
//   POST /api/transcribe             multipart `file`: the transcription
//   POST /api/replay/recording/mov   multipart `file`, `quality`: the
//                                    recording as a QuickTime movie
//   POST /api/import/weave-media     {"items": [...]}: the pasted Weave images
//                                    fetched into the uploads store
//   POST /api/bug-report             multipart descriptions, switches and up to
//                                    4 `screenshots`: the report archive
//
// Nothing arrives whole in memory: a body is read in streamed pieces through
// the multipart reader and each piece written to a staging file as it comes
// (an upload's hashed on the way, then published into the content-addressed
// uploads store under its digest). Staging files go when the request ends,
// whatever happened; an upload's names its writer and is swept at the next
// start, and the work folder, where dictations and recordings stage, is
// cleared before the service serves. A converted movie is opened and
// unlinked, with its folder, before it streams.
//
// A recording's container is decided by its suffix and forced on ffmpeg,
// which reads local files only: a playlist or other container sent under a
// recording's name fails instead of pulling other files into the movie.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::diagnostics {
class OperationalDiagnostics;
}
namespace tessary::jobs {
class JobQueue;
}
namespace tessary::net {
class HttpClient;
}
namespace tessary::settings {
class ConfigStore;
}

namespace tessary::server {

class NativeDesktop;

struct MediaIntakeRouteServices {
  // The profile's folders: the uploads store lies in `uploads`, staging
  // folders in `work`.
  const storage::TessaryPaths& paths;
  // The export folder the reveal route opens.
  settings::ConfigStore& config_store;
  // The file manager.
  NativeDesktop& native_desktop;
  // The one client outside requests go through (Weave's media host).
  const net::HttpClient& http_client;
  // A feedback report's recent failures and diagnostics; either may be null.
  const std::atomic<std::shared_ptr<jobs::JobQueue>>& jobs;
  const std::atomic<std::shared_ptr<diagnostics::OperationalDiagnostics>>& diagnostics;
};

MediaIntakeRouteServices media_intake_route_services_of(AppState& state);

struct MediaIntakeRouteOptions {
  // The most bytes an uploaded file may hold.
  std::int64_t max_upload_bytes = 2'000'000'000;
};

// The container a Replay recording is read as: "matroska" for ".webm",
// "mov" for ".mp4" and ".m4v".
std::string_view replay_input_format(std::string_view suffix);

// Converts a browser screen recording (`source`, whose suffix names its
// container) to a QuickTime movie at `target`: "standard" copies an MP4's
// streams or encodes H.264 and AAC, any other quality ProRes 422 HQ with
// 24-bit PCM. Runs ffmpeg as an owned child for at most 7200 s; RuntimeError
// with ffmpeg's last error line (or "FFmpeg did not produce a MOV file.").
void convert_replay_recording_to_mov(const std::filesystem::path& source, const std::filesystem::path& target,
                                     std::string_view quality);

void register_media_intake_routes(Router& router, const RouteServicesSlot& route_services_slot,
                                  MediaIntakeRouteOptions options = {});

}  // namespace tessary::server
