// live_media_folder_routes.hpp — listing and revealing granted media folders.
//
//   GET  /api/live-media-folders/{source_id}       query `recursive` (boolean),
//                                                  `media_type`: the listing
//   POST /api/live-media-folders/{source_id}/open  reveal the granted folder
//
// Refusals answer 422 with the plain {"detail": message} body. The open
// route hands the opener only a granted folder whose path still leads to it
// without a link.
#pragma once

#include "server/route_services.hpp"
#include "server/router.hpp"
#include "server/routes/upscale_setup_routes.hpp"

namespace tessary::server {

struct LiveMediaFolderRouteServices {
  // The granted live media folders.
  sources::LiveMediaFolders& live_media_folders;
};

LiveMediaFolderRouteServices live_media_folder_route_services_of(AppState& state);

void register_live_media_folder_routes(Router& router, const RouteServicesSlot& route_services_slot,
                                       FolderOpener opener = {});

}  // namespace tessary::server
