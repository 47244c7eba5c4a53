// account_support.hpp — what the account client's files share: the transport
// failure as an account error, and reply parsing.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "diagnostics/account_diagnostics.hpp"

namespace tessary::account {

inline constexpr const char* SESSION_CHANGED_MESSAGE =
    "The connected Kiv account changed; this earlier response was ignored";

// The account error of a transport failure in `phase` (offline or too slow,
// with the failure class and the run id in its diagnostic).
diagnostics::KivAccountError transport_error(const std::exception& failure, const std::string& phase,
                                             const std::optional<core::Json>& run_id);

// Whether `text` may stand as an error code of the service or the website:
// a snake_case word of at most 96 characters.
bool is_service_error_code(std::string_view text);

}  // namespace tessary::account
