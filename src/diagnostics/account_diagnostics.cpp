#include "diagnostics/account_diagnostics.hpp"

#include <nlohmann/json.hpp>

namespace tessary::diagnostics {

core::Json DisabledDiagnosticsAccount::diagnostics_capabilities() { return core::Json{{"enabled", false}}; }

core::Json DisabledDiagnosticsAccount::send_optional_diagnostic(const std::string&, const core::Json&) {
  throw KivAccountError("account_not_connected", "Diagnostic account changed");
}

}  // namespace tessary::diagnostics
