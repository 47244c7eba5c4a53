// A small report contract for the tests of the optional error reports.
#pragma once

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "diagnostics/report_contract.hpp"

namespace tessary::diagnostics::testing {

// Supplies a small, fixed error-report vocabulary (phases, codes, providers, source paths, numeric
// pairs and so on) as JSON text, and the contract parsed from it. The text is parsed again on
// every call and returned by value, so a test can alter its own document without affecting
// another's.
inline core::Json contract_document() {
  return core::parse_json(R"({
    "phases": ["execution", "local_api", "browser", "recovery"],
    "categories": ["validation", "provider", "unexpected", "recovered"],
    "codes": ["unexpected_error", "invalid_request", "recovery_completed", "account_not_connected"],
    "providers": ["fal", "openai"],
    "operations": ["text_to_image", "fal_flux_2_dev_edit_v1"],
    "models": ["flux_2_pro"],
    "error_types": ["ExecutionShapeError", "ValueError", "RuntimeError", "KivAccountError", "JobCancelledError"],
    "source_paths": ["jobs/job_queue", "executor/graph_executor", "web/app.mjs"],
    "diagnostic_enums": {
      "validation_category": ["input_shape", "quote_binding"],
      "validation_reason": ["missing_input", "stale_quote"],
      "endpoint": ["/api/run", "/api/graph/estimate"]
    },
    "browser_numbers": {"resize_observer_activity": [0, 100]},
    "setting_enums": {"skin_default_engine": ["local", "cloud"]},
    "setting_numbers": {"provider_item_concurrency": [1, 8]},
    "estimate_context": {"triggers": ["open", "edit"], "max_count": 50, "max_nodes": 3,
                         "node_types": ["text_to_image"]}
  })");
}

// Runs the unaltered document through parse_diagnostic_contract, so the text above must stay
// acceptable to that parser. A test that needs a different contract can edit the result of
// contract_document() and parse that instead.
inline DiagnosticContract test_contract() { return parse_diagnostic_contract(contract_document()); }

}  // namespace tessary::diagnostics::testing
