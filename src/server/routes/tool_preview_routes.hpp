// tool_preview_routes.hpp — the live previews node inspectors show before a
// graph runs.
//
//   POST /api/crop/face                      the face-crop rectangles
//   POST /api/skin/reference-band            a skin reference's texture band
//   POST /api/restore/feature-preview        Stitch Restore's feature matches
//   POST /api/restore/auto-subject           an automatic subject mask
//   POST /api/restore/mask-shape-preview     the shaped edge mask
//   POST /api/restore/composite-preview      the composite, at most 1200 px
//   POST /api/restore/warp-zone              where the local warp bends
//   POST /api/palette/extract                swatches of an image
//   GET  /api/palette/starter-presets        the starter palettes
//
// Each preview reads the files the inspector names, calls the very cores the
// nodes use and writes a private PNG in the previews folder, named
// "<prefix>_<16 hex>.png" by a digest of its inputs (so the same inputs
// rewrite the same file), handed to the browser only as "/api/proxy/<token>".
// Every file a preview reads — the images, the painted masks, any path inside
// Stitch Restore's `params` — must be one the source trust store approves;
// otherwise 422 `source_not_authorized` before anything is read. The face
// crop asks for the face model only after its source was approved and read.
//
// The automatic subject mask is not a preview but an input a workflow keeps:
// it is published content-addressed into the uploads store and answered by
// that path, so it outlives the work folder that every start empties.
//
// The composite preview reuses alignments from the application's
// `RestoreAlignmentCache`, keyed by both images' and the alignment masks'
// contents, the working shapes and the alignment parameters, and keeps the
// working-size images of its last few pairs of files (by their identity on
// disk), so moving a composite control decodes nothing again.
//
// Previews run on the request's worker thread; nothing but the proxy
// registrations, the two caches and the files outlives a request.
#pragma once

#include <cstdint>
#include <vector>

#include "core/json_text.hpp"
#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

class RestoreAlignmentCache;

// The longest side the composite preview works at.
inline constexpr int COMPOSITE_PREVIEW_EDGE = 1200;

struct ToolPreviewRouteServices {
  const storage::TessaryPaths& paths;
  // The settings; `load()` reads them afresh (the export folder is a root).
  settings::ConfigStore& config_store;
  sources::SourceTrustStore& source_trust;
  ProxyIndex& proxies;
  // The face model's file.
  const models::LocalImageModels& local_models;
  RestoreAlignmentCache& restore_preview_alignment_cache;
};

ToolPreviewRouteServices tool_preview_route_services_of(AppState& state);

// The inlier indices a feature preview answers for `inliers` matches and a
// requested `count` (clamped to 4..40): all of them when there are no more
// than `count`, else round(k x (inliers - 1) / (count - 1)) for k = 0 ..
// count - 1, halves to even.
std::vector<std::int64_t> feature_pair_indices(std::int64_t inliers, std::int64_t count);

// The composite preview's parameters at a working `scale`: the distances and
// radii multiplied by it, each keeping its JSON type (a whole number stays
// whole, truncated); every other member as it was.
core::Json composite_working_params(core::Json params, double scale);

void register_tool_preview_routes(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
