#include "server/loaded_generation_sources.hpp"

#include <nlohmann/json.hpp>

#include "image_io/image_store.hpp"
#include "server/image_descriptors.hpp"
#include "server/route_services.hpp"
#include "settings/config_store.hpp"
#include "sources/generation_sources.hpp"
#include "sources/source_trust_store.hpp"

namespace tessary::server {

core::Json loaded_generation_sources(const RouteServices& services, const core::Json& workflow) {
  return loaded_generation_sources(services.paths, services.config_store, services.source_trust, workflow);
}

core::Json loaded_generation_sources(const storage::TessaryPaths& paths, settings::ConfigStore& config_store,
                                     sources::SourceTrustStore& trust, const core::Json& workflow) {
  const settings::TessaryConfig config = config_store.load();
  const image_io::ImageStore store(paths.images, paths.cache / SOURCE_IMAGE_METADATA_CACHE);
  const sources::GenerationSourceRefresh refresh{
      store, [](const image_io::ImageResult& image) { return image_descriptor(image); },
      [&](const std::string& path) { return trust.is_authorized(path, paths, config); }, paths.portable_assets};
  core::Json refreshed = sources::refresh_generation_sources(workflow, refresh);
  store.flush_source_metadata_cache();
  return refreshed;
}

}  // namespace tessary::server
