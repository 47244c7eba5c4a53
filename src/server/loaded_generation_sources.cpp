/*
 * Refreshes a workflow's generation results through an image store and a trust check built for
 * this one call. The configuration is loaded once, so every trust question of the refresh is
 * answered under the same settings.
 */
#include "server/loaded_generation_sources.hpp"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "image_io/image_store.hpp"
#include "settings/config_store.hpp"
#include "sources/generation_sources.hpp"
#include "sources/source_trust_store.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::server {

core::Json loaded_generation_sources(const GenerationSourceStores& services, core::Json workflow) {
  const storage::TessaryPaths& paths = services.paths;
  const settings::TessaryConfig config = services.config_store.load();
  const image_io::ImageStore store(paths.images, paths.cache / SOURCE_IMAGE_METADATA_CACHE);
  sources::SourceTrustStore& trust = services.source_trust;
  const sources::GenerationSourceRefresh refresh{store,
                                                 [&](const std::vector<std::string>& candidates) {
                                                   std::vector<bool> authorized;
                                                   authorized.reserve(candidates.size());
                                                   for (const auto& status : trust.statuses(candidates, paths, config))
                                                     authorized.push_back(status.authorized);
                                                   return authorized;
                                                 },
                                                 paths.portable_assets};
  core::Json refreshed = sources::refresh_generation_sources(std::move(workflow), refresh);
  // Comes after the refresh, so that metadata the refresh added to the store's cache is included
  // in the flush.
  store.flush_source_metadata_cache();
  return refreshed;
}

}  // namespace tessary::server
