// page_helpers.hpp — driving the interface page of a qualification launch.
//
// The checks of a visible launch operate the real page through its window
// (probe_window.hpp). Every helper takes a deadline on the monotonic clock
// and never waits past it; a value that arrives late is dropped. Called on
// a probe thread, never on the window's.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "qualification/page_calls.hpp"
#include "qualification/probe_window.hpp"

namespace tessary::qualification {

struct QualificationRecord;

using ProbeClock = std::chrono::steady_clock;
using ProbeDeadline = ProbeClock::time_point;

// The longest single wait of `page_js`.
inline constexpr std::chrono::seconds PAGE_SCRIPT_LIMIT{8};
// The largest answer body `page_api` reads, in bytes.
inline constexpr std::size_t PAGE_API_MAX_BYTES = 262'144;

// Runs a script whose value arrives asynchronously and returns it: an object
// with `ok` true. RuntimeError "Combined WebView operation exceeded its
// original deadline" when no value came within min(8 s, remaining);
// "Combined WebView operation failed its acceptance contract" for any other
// value.
core::Json page_js(ProbeWindow& window, const std::string& script, ProbeDeadline deadline);

// A page function over the window (page_calls.hpp): `function_body` runs as
// an async function with the arguments' members as named constants, and
// its value is answered when it completes by `wait_until`; none when it did
// not, or failed.
AsyncPageEvaluation page_function_of(ProbeWindow& window);

// One same-origin request made by the page (GET without a body, POST with
// it as JSON), allowed for four routes only (RuntimeError "Combined
// acceptance refused an unreviewed route", before any script runs). An
// answer body past PAGE_API_MAX_BYTES is abandoned and the call fails.
// Returns the parsed JSON.
core::Json page_api(ProbeWindow& window, std::string_view path, ProbeDeadline deadline,
                    const std::optional<core::Json>& body = std::nullopt);
// The page script `page_api` runs for `path` and `body` (tests run it in a
// real page).
std::string page_api_script(std::string_view path, const std::optional<core::Json>& body);
bool page_api_route_allowed(std::string_view path);

// Polls `script` every 0.1 s until it gives an object with `ready` true and
// returns it. `observation`, when given, gets `sampled` true and `last` (the
// 18 reopen fields of the latest value, booleans only). RuntimeError
// "Combined native UI condition exceeded its original deadline" once the
// deadline ends the wait, also when it cut the last evaluation short; an
// evaluation error before then ends it with the error's own text.
core::Json page_wait(ProbeWindow& window, const std::string& script, ProbeDeadline deadline,
                     core::Json* observation = nullptr);

// Waits for the page's POST of the notice decision (from trace entry
// `trace_start` on) and returns the saved preference, which must match
// `expected`. RuntimeError "Native notice did not persist the actual
// explicit decision" or "Native notice save exceeded its original deadline".
core::Json await_notice_decision(ProbeWindow& window, const QualificationRecord& record, ProbeDeadline deadline,
                                 std::size_t trace_start, bool expected);

}  // namespace tessary::qualification
