// managed_input_routes.hpp — a managed run's inputs prepared on this
// computer, and its results finished here.
//
//   POST /api/kiv-account/managed/inputs/prepare
//        {uploads; operation, fal_profile, media_bindings, creative_settings}:
//        the preparation manifest, with "delivery_source" where the operation
//        needs the exact source pixels back at delivery
//   POST /api/kiv-account/managed/delivery/postprocess
//        exactly {result, operation, source_result, delivery_context}:
//        {"content_type", "result"}
//   POST /api/image/expand-source-copy
//        exactly {path | result, width, height}: an area-reduced lossless copy
//        of an Image Expand source, {"result", "original_width",
//        "original_height"}
//
// Preparation picks the preparation that fits the operation (a fal execution
// profile, the expanded video inputs, a source video, or the image inputs)
// with the operation binding's limits and permissions; it reads a user's file
// only when the source trust store approves it, and a saved node result only
// after its pixel count is checked. Every failure of a preparation — a
// refusal, a file that cannot be read, a media tool that did not answer in
// time — answers 422 "managed_input_unavailable" with its text and nothing
// is sent to the account service. Finishing reads only a downloaded provider
// file inside "<images>/managed" whose digest is the one given.
//
// Records written: "managed-delivery-source" and "image-expand-source-copy"
// (lossless, with the source's colour space, profile and alpha flag; 16-bit
// sources stay 16-bit), and the finished results.
#pragma once

#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

struct ManagedInputRouteServices {
  const storage::TessaryPaths& paths;
  // The settings; `load()` reads them afresh.
  settings::ConfigStore& config_store;
  exports::ExportProvenanceStore& export_provenance;
  sources::SourceTrustStore& source_trust;
  managed::ManagedInputs& managed_inputs;
  managed::OperationBindings& operation_bindings;
  // The fal execution profiles among them.
  const providers::ProviderModels& provider_models;
};

ManagedInputRouteServices managed_input_route_services_of(AppState& state);

void register_managed_input_routes(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
