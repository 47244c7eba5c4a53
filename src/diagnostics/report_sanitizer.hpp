// report_sanitizer.hpp — rebuilding an optional error report from untrusted input.
//
// A report says where and how something failed and nothing else: phase,
// category, a code from a closed list, operation and model, request
// identities, HTTP statuses, durations, error type names and source locations
// of the application's own code. It never holds message text, prompts, file
// names, paths on the user's machine, floating-point numbers, booleans or free
// text. `sanitize_automatic_diagnostic` rebuilds a report member by member
// from any JSON value, keeping only values that the contract lists or that
// match one of the fixed forms below, and refuses the whole input (null) when
// its identity, time, phase, category or recovery facts are not acceptable.
//
// `diagnostic_digest` is the SHA-256 of a report's or consent's digest form:
// object members sorted by name, no white space, pure ASCII with lowercase
// \u escapes. The stored payloads and the bytes the service checks use it.
//
// The value forms (full matches; hexadecimal letters in either case unless
// said otherwise) are shared with the consent check and the report runtime.
//
// Everything here is pure and may be called from any thread; no function
// fails on a JSON value it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "diagnostics/report_contract.hpp"

namespace tessary::diagnostics {

// 8-4-4-4-12 hexadecimal digits; version digit 1-5, variant digit 8, 9, a or b.
bool is_occurrence_id(std::string_view text) noexcept;
// 32 hex digits; an occurrence identity; "req_" + 16..64 hex digits; or
// "kiv-native-", "kiv-incident-" or "kiv-diagnostic-" + 36 hex digits or "-".
bool is_request_id(std::string_view text) noexcept;
// "YYYY-MM-DDTHH:MM:SS.mmmZ" naming a real calendar date and time.
bool is_report_timestamp(std::string_view text) noexcept;
// The timestamp as milliseconds since the epoch, or nothing when it does not
// have the timestamp form.
std::optional<std::int64_t> report_timestamp_millis(std::string_view text) noexcept;
// Three or four groups of 1-3 decimal digits separated by ".".
bool is_version_text(std::string_view text) noexcept;
// 7 to 64 lowercase hexadecimal digits.
bool is_build_id(std::string_view text) noexcept;
// One to four groups of 1-3 decimal digits separated by ".".
bool is_browser_version(std::string_view text) noexcept;
// A JSON integer (never a boolean, never a number written with a fraction or
// exponent) within [lower, upper].
bool is_integer_within(const core::Json& value, std::int64_t lower, std::int64_t upper) noexcept;

// A new random occurrence identity: a UUID version 4, hyphenated, lowercase.
std::string new_occurrence_id();

// The sanitized report, or null when the input is not acceptable.
core::Json sanitize_automatic_diagnostic(const core::Json& raw, const DiagnosticContract& contract) noexcept;
// The same with the installed packaged contract.
core::Json sanitize_automatic_diagnostic(const core::Json& raw) noexcept;

// The digest form of a value (pure ASCII). Raises ValueError for a float that
// is not finite or text that is not UTF-8, which a report never holds.
std::string diagnostic_digest_form(const core::Json& value);
// 64 lowercase hex digits of SHA-256 over the digest form.
std::string diagnostic_digest(const core::Json& value);

}  // namespace tessary::diagnostics
