/*
 * Gathers the stores that the media routes share into one struct of references.
 */
#include "server/media_request_services.hpp"

#include "server/job_worker.hpp"
#include "server/route_services.hpp"

namespace tessary::server {

// The fields are filled in the order written, so the first missing store listed is the one
// reported. The stores must outlive the struct.
MediaRequestServices media_request_services_of(AppState& state) {
  return {
      .paths = required_service(state.paths, "profile paths"),
      .config_store = required_service(state.config_store, "settings store"),
      .source_trust = required_service(state.source_trust, "source trust store"),
      .export_provenance = required_service(state.export_provenance, "export provenance store"),
      .proxies = required_service(state.proxies, "preview proxies"),
      .media = required_service(required_service(state.worker_services, "worker services").media, "media services"),
  };
}

}  // namespace tessary::server
