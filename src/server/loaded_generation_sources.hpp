// loaded_generation_sources.hpp — a workflow handed to the interface for
// editing, its generation results refreshed against the files as they are.
//
// Each call builds its own image store view on the images folder with the
// source-metadata cache "source-image-metadata-v1.json" in the cache folder,
// asks the source trust store (with the settings read once) which files may
// be read, points results of another profile's cache at their copies in the
// Portable Assets folder, and flushes the metadata cache before it returns.
// Any request thread may call it.
#pragma once

#include "core/json_text.hpp"

namespace tessary::server {}  // namespace tessary::server

namespace tessary::storage {
struct TessaryPaths;
}
namespace tessary::settings {
class ConfigStore;
}
namespace tessary::sources {
class SourceTrustStore;
}

namespace tessary::server {

// The stores a refresh reads.
struct GenerationSourceStores {
  const storage::TessaryPaths& paths;
  settings::ConfigStore& config_store;
  sources::SourceTrustStore& source_trust;
};

inline constexpr const char* SOURCE_IMAGE_METADATA_CACHE = "source-image-metadata-v1.json";

// `workflow`, refreshed: move a workflow in that is not needed afterwards,
// and no copy of it is made.
core::Json loaded_generation_sources(const GenerationSourceStores& services, core::Json workflow);

}  // namespace tessary::server
