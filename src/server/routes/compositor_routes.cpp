/*
 * Serves the compositor editor with its font list, draft previews, text tiles and font faces. All
 * routes but the font list share one set of caches, made at installation and kept alive by the
 * handlers themselves. Text tiles are rendered by a cache built on the face cache, and the face
 * route only looks tokens up in that same face cache, so a face it does not hold is a 404.
 */
#include "server/routes/compositor_routes.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "creative/font_catalog.hpp"
#include "server/api_error.hpp"
#include "server/compositor_previews.hpp"
#include "server/compositor_text_tiles.hpp"
#include "server/internal/route_failures.hpp"
#include "server/request_body.hpp"

namespace tessary::server {
using core::Json;

namespace {

constexpr std::string_view FACE_UNAVAILABLE = "Font face unavailable";
constexpr std::string_view FACE_FILE_SUFFIX = ".woff";

// Exactly 64 lowercase hex digits; capitals are refused, so a face has a single spelling in the
// URL.
bool is_face_token(std::string_view token) {
  return token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Members are initialised in declaration order and destroyed in reverse. tiles is built from
// faces, so faces has to stay declared above it.
struct CompositorCaches {
  DraftPreviewTokens drafts;
  DraftRenders renders;
  FontFaceCache faces;
  TextTileCache tiles{faces};
};

}  // namespace

void install_compositor_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  const auto services = route_services_slot.family(&compositor_preview_services_of);
  // The handlers outlive this function, so each that needs the caches holds a copy of the shared
  // pointer.
  auto caches = std::make_shared<CompositorCaches>();

  router.get("/api/compositor/fonts", [](HttpRequest&) {
    const auto& families = creative::compositor_font_catalog();
    Json fonts = Json::array();
    for (const std::string& family : families) fonts.push_back(family);
    // The first family doubles as the fallback, which requires a catalogue that is not empty.
    return json_response(200, core::to_compact_json(Json{{"fonts", fonts}, {"fallback", families.front()}}));
  });

  router.post("/api/compositor/preview", [services, caches](HttpRequest& request) {
    const Json body = json_object_body(request);
    // Lets the render ask whether the client is still there. It refers to the request, so it is
    // valid only while this handler runs.
    const std::function<bool()> connected = [&request] { return request.connected(); };
    const Json answer =
        compositor_draft_preview(*services->running(), caches->drafts, caches->renders, body, connected);
    return json_response(200, core::to_compact_json(answer));
  });

  router.post("/api/compositor/preview/release", [services, caches](HttpRequest& request) {
    const Json body = json_object_body(request);
    const std::function<bool()> connected = [&request] { return request.connected(); };
    const Json answer = release_compositor_previews(*services->running(), caches->renders, body, connected);
    return json_response(200, core::to_compact_json(answer));
  });

  router.post("/api/compositor/text-preview", [caches](HttpRequest& request) {
    const Json body = json_object_body(request);
    // Status and code are left at the defaults of FailureAnswer; only the kinds of failure to
    // translate are named.
    const internal::FailureAnswer failure{.expected = internal::ExpectedFailures::value |
                                                      internal::ExpectedFailures::type |
                                                      internal::ExpectedFailures::key};
    const Json tile = internal::answer_failures_as(failure, [&] { return caches->tiles.render_text_tile(body); });
    return json_response(200, core::to_compact_json(tile));
  });

  router.get("/api/compositor/font-face/{file}", [caches](HttpRequest& request) {
    const std::string& file = request.path_params.at("file");
    std::shared_ptr<const std::string> woff;
    if (file.ends_with(FACE_FILE_SUFFIX)) {
      // A well-formed name has 69 characters, 64 of token and 5 of suffix. "ab.woff" leaves "ab",
      // which fails the token test and never reaches the cache.
      const std::string_view token = std::string_view(file).substr(0, file.size() - FACE_FILE_SUFFIX.size());
      if (is_face_token(token)) woff = caches->faces.find(token);
    }
    // A wrong suffix, a malformed token and an unknown face all leave woff null and get the same
    // answer.
    if (!woff) throw HTTPError(404, std::string(FACE_UNAVAILABLE));
    HttpResponse response;
    response.content_type = "font/woff";
    response.body = *woff;
    response.set_header("Cache-Control", "private, max-age=86400");
    return response;
  });
}

}  // namespace tessary::server
