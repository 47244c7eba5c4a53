// asset_routes.hpp — the user's projects, the tool panels' presets and the
// reusable asset catalogue over HTTP.
//
//   GET    /api/projects                  {"projects": [...]}, newest update first
//   POST   /api/projects                  {"project"}: a new project
//   PATCH  /api/projects/{project_id}     {"project"}: members merged over the stored ones
//   DELETE /api/projects/{project_id}     {"deleted": true, "workflows_preserved": true}
//   GET    /api/presets                   {"presets": one list per preset tool}
//   POST   /api/presets                   {"presets"}: every preset replaced by the document
//   GET    /api/assets                    {"assets", "collections"}
//   POST   /api/assets                    {"asset"}: created, or revised by `id`
//   PATCH  /api/assets/{asset_id}         {"asset"}: name, favourite, collections, order
//   DELETE /api/assets/{asset_id}         {"deleted": true, "id"}
//   GET    /api/assets/{asset_id}/preview the asset's image or video file
//
// Every write holds the application's storage sweep lock, so a storage
// sweep sees the images projects and assets own consistently; the
// catalogues lock for themselves besides. The preset routes and the asset
// list first import the legacy preset file once (asset_catalog_answers.hpp).
//
// A preview is only ever an image or a video: a file the source trust store
// authorises with the current settings, served with its media type from the
// image and video families alone, `nosniff` and a sandboxing content policy,
// so no stored path can make the service serve a page or a script.
//
// Threads: any request thread; the catalogues serialise their own calls.
#pragma once

#include <memory>
#include <mutex>

#include "server/asset_catalog_answers.hpp"
#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::settings {
class ConfigStore;
}
namespace tessary::sources {
class SourceTrustStore;
}
namespace tessary::storage {
struct TessaryPaths;
}
namespace tessary::workflows {
class ProjectCatalog;
class ReusableAssetCatalog;
}  // namespace tessary::workflows

namespace tessary::server {

struct AssetRouteServices {
  const storage::TessaryPaths& paths;
  workflows::ProjectCatalog& projects;
  workflows::ReusableAssetCatalog& assets;
  // Held by every write.
  StorageSweepLock& storage_sweep_lock;
  // Which files a preview may serve.
  sources::SourceTrustStore& source_trust;
  settings::ConfigStore& config_store;
  // The one-time import of the legacy preset file.
  std::shared_ptr<NativePresetImport> legacy_presets;
};

AssetRouteServices asset_route_services_of(AppState& state);

void register_asset_routes(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
