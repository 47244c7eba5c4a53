// export_routes.hpp — exporting a result the user already has on the canvas,
// outside a run.
//
//   POST /api/export-result   a saved image result, written by the Export
//                             node's `export_image` with the producing
//                             workflow embedded and a provenance record
//
// The route builds a request-level image runtime without a job, so the
// export's events are dropped and its changes to the workflow copy stay
// inside the request. Checks run in order and the first failure answers;
// the writers publish atomically, so a failure leaves no partial file.
// A descriptor naming a file outside the image stores is read only when the
// source trust store approves that file. Any request thread may call it.
#pragma once

#include <functional>
#include <memory>

#include "server/router.hpp"

namespace tessary::server {

struct AppState;

void register_export_routes(Router& router, std::function<std::shared_ptr<AppState>()> state);

}  // namespace tessary::server
