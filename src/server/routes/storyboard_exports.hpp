// storyboard_exports.hpp — what the storyboard editor exports, and the video
// shots it places on a board.
//
//   POST /api/storyboard/pdf    {"pages": [proxy URL, ...] (1..16), "title"}
//        -> 200 {"url": proxy URL of the PDF, "pages", "path": published file}
//   POST /api/storyboard/save   {"format": "csv", "content", "title"} or
//                               {"format": "png", "url", "title",
//                                optional "workflow" object, "node_id"}
//        -> 200 {"path"}
//   POST /api/storyboard/video  {"path": a local video file}
//        -> 200 {"image": upload record, "video": {...}, "video_url"}
//
// Exports are confined to what this service rendered itself: a page or
// board is a proxy URL whose file (links followed) lies in the previews
// folder and is named "compositor_live_*.png", the compositor preview's
// renders. The PDF holds one opaque RGB page per image, composited over
// white, at STORYBOARD_PDF_DPI, titled with the request's title; its page
// headers are read first, and their pixel sum is held to
// STORYBOARD_PDF_PIXEL_LIMIT before any page is decoded. A PDF export runs
// under one process-wide lock. A PNG with a workflow goes through the image
// export (workflow embedded, provenance recorded); every other export is
// published by `save_storyboard_export`.
//
// The video route reads only a file the source trust store approves, probes
// it (a still picture, which ffprobe reads as a one-frame video, is refused
// as unreadable), renders its first frame once into the previews'
// "video/posters" and imports that poster into the uploads store; the video
// itself is offered through a proxy token whose extra root is the video's
// own folder.
//
// Every refusal answers 422 with the plain {"detail": message} body; a write
// the disk refused says so (core/disk_full.hpp), whatever the route's own
// wording.
//
// Threads: routes run on the request threads; `save_storyboard_export` may
// be called from any thread (the timeline export's worker too).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "exports/storyboard_export.hpp"
#include "server/media_request_services.hpp"
#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::settings {
class ConfigStore;
}

namespace tessary::server {

inline constexpr std::size_t STORYBOARD_PDF_MAX_PAGES = 16;
inline constexpr std::int64_t STORYBOARD_PDF_PIXEL_LIMIT = 32'000'000;
inline constexpr double STORYBOARD_PDF_DPI = 150.0;
inline constexpr std::size_t STORYBOARD_PDF_TITLE_CHARACTERS = 200;
inline constexpr std::size_t STORYBOARD_CSV_MAX_BYTES = 2'000'000;
inline constexpr std::string_view STORYBOARD_RENDER_PREFIX = "compositor_live_";
inline constexpr std::string_view STORYBOARD_VIDEO_POSTER_NAME = "storyboard-video-poster";

// Publishes `source` into the settings' default export folder (see
// exports/storyboard_export.hpp) and answers the published path as text.
// ValueError "Unsupported storyboard export format" for another kind (checked
// first), "An export folder is required" for an empty folder setting; the
// file system's and the hook's errors pass through, and nothing is left
// under the export's name then.
std::string save_storyboard_export(settings::ConfigStore& config_store, const exports::StoryboardExportSource& source,
                                   const std::optional<std::string>& title, std::string_view kind,
                                   const exports::BeforePublish& before_publish = {},
                                   const std::optional<std::string>& filename = std::nullopt);

using StoryboardExportRouteServices = MediaRequestServices;

// POST /api/storyboard/pdf and /api/storyboard/save.
void install_storyboard_exports(Router& router, const RouteServicesSlot& route_services_slot);
// POST /api/storyboard/video.
void install_storyboard_media(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
