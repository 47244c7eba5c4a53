// library_output_routes.hpp — the library's view of exported media: the
// output gallery, thumbnails of chosen outputs, reopening the workflow an
// exported image or video carries, the parameters that made a generation,
// and moving a removed generation's export aside and back.
//
//   GET  /api/library/outputs             ?limit (1-100, 50) &offset (0+):
//                                         {outputs, folder, total, next_offset, has_more}
//   POST /api/library/output-links        {paths}: {outputs}
//   POST /api/workflow/from-image         {path, export_destination_decision}: {graph, import_safety}
//   POST /api/workflow/from-video         the same for an exported MP4
//   POST /api/generation/settings         {path, node_id}: {params, node_type} or {params: null}
//   POST /api/generation/export/remove    {content_sha256, node_id}: {moved, token}
//   POST /api/generation/export/restore   {token}: {restored}
//
// Gallery thumbnails are JPEGs in the previews folder named by the file's
// resolved path, size and modification time, so a changed file gets a new
// one and paging decodes each file once; a file that cannot be shown is
// left out of the page (it still counts in `total`).
//
// Opening a workflow from a file the user chose approves that file as a
// linked source, but only after a valid embedded workflow was read from it
// through one descriptor opened without following links: a failed import
// never widens what the service may read. A workflow from another
// installation that names export folders is answered 409 until the user
// chooses to reset or preserve them.
//
// Threads: request threads. The export moves and their registry are
// serialised by the application's `generation_export_move_lock`; thumbnails
// are written through a temporary file and a rename, so no lock is needed.
#pragma once

#include <mutex>

#include "server/media_request_services.hpp"
#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

class GenerationExportMoves;

struct LibraryOutputRouteServices {
  // The profile's folders, settings, source trust, export provenance, the
  // preview proxy and the video services.
  MediaRequestServices media;
  // Held around every removed-generation move and its registry.
  std::mutex& generation_export_move_lock;
  GenerationExportMoves& generation_export_moves;
};

LibraryOutputRouteServices library_output_route_services_of(AppState& state);

void register_library_output_routes(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
