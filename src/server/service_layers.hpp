// service_layers.hpp — the request layers of the service, in their nesting.
//
// Outermost first: the unexpected-error layer, the local-only guard, the
// request-diagnostics layer, the exception layer, then the router. The
// factory calls `install_service_layers` once, after registering its routes;
// the order is fixed here so that no caller can get it wrong.
#pragma once

#include <memory>

#include "server/application.hpp"
#include "server/error_layers.hpp"
#include "server/local_api_security.hpp"
#include "server/request_diagnostics.hpp"

namespace tessary::server {

struct ServiceLayerOptions {
  std::shared_ptr<const LocalApiLaunchSession> session;           // required
  JournalLookup journal;                                          // may be empty
  std::function<std::shared_ptr<ErrorReportHook>()> report_hook;  // may be empty
};

void install_service_layers(Application& application, ServiceLayerOptions options);

}  // namespace tessary::server
