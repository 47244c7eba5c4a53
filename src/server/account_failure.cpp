/*
 * Builds the body fields first and picks the answer second. The filtered diagnostic is the base,
 * and the request id and incident are added to it only if they pass their own checks. The code is
 * then looked up among the validation codes, next in the answer table, and last falls to a general
 * 503. All three outcomes carry the same collected fields, except that a validation answer may
 * rewrite its category.
 */
#include "server/account_failure.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "diagnostics/managed_diagnostics.hpp"

namespace tessary::server {

namespace {

struct FailureAnswer {
  std::string_view code;
  int status;
  std::string_view message;
};

constexpr std::string_view CANNOT_CONTINUE = "The managed generation request cannot continue in its current state.";
constexpr std::string_view NOT_ENTITLED = "This Kiv account cannot use managed generation.";
constexpr std::string_view TOO_LARGE = "The managed generation asset exceeds the reviewed limit.";

// Searched from the top by exact code. The codes are distinct, so the order of entries does not
// affect the answer. A code missing here and from the validation list still gets an answer,
// through the 503 at the end.
constexpr FailureAnswer ANSWERS[] = {
    // A build without the account service's address, or a profile that
    // keeps account services off: said as such, not as a failed request.
    {"account_service_not_released", 503, "Kiv account services are not enabled"},
    {"account_not_connected", 409, "No Kiv account is connected."},
    {"account_connection_pending", 409, "Kiv is connecting this computer. Try again in a moment."},
    {"offline", 503, "Kiv could not reach account services. Check your connection and try again."},
    {"account_service_timeout", 503, "Kiv account services took too long to respond. Open Details for the report."},
    {"managed_upload_timeout", 503, "Kiv took too long to prepare the uploaded image. Open Details for the report."},
    {"managed_upload_authority_replayed", 409, "This upload already started. Generate again to prepare fresh inputs."},
    {"managed_content_expired", 410, "The saved generation content expired. Generate again to prepare fresh inputs."},
    {"managed_input_unavailable", 409,
     "The approved generation inputs could not be verified. Generate again to prepare fresh inputs."},
    {"account_secure_storage_unavailable", 409, "Secure Kiv account storage is unavailable on this computer."},
    {"customer_authentication_required", 401, "The email or sign-in code was not accepted."},
    {"managed_not_entitled", 403, NOT_ENTITLED},
    {"managed_auth_required", 403, NOT_ENTITLED},
    {"managed_terms_required", 403, NOT_ENTITLED},
    {"managed_input_too_large", 413, TOO_LARGE},
    {"managed_output_too_large", 413, TOO_LARGE},
    {"managed_model_unavailable", 409, "This Kiv Balance model is not currently available."},
    {"managed_run_not_found", 404, "The saved Kiv Balance request was not found for the connected account."},
    {"quote_expired", 409, CANNOT_CONTINUE},
    {"idempotency_conflict", 409, CANNOT_CONTINUE},
    {"insufficient_balance", 409, CANNOT_CONTINUE},
    {"spending_cap_exceeded", 409, CANNOT_CONTINUE},
    {"quote_already_consumed", 409, CANNOT_CONTINUE},
    {"managed_capacity_reached", 409, CANNOT_CONTINUE},
};

// These codes answer 422 and take their message from the diagnostics module. They are tested
// before the table, so an entry for one of them in `ANSWERS` would never be reached.
constexpr std::string_view VALIDATION_CODES[] = {"invalid_request", "managed_delivery_invalid",
                                                 "managed_input_hash_mismatch", "managed_output_hash_mismatch"};

}  // namespace

APIError kiv_account_failure(const diagnostics::KivAccountError& error) {
  core::Json extra = diagnostics::safe_service_diagnostic(error.diagnostic());
  if (error.request_id()) {
    // The id is wrapped in a one-field object so that it passes through the same filter as the
    // diagnostic. If the filter drops it, `extra` keeps what it had; if it survives, it replaces
    // an id the diagnostic already supplied.
    const core::Json filtered =
        diagnostics::safe_service_diagnostic(core::Json{{"service_request_id", *error.request_id()}});
    if (filtered.contains("service_request_id")) extra["service_request_id"] = filtered["service_request_id"];
  }
  if (const core::Json* receipt = error.incident()) {
    // The run id is read from the filtered fields, not from the raw diagnostic. Without one, the
    // incident check receives null.
    const core::Json run_id = extra.contains("managed_run_id") ? extra["managed_run_id"] : core::Json();
    if (auto valid = diagnostics::safe_service_incident(*receipt, run_id)) extra["incident"] = std::move(*valid);
  }
  const std::string& code = error.code();
  for (const std::string_view validation : VALIDATION_CODES) {
    if (code != validation) continue;
    // Stays empty when the category is absent or not a string, and the message is then chosen
    // without it.
    std::optional<std::string> category;
    if (const auto it = extra.find("validation_category"); it != extra.end() && it->is_string()) {
      category = it->get<std::string>();
    }
    auto [message, written] = diagnostics::managed_validation_message(code, category);
    // When no category comes back, a value already in `extra` stays as it was.
    if (written) extra["validation_category"] = *written;
    return APIError(422, code, message, extra);
  }
  // For example, "quote_expired" gives 409 with the `CANNOT_CONTINUE` text, while the body keeps
  // the specific code.
  for (const FailureAnswer& answer : ANSWERS) {
    if (answer.code == code) return APIError(answer.status, code, std::string(answer.message), extra);
  }
  // An unlisted code is still passed on as it is; only the status and message are general.
  return APIError(503, code, "Kiv account services could not complete the request.", extra);
}

}  // namespace tessary::server
