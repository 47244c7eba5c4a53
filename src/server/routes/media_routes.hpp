// media_routes.hpp — inspecting files the interface shows before and after
// they become node results.
//
//   POST /api/image/specs         properties, descriptor and preview of one
//                                 saved result (`result`) or source file (`path`)
//   POST /api/image/specs/batch   the same for 1 to 100 items, one outcome each
//   POST /api/image/thumbnail     a content-keyed reference thumbnail
//   POST /api/video/specs         a saved video's properties, proxied video
//                                 and poster
//   POST /api/video/audio-analysis  its loudness envelope
//   POST /api/model3d/preview     a proxy URL of a saved GLB
//   POST /api/model3d/import      a chosen GLB copied into the model store
//
// Every file is checked before it is read: a saved result must be located
// (following the asset index) and approved by the source trust store; a
// source path must not be a symbolic link, must be a regular file and must
// be approved; a video must be approved and is proxied only from the output
// folder, the portable assets and the managed deliveries; a saved 3D model
// must lie in the model cache, the output folder or the portable assets.
// Posters and audio envelopes are asked of the video services
// (media_services.hpp); a poster that cannot be made is left out. Each
// route answers the first failing check with its own code and message and
// writes nothing then; previews, posters and thumbnails that were written
// stay for reuse (their names are keyed by content and settings).
//
// A request that needs pixels uses a request-level image runtime without a
// job and without side effects. Any request thread may call these routes.
#pragma once

#include <functional>
#include <memory>

#include "server/media_request_services.hpp"
#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

using MediaRouteServices = MediaRequestServices;

void register_media_inspection_routes(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
