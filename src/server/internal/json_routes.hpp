// json_routes.hpp — what the export and media inspection routes share:
// registering a JSON route over the published services, and a request-level
// image runtime over them.
#pragma once

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "executor/image_runtime.hpp"
#include "exports/export_provenance.hpp"
#include "server/request_body.hpp"
#include "server/route_services.hpp"
#include "server/router.hpp"
#include "settings/config_store.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::server::internal {

// Registers POST `path`: a JSON object body handed to `handle` with the
// family's running services (503 "service_unavailable" before start-up
// completed), its answer sent as 200.
template <class Services>
void post_json_route(Router& router, const char* path, FamilyServicesSource<Services> services,
                     core::Json (*handle)(const Services&, const core::Json&)) {
  router.post(path, [services = std::move(services), handle](HttpRequest& request) {
    const core::Json body = json_object_body(request);
    return json_response(200, core::to_compact_json(handle(*services->running(), body)));
  });
}

// A runtime for one request, without a job, over the application's stores
// (a family's services holding `paths`, `config_store` and
// `export_provenance`). The stores outlive the request (the published
// services hold the state), so the runtime refers to them without sharing
// their ownership.
template <class Services>
executor::ImageRuntime request_runtime(const Services& services, executor::ImageRuntimeOptions options) {
  options.config_store = std::shared_ptr<settings::ConfigStore>(std::shared_ptr<void>(), &services.config_store);
  options.export_provenance =
      std::shared_ptr<exports::ExportProvenanceStore>(std::shared_ptr<void>(), &services.export_provenance);
  return executor::ImageRuntime(services.paths, std::move(options));
}

// Whether `path` is an existing folder (links followed).
inline bool is_existing_folder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

}  // namespace tessary::server::internal
