// diagnostics_rules.hpp — the value rules of the content-free diagnostics.
//
// The operational journal, the job journal and the feedback report's
// diagnostics extract record only facts from closed lists, and each fact must
// pass a strict rule for its field before it is kept: tokens of a few safe
// characters, 64-hex SHA-256 references, bounded numbers, closed sets of
// names. A value that fails its rule is left out; free text never passes.
// These predicates and reducers live here once so that every writer and every
// re-reader of those records applies the same rules.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace tessary::diagnostics {

// Upper bounds of the numeric rules.
inline constexpr double MAX_DIAGNOSTIC_TIME = 100'000'000'000.0;       // epoch seconds
inline constexpr double MAX_DIAGNOSTIC_DURATION_MS = 2'592'000'000.0;  // 30 days
inline constexpr double MAX_DIAGNOSTIC_SPEND_USD = 1'000'000.0;
inline constexpr std::int64_t MAX_DIAGNOSTIC_COUNT = 1'000'000;
// Artifact ids kept per record.
inline constexpr std::size_t MAX_ARTIFACT_IDS = 32;

// 1 to 64 characters, each a lowercase ASCII letter, a digit, "_", ".", ":" or "-".
bool is_event_name_text(std::string_view text) noexcept;
bool is_event_name(const core::Json& value) noexcept;

// 1 to 128 characters, each an ASCII letter, a digit, "_", ".", ":" or "-".
bool is_token_text(std::string_view text) noexcept;
bool is_token(const core::Json& value) noexcept;

// Exactly 64 lowercase hexadecimal digits (the form of a SHA-256 digest).
bool is_reference(const core::Json& value) noexcept;
bool is_reference_text(std::string_view text) noexcept;

// Exactly 16 lowercase hexadecimal digits.
bool is_signature(const core::Json& value) noexcept;

// A JSON number (never a boolean) that is finite and lies in [0, limit].
bool is_bounded_number(const core::Json& value, double limit) noexcept;
inline bool is_time(const core::Json& value) noexcept { return is_bounded_number(value, MAX_DIAGNOSTIC_TIME); }
inline bool is_duration(const core::Json& value) noexcept {
  return is_bounded_number(value, MAX_DIAGNOSTIC_DURATION_MS);
}
inline bool is_spend(const core::Json& value) noexcept { return is_bounded_number(value, MAX_DIAGNOSTIC_SPEND_USD); }

// A JSON integer (not a boolean, not a fractional number) in [0, 1,000,000].
bool is_count(const core::Json& value) noexcept;
// A JSON integer in [low, high].
bool is_integer_between(const core::Json& value, std::int64_t low, std::int64_t high) noexcept;

// The value of a number as a double (the caller has checked it is one).
double number_value(const core::Json& value) noexcept;

// The eight provider names kept as they are; any other token becomes
// "External"; anything else gives nothing.
std::optional<std::string> provider_value(const core::Json& value);
bool is_known_provider(const core::Json& value) noexcept;

// Reduces an exception type name to one of eleven class names ("OSError",
// "TypeError", "ValueError", "RuntimeError", "TimeoutError",
// "ConnectionError", "PermissionError", "FileNotFoundError", "ProviderError",
// "ExecutionError", "JobCancelledError"). Nothing for a value that is not a
// letter followed by up to 79 letters, digits, "_" or ".".
std::optional<std::string> reduce_error_type_text(std::string_view text);
std::optional<std::string> reduce_error_type(const core::Json& value);
// Exactly one of the eleven class names.
bool is_error_class(const core::Json& value) noexcept;

// "/", "/static", or "/api" followed by segments that are each a lowercase
// word or a "{parameter}" name, at most 160 characters in all.
bool is_route(std::string_view text) noexcept;
// The route to record: the value itself when it is a route, else "unmatched".
std::string route_value(const core::Json& value);

// "GET", "PUT", "HEAD", "POST", "PATCH", "DELETE" or "OPTIONS".
bool is_http_method(std::string_view text) noexcept;

// "ok", "error", "degraded", "completed", "queued", "running", "done",
// "partial", "failed", "cancelled" or "interrupted".
bool is_lifecycle_status(const core::Json& value) noexcept;
// "queued", "running", "done", "partial", "failed", "cancelled", "interrupted".
bool is_job_status(const core::Json& value) noexcept;
bool is_job_status_text(std::string_view text) noexcept;
// "queued" or "running".
bool is_open_job_status(std::string_view text) noexcept;

// "completed" or "error".
bool is_provider_outcome(const core::Json& value) noexcept;

// The stages and sources of a "workflow_save" report.
bool is_workflow_save_stage(const core::Json& value) noexcept;
bool is_workflow_save_source(const core::Json& value) noexcept;

// The references of a list in their order, duplicates skipped, at most 32.
// Nothing when `value` is not a list.
std::optional<core::Json> artifact_list(const core::Json& value);

// Rounds to `places` decimals, ties to even, as the journal stores durations
// (3 places) and spend (6 places).
double round_to_places(double value, int places);

// `record` with its object members in code-point order of their names, at
// every level (the journals and the report sort their keys).
core::Json sorted_keys(const core::Json& record);

}  // namespace tessary::diagnostics
