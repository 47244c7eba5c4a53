/*
 * Builds the account client's error, passing its diagnostic through `safe_service_diagnostic` at
 * construction and at each addition, and supplies an account client that reports itself disabled
 * and refuses to send.
 */
#include "diagnostics/account_diagnostics.hpp"

#include <nlohmann/json.hpp>

#include "diagnostics/managed_diagnostics.hpp"

namespace tessary::diagnostics {

KivAccountError::KivAccountError(std::string code, const std::string& message, std::source_location where)
    : KivAccountError(std::move(code), message, std::nullopt, core::Json::object(), where) {}

KivAccountError::KivAccountError(std::string code, const std::string& message, std::optional<std::string> request_id,
                                 const core::Json& diagnostic, std::source_location where)
    : RuntimeError(message),
      ErrorDiagnostics(where),
      code_(std::move(code)),
      diagnostic_(std::make_shared<core::Json>(safe_service_diagnostic(diagnostic))) {
  // An id that fails the check is dropped silently, and the error is still built without it.
  if (request_id && is_request_id_text(*request_id)) request_id_ = std::move(request_id);
}

void KivAccountError::add_diagnostic(const core::Json& extra) {
  core::Json merged = *diagnostic_;
  // Filtering `extra` before the merge keeps a rejected member from overwriting a good one; the
  // second pass below checks the merged whole.
  const core::Json allowed = safe_service_diagnostic(extra);
  for (auto it = allowed.begin(); it != allowed.end(); ++it) merged[it.key()] = it.value();
  // A fresh object, so copies of this error made earlier keep theirs.
  diagnostic_ = std::make_shared<core::Json>(safe_service_diagnostic(merged));
}

void KivAccountError::set_incident(const core::Json& receipt) {
  // Stored as given, so the caller must have validated the receipt.
  incident_ = std::make_shared<const core::Json>(receipt);
}

core::Json DisabledDiagnosticsAccount::diagnostics_capabilities() { return core::Json{{"enabled", false}}; }

core::Json DisabledDiagnosticsAccount::send_optional_diagnostic(const std::string&, const core::Json&) {
  throw KivAccountError("account_not_connected", "Diagnostic account changed");
}

}  // namespace tessary::diagnostics
