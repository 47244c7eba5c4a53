// diagnostic_routes.hpp — the optional error reports over HTTP.
//
// `register_automatic_diagnostic_routes` installs the routes under
// `/api/diagnostics/` through which the web interface shows the reporting
// notice, records the user's choice, reads the state, posts reports and
// follows them (automatic_diagnostic_runtime.hpp):
//   GET  /api/diagnostics/preference           the public state
//   POST /api/diagnostics/preference           {"enabled": bool}
//   POST /api/diagnostics/decision             {"privacy_revision", "enabled"}
//   GET  /api/diagnostics/alert-notice         the alert-notice state
//   POST /api/diagnostics/alert-notice         {"notice_revision", "notice_sha256"}
//   POST /api/diagnostics/report               a raw report, captured as automatic
//   POST /api/diagnostics/report/manual        a raw report the user chose to send
//   GET  /api/diagnostics/reports/{occurrence_id}
// Successful answers carry "Cache-Control: no-store". Errors are the plain
// {"detail"} body. Checks run in a fixed order: the body's or path's form
// (422), then the runtime's presence (503 "Optional diagnostic storage is
// unavailable"), then the operation. The report routes read their body as it
// arrives and answer 413 as soon as more than 12,288 bytes came, chunked
// bodies included. No answer repeats anything a report held.
//
// The routes hold no state; the runtime is looked up per request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "diagnostics/automatic_diagnostic_runtime.hpp"
#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

inline constexpr std::uint64_t MAX_DIAGNOSTIC_REPORT_BODY_BYTES = 12'288;
inline constexpr std::string_view NOTICE_REVISION_HEADER = "X-Kiv-Diagnostics-Notice-Revision";

// The runtime, or null when it could not be built.
using DiagnosticRuntimeLookup = std::function<std::shared_ptr<diagnostics::AutomaticDiagnosticRuntime>()>;

struct DiagnosticRouteServices {
  // Null when the optional error reports could not be built.
  std::shared_ptr<diagnostics::AutomaticDiagnosticRuntime> automatic_diagnostics;
};

DiagnosticRouteServices diagnostic_route_services_of(AppState& state);

// The published runtime of `route_services_slot`'s state (null before
// start-up completed and when it could not be built).
DiagnosticRuntimeLookup diagnostic_runtime_lookup(const RouteServicesSlot& route_services_slot);

void register_automatic_diagnostic_routes(Router& router, DiagnosticRuntimeLookup runtime);

}  // namespace tessary::server
