/*
 * Turns HTTP requests into calls on the optional diagnostics runtime and wraps its answers as
 * uncacheable JSON. The handlers keep only a lookup function, which asks the published services
 * for the runtime when a request arrives, so routes can be registered before a runtime exists.
 * Input is checked before that lookup, so a malformed request gets the same answer with or without
 * a runtime. Both report routes share one reader that bounds, parses and shape-checks the body
 * before capture.
 */
#include "server/routes/diagnostic_routes.hpp"

#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "diagnostics/report_consent.hpp"
#include "diagnostics/report_sanitizer.hpp"
#include "server/api_error.hpp"
#include "server/internal/route_failures.hpp"
#include "server/request_body.hpp"

namespace tessary::server {

using core::Json;
using diagnostics::AutomaticDiagnosticRuntime;
using diagnostics::DeliveryKind;

namespace {

constexpr std::string_view UNAVAILABLE = "Optional diagnostic storage is unavailable";
constexpr std::string_view CHOICE_NOT_SAVED = "Your reporting choice could not be saved. Reporting remains off.";

// Refusals leave a handler as exceptions and never pass through here, so the status is fixed at
// 200.
HttpResponse no_store(const Json& body) {
  HttpResponse response = json_response(200, core::to_compact_json(body));
  response.set_header("Cache-Control", "no-store");
  return response;
}

[[noreturn]] void refuse(int status, std::string_view detail) { throw HTTPError(status, std::string(detail)); }

// An empty lookup is tested before it is called, since calling an empty std::function throws; it
// ends in the same 503 as a null runtime. The returned shared_ptr keeps the runtime alive while
// the caller uses it.
std::shared_ptr<AutomaticDiagnosticRuntime> require(const DiagnosticRuntimeLookup& lookup) {
  auto runtime = lookup ? lookup() : nullptr;
  if (!runtime) refuse(503, UNAVAILABLE);
  return runtime;
}

// {"schema_version": 1} followed by the members of a status object.
Json versioned(const Json& status) {
  Json body = Json::object();
  body["schema_version"] = 1;
  // Copied after the version is set, so a status member also named "schema_version" would replace
  // the 1.
  for (const auto& [name, value] : status.items()) body[name] = value;
  return body;
}

// The raw report of a report route, read with the report cap.
Json report_body(HttpRequest& request) {
  std::string_view text;
  try {
    text = request.body(MAX_DIAGNOSTIC_REPORT_BODY_BYTES);
  } catch (const HTTPError& error) {
    // Only the size refusal is reworded; other HTTP errors from reading the body go on unchanged.
    if (error.status_code() == 413) refuse(413, "Diagnostic report is too large");
    throw;
  }
  // The parser's limit is one byte above the read cap, 12,289 against 12,288, so a body of exactly
  // the cap cannot fail here for its size. Size is thus answered only by the 413 above.
  const Json raw = internal::answer_failures_as(
      {.expected = internal::ExpectedFailures::value, .message = "Invalid diagnostic report"},
      [&] { return core::parse_json(text, core::JsonLimits{.max_bytes = MAX_DIAGNOSTIC_REPORT_BODY_BYTES + 1}); });
  // Valid JSON that is not an object, such as [] or 5, is refused too.
  if (!raw.is_object()) refuse(422, "Invalid diagnostic report");
  return raw;
}

}  // namespace

DiagnosticRouteServices diagnostic_route_services_of(AppState& state) {
  return {.automatic_diagnostics = state.automatic_diagnostics};
}

DiagnosticRuntimeLookup diagnostic_runtime_lookup(const RouteServicesSlot& route_services_slot) {
  // The slot's family is taken once, at registration, but `find()` runs on every call, so the
  // handlers see services published later. The runtime is returned as a shared_ptr copy and so
  // outlives `found`.
  return [services = route_services_slot.family(&diagnostic_route_services_of)] {
    const auto found = services->find();
    return found ? found->automatic_diagnostics : nullptr;
  };
}

void register_automatic_diagnostic_routes(Router& router, DiagnosticRuntimeLookup runtime) {
  router.get("/api/diagnostics/preference", [runtime](HttpRequest&) { return no_store(require(runtime)->state()); });

  router.post("/api/diagnostics/preference", [runtime](HttpRequest& request) {
    const Json body = json_object_body(request);
    const std::optional<bool> enabled = boolean_member(body, "enabled");
    // {"enabled": true, "x": 1} has size 2 and is refused: with exactly one member, that member
    // must be the boolean.
    if (body.size() != 1 || !enabled) refuse(422, "Invalid diagnostic preference");
    return no_store(require(runtime)->set_preference(*enabled));
  });

  router.post("/api/diagnostics/decision", [runtime](HttpRequest& request) {
    const Json body = json_object_body(request);
    const std::string* revision = text_member(body, "privacy_revision");
    const std::optional<bool> enabled = boolean_member(body, "enabled");
    if (body.size() != 2 || revision == nullptr || !diagnostics::is_accepted_notice_revision(*revision) || !enabled) {
      refuse(422, diagnostics::INVALID_DECISION_MESSAGE);
    }
    // Whatever keeps the choice from being saved, reporting stays off.
    const internal::FailureAnswer not_saved{
        .status = 503, .expected = internal::ExpectedFailures::any_exception, .message = CHOICE_NOT_SAVED};
    // `require` is not used here because a missing runtime must answer with the text about the
    // unsaved choice, not the one about unavailable storage.
    auto held = runtime ? runtime() : nullptr;
    // The next statement dereferences `held`, so this call has to leave the handler when it is
    // null.
    if (!held) internal::raise_failure_answer(not_saved, RuntimeError("no optional reports"));
    return internal::answer_failures_as(not_saved,
                                        [&] { return no_store(held->record_decision(*revision, *enabled)); });
  });

  router.get("/api/diagnostics/alert-notice",
             [runtime](HttpRequest&) { return no_store(require(runtime)->alert_notice().state()); });

  router.post("/api/diagnostics/alert-notice", [runtime](HttpRequest& request) {
    const Json body = json_object_body(request);
    const std::string* revision = text_member(body, "notice_revision");
    const std::string* digest = text_member(body, "notice_sha256");
    if (body.size() != 2 || revision == nullptr || digest == nullptr ||
        *revision != diagnostics::ALERT_NOTICE_REVISION || *digest != diagnostics::ALERT_NOTICE_DIGEST) {
      refuse(422, "Invalid diagnostic alert notice");
    }
    auto held = require(runtime);
    try {
      return no_store(held->alert_notice().presented(*revision, *digest));
    } catch (const ValueError& error) {
      // A ValueError can have other causes, so the unknown notice is told apart by its message;
      // the rest are rethrown.
      if (error.message() != diagnostics::UNKNOWN_ALERT_NOTICE_MESSAGE) throw;
      refuse(422, "Invalid diagnostic alert notice");
    }
  });

  router.post("/api/diagnostics/report", [runtime](HttpRequest& request) {
    const Json raw = report_body(request);
    // The automatic route always consents under the first revision.
    return no_store(versioned(require(runtime)->capture(raw, DeliveryKind::automatic)));
  });

  router.post("/api/diagnostics/report/manual", [runtime](HttpRequest& request) {
    const Json raw = report_body(request);
    // Without the header the report goes under PRIVACY_REVISION; a header with an unaccepted
    // revision is refused, not replaced by that default.
    std::string revision(diagnostics::PRIVACY_REVISION);
    if (const auto header = request.header(NOTICE_REVISION_HEADER)) {
      if (!diagnostics::is_accepted_notice_revision(*header)) refuse(422, "Unknown diagnostic notice");
      revision = std::string(*header);
    }
    return no_store(versioned(require(runtime)->capture(raw, DeliveryKind::manual, revision)));
  });

  router.get("/api/diagnostics/reports/{occurrence_id}", [runtime](HttpRequest& request) {
    const std::string& id = request.path_params.at("occurrence_id");
    if (!diagnostics::is_occurrence_id(id)) refuse(422, "Invalid diagnostic identity");
    // Looked up exactly as given: stored identities are lower case.
    return no_store(versioned(require(runtime)->box().status(id).to_json()));
  });
}

}  // namespace tessary::server
