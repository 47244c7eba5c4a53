// compositor_routes.hpp — the routes of the compositor editor.
//
//   GET  /api/compositor/fonts            {"fonts": [...], "fallback": first}
//   POST /api/compositor/preview          draft render (compositor_previews.hpp)
//   POST /api/compositor/preview/release  {"released": count}
//   POST /api/compositor/text-preview     text tile (compositor_text_tiles.hpp)
//   GET  /api/compositor/font-face/{token}.woff
//        the face as "font/woff", Cache-Control "private, max-age=86400"
//
// The preview routes answer refusals as APIErrors; the text tile and face
// routes with the framework's plain {"detail": message}. The tile and face
// caches are made here, one for the application.
#pragma once

#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

// The family's services are the draft previews' (compositor_previews.hpp).
void install_compositor_routes(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
