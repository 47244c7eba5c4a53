/*
 * Turns the window's script evaluation into blocking calls bounded by a deadline. Scripts that
 * answer through a promise go through `completion_of`, on which `page_js` and `page_function_of`
 * are built; `page_api` wraps a fetch script in `page_js`, while `page_wait` polls with the
 * window's plain `evaluate`. `await_notice_decision` first watches the request trace and then asks
 * the page for the stored preference. Each wait is cut to the time left, so nested calls can share
 * one deadline, and nothing is kept between calls.
 */
#include "qualification/page_helpers.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "qualification/launch_probe_context.hpp"
#include "qualification/request_trace.hpp"

namespace tessary::qualification {

using core::Json;
using namespace std::chrono_literals;

namespace {

constexpr auto PAGE_POLL = 100ms;
// This route is not among those `page_api` accepts, so the decision cannot be sent from here; it
// is looked for in the request trace.
constexpr std::string_view DECISION_PATH = "/api/diagnostics/decision";
constexpr std::string_view NOT_PERSISTED = "Native notice did not persist the actual explicit decision";

// Time left, floored at zero: a deadline 200 ms in the past gives 0 ms, not a negative wait.
std::chrono::milliseconds remaining(ProbeDeadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ProbeClock::now());
  return std::max(left, 0ms);
}

}  // namespace

namespace {

// Runs `script` and waits at most `limit` for its one completion; nothing
// when none came in time. A late completion lands in the shared slot and is
// dropped with it.
std::optional<ProbeOutcome> completion_of(ProbeWindow& window, const std::string& script,
                                          std::chrono::milliseconds limit) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<ProbeOutcome> outcome;
    int answers = 0;
  };
  // Shared ownership lets the callback run after this function has returned; a slot on the stack
  // would be gone by then.
  auto slot = std::make_shared<Slot>();
  window.evaluate_with_completion(script, [slot](ProbeOutcome outcome) {
    std::lock_guard lock(slot->mutex);
    // The first outcome is kept, but further ones are still counted, so the waiter can tell a
    // single answer from several.
    if (slot->answers++ == 0) slot->outcome = std::move(outcome);
    slot->arrived.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  // The predicate also catches an answer that came before the wait began. More than one answer by
  // the time the waiter wakes counts as no usable answer.
  if (!slot->arrived.wait_for(lock, limit, [&] { return slot->answers > 0; }) || slot->answers != 1) {
    return std::nullopt;
  }
  return std::move(slot->outcome);
}

}  // namespace

// The returned function holds the window by reference, so the window must outlive it. A time-out
// and a completion without a value both give an empty list.
AsyncPageEvaluation page_function_of(ProbeWindow& window) {
  return [&window](const std::string& function_body, const Json& arguments, ProbeDeadline wait_until) {
    if (!arguments.is_object()) throw ValueError("The page function's arguments must be named.");
    // The arguments reach the page as one JSON literal (ASCII only), never
    // as code, and are read back by name.
    std::string names;
    for (const auto& [name, value] : arguments.items()) {
      // Names are pasted into the script as code, so they are held to ASCII letters, digits and
      // underscore with no leading digit: `_x1` passes, `1a` and `a-b` do not.
      const bool identifier =
          !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
          name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789") ==
              std::string::npos;
      if (!identifier) throw ValueError("The page function's argument names must be identifiers.");
      names += (names.empty() ? "" : ", ") + name;
    }
    // Members `a` and `b` give `const {a, b} = {...};` ahead of the body. The newline before the
    // closing brace keeps a trailing line comment in the body from swallowing it.
    const std::string script = "(async () => {\nconst {" + names +
                               "} = " + core::to_compact_json(arguments, core::JsonEscaping::ascii) + ";\n" +
                               function_body + "\n})()";
    const std::optional<ProbeOutcome> outcome = completion_of(window, script, remaining(wait_until));
    if (!outcome || !outcome->value) return std::vector<Json>{};
    return std::vector<Json>{*outcome->value};
  };
}

// With 20 s left the wait is 8 s; with 3 s left it is 3 s. A missing value, a non-object and an
// `ok` other than true all raise the same contract error.
Json page_js(ProbeWindow& window, const std::string& script, ProbeDeadline deadline) {
  const std::optional<ProbeOutcome> answered =
      completion_of(window, script, std::min<std::chrono::milliseconds>(PAGE_SCRIPT_LIMIT, remaining(deadline)));
  if (!answered) throw RuntimeError("Combined WebView operation exceeded its original deadline");
  const ProbeOutcome& outcome = *answered;
  if (!outcome.value || !outcome.value->is_object() || !outcome.value->contains("ok") ||
      (*outcome.value)["ok"] != true) {
    throw RuntimeError("Combined WebView operation failed its acceptance contract");
  }
  return *outcome.value;
}

// Compares whole strings, so a query string, a trailing slash or a longer path is refused.
bool page_api_route_allowed(std::string_view path) {
  return path == "/api/graphs/" + std::string(COMBINED_GRAPH) || path == "/api/diagnostics/preference" ||
         path == "/api/diagnostics/report" || path == "/api/diagnostics/reports/" + std::string(COMBINED_OCCURRENCE);
}

std::string page_api_script(std::string_view path, const std::optional<Json>& body) {
  // The path and body reach the script as JSON literals, never as code.
  const std::string path_literal = core::to_compact_json(Json(std::string(path)), core::JsonEscaping::ascii);
  // Encoded twice on purpose: the inner pass makes the request text, the outer one quotes it as a
  // script string. `{"a":1}` becomes `"{\"a\":1}"`, which fetch sends as it stands. An absent or
  // null body gives `null`, which selects GET.
  const std::string body_literal =
      body && !body->is_null() ? core::to_compact_json(Json(core::to_compact_json(*body)), core::JsonEscaping::ascii)
                               : "null";
  // The script turns its own failures into `{ok: false}`, which `page_js` reports as a contract
  // failure. Its 5 s abort covers the body as well as the headers and is shorter than the 8 s
  // script limit, so with enough time left a stalled request ends in the page first. Fatal UTF-8
  // decoding rejects malformed bytes instead of replacing them.
  return "(async () => {\n"
         "  const path = " +
         path_literal +
         ";\n"
         "  const body = " +
         body_literal +
         ";\n"
         "  const limit = " +
         std::to_string(PAGE_API_MAX_BYTES) +
         ";\n"
         "  const abort = new AbortController();\n"
         "  const timer = setTimeout(() => abort.abort(), 5000);\n"
         "  try {\n"
         "    const options = {method: body === null ? 'GET' : 'POST', credentials: 'same-origin',\n"
         "                     cache: 'no-store', redirect: 'error', signal: abort.signal};\n"
         "    if (body !== null) { options.body = body; options.headers = {'Content-Type': 'application/json'}; }\n"
         "    const response = await fetch(path, options);\n"
         "    if (!response.ok || new URL(response.url).origin !== window.location.origin) return {ok: false};\n"
         "    const reader = response.body.getReader();\n"
         "    const parts = []; let size = 0;\n"
         "    for (;;) {\n"
         "      const {done, value} = await reader.read();\n"
         "      if (done) break;\n"
         "      size += value.byteLength;\n"
         "      if (size > limit) { await reader.cancel(); return {ok: false}; }\n"
         "      parts.push(value);\n"
         "    }\n"
         "    const bytes = new Uint8Array(size); let at = 0;\n"
         "    for (const part of parts) { bytes.set(part, at); at += part.byteLength; }\n"
         "    const text = new TextDecoder('utf-8', {fatal: true}).decode(bytes);\n"
         "    return {ok: true, value: JSON.parse(text)};\n"
         "  } catch (error) {\n"
         "    return {ok: false};\n"
         "  } finally {\n"
         "    clearTimeout(timer);\n"
         "  }\n"
         "})()";
}

Json page_api(ProbeWindow& window, std::string_view path, ProbeDeadline deadline, const std::optional<Json>& body) {
  if (!page_api_route_allowed(path)) throw RuntimeError("Combined acceptance refused an unreviewed route");
  // `page_js` has already raised unless `ok` is true, so a missing `value` here means the script
  // gave none, and null is returned.
  Json answer = page_js(window, page_api_script(path, body), deadline);
  return answer.contains("value") ? answer["value"] : Json(nullptr);
}

// A deadline that has already passed raises without running the script once.
Json page_wait(ProbeWindow& window, const std::string& script, ProbeDeadline deadline, Json* observation) {
  constexpr const char* PAST_DEADLINE = "Combined native UI condition exceeded its original deadline";
  while (ProbeClock::now() < deadline) {
    const ProbeOutcome outcome =
        window.evaluate(script, std::min<std::chrono::milliseconds>(PAGE_SCRIPT_LIMIT, remaining(deadline)));
    // The last evaluation is cut short by the deadline, and the window then
    // answers with its own time-out: the wait itself ran out.
    if (outcome.error) throw RuntimeError(ProbeClock::now() >= deadline ? PAST_DEADLINE : *outcome.error);
    // An evaluation with neither error nor value counts as null, which is not ready, and is polled
    // again.
    const Json value = outcome.value.value_or(Json(nullptr));
    if (observation != nullptr) {
      (*observation)["sampled"] = true;
      if (value.is_object()) {
        Json last = Json::object();
        for (std::string_view field : COMBINED_REOPEN_FIELDS) {
          const std::string name(field);
          // A missing or non-boolean field is recorded as null, so no other page content enters
          // the observation.
          last[name] = value.contains(name) && value[name].is_boolean() ? value[name] : Json(nullptr);
        }
        (*observation)["last"] = std::move(last);
      } else {
        (*observation)["last"] = nullptr;
      }
    }
    // The observation is updated before this return, so it also describes the sample that ended
    // the wait.
    if (value.is_object() && value.contains("ready") && value["ready"] == true) return value;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(PAGE_POLL, remaining(deadline)));
  }
  throw RuntimeError(PAST_DEADLINE);
}

Json await_notice_decision(ProbeWindow& window, const QualificationRecord& record, ProbeDeadline deadline,
                           std::size_t trace_start, bool expected) {
  // Reports the first completed decision POST from `trace_start` on; `refused` is set only when
  // one is found. Without a trace it finds nothing, and the wait below runs to its deadline.
  const auto decision_saved = [&](bool* refused) {
    if (!record.trace) return false;
    for (const TraceEntry& entry : record.trace->entries(trace_start)) {
      if (entry.completed && entry.path == DECISION_PATH && entry.method == "POST") {
        *refused = entry.status != 200;
        return true;
      }
    }
    return false;
  };
  for (bool refused = false;;) {
    if (decision_saved(&refused)) {
      // A status other than 200 ends the wait at once; a later successful POST would not be
      // considered.
      if (refused) throw RuntimeError(std::string(NOT_PERSISTED));
      break;
    }
    if (ProbeClock::now() >= deadline) throw RuntimeError("Native notice save exceeded its original deadline");
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(PAGE_POLL, remaining(deadline)));
  }
  const Json preference = page_api(window, "/api/diagnostics/preference", deadline);
  bool refused = false;
  // The trace is read again after the preference request, so both sources must agree on the
  // outcome.
  const bool saved = decision_saved(&refused) && !refused;
  const std::string decision = expected ? "enabled" : "disabled";
  // For `expected` true the preference must hold `enabled` true, `notice_required` false and
  // `decision` "enabled". The object test comes first because the member lookups need an object;
  // absent members default to null and so fail.
  if (!preference.is_object() || !saved || preference.value("enabled", Json()) != expected ||
      preference.value("notice_required", Json()) != false || preference.value("decision", Json()) != decision) {
    throw RuntimeError(std::string(NOT_PERSISTED));
  }
  return preference;
}

}  // namespace tessary::qualification
