// export_routes.hpp — exporting a result the user already has on the canvas,
// outside a run.
//
//   POST /api/export-result          a saved image result, written by the
//                                    Export node's `export_image` with the
//                                    producing workflow embedded and a
//                                    provenance record
//   POST /api/export-managed-video   a video delivered by a managed
//                                    generation, published as a generated
//                                    video of its node (media_publication.hpp)
//   POST /api/export-managed-model3d a delivered GLB from the profile's
//                                    `images/managed` folder, checked and
//                                    copied under the default pattern
//
// The routes build a request-level image runtime without a job, so the
// export's events are dropped and its changes to the workflow copy stay
// inside the request. Managed files must be approved by the source trust
// store. A managed video whose digest differs from the one it was
// delivered with is exported only when the workflow it embeds vouches for
// that digest and the file is this profile's own export (or its verified
// copy in the portable assets); the workflow is read through the video
// services, which also write the export. Checks run in order and the first failure answers;
// the writers publish atomically and never replace a file, so a failure
// leaves no partial file.
// A descriptor naming a file outside the image stores is read only when the
// source trust store approves that file. Any request thread may call it.
#pragma once

#include <functional>
#include <memory>

#include "server/media_request_services.hpp"
#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

using ExportRouteServices = MediaRequestServices;

void register_export_routes(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
