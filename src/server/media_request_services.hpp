// media_request_services.hpp — the stores of the route families that read,
// preview and export media files (media inspection, exports, storyboard
// exports), which all use the same ones.
//
// A family asks `RouteServicesSlot::family(&media_request_services_of)` for
// its slot; start-up builds the struct once, and a missing store fails it.
#pragma once

#include "server/app_state.hpp"

namespace tessary::server {

class MediaServices;

struct MediaRequestServices {
  // The profile's folders.
  const storage::TessaryPaths& paths;
  // The settings; `load()` reads them afresh.
  settings::ConfigStore& config_store;
  sources::SourceTrustStore& source_trust;
  exports::ExportProvenanceStore& export_provenance;
  // The tokens behind every preview and file URL the routes answer.
  ProxyIndex& proxies;
  // The video and 3D services.
  MediaServices& media;
};

// The services over a completed start-up's state; RuntimeError naming the
// first store it lacks.
MediaRequestServices media_request_services_of(AppState& state);

}  // namespace tessary::server
