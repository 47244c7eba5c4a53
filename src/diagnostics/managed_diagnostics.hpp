// managed_diagnostics.hpp — what of an account service reply may cross into
// this program.
//
// The account service's error replies and incident receipts are outside
// input. Only public identities (request and run ids, provider error codes,
// statuses, fixed phase names) may be kept from them, shown to the user or
// sent back in a report; free text, tokens and provider payloads never
// survive.
//
// - `safe_service_diagnostic` copies the allow-listed keys of a diagnostic
//   object, each only when its value passes its rule, in one fixed order.
// - `safe_service_incident` accepts an incident receipt only when its report
//   text can be rebuilt exactly from the fixed headlines, details and the
//   receipt's own diagnostic, and its digest matches; the program then shows
//   only texts it already knows.
// - `managed_validation_message` gives the fixed user text of a managed
//   validation failure.
//
// Pure functions: any thread may call them; none of them raises.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"

namespace tessary::diagnostics {

inline constexpr std::array<std::string_view, 7> VALIDATION_CATEGORIES = {
    "input_shape",      "quote_binding",     "reference_count",      "output_integrity",
    "upload_integrity", "creative_settings", "reference_declaration"};

// The allow-listed copy of `value` (an empty object when it is no object).
core::Json safe_service_diagnostic(const core::Json& value);

// A copy of the receipt, or nothing when it breaks any rule or names another
// run than `expected_run_id`.
std::optional<core::Json> safe_service_incident(const core::Json& value, const core::Json& expected_run_id);

// (message, category) of a managed validation failure.
std::pair<std::string, std::optional<std::string>> managed_validation_message(
    std::string_view code, const std::optional<std::string>& category = std::nullopt);

// Whether `text` is a public identity the service may name: 8 to `max_length`
// characters of [A-Za-z0-9._:-] naming no credential.
bool is_public_identity(std::string_view text, std::size_t max_length = 120);

// Whether `text` has the form of a service request id: 8 to 120 characters of
// [A-Za-z0-9._:-].
bool is_request_id_text(std::string_view text);

}  // namespace tessary::diagnostics
