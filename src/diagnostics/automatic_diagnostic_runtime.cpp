/*
 * Decides whether an error report may be stored and sent, and runs the loop that sends it. A
 * failed job's record is first reshaped into a raw report; `capture` stamps it with build and
 * platform facts and hands it to the outbox, which gets callbacks into the core for permission,
 * consent and the send itself. Those answers rest on one gate state: the recorded decision, the
 * setting and a short-lived grant from the account service. `refresh_capability` renews the grant,
 * while `record_decision` voids it together with a request still in flight. Permission is checked
 * again at send time, because it can change while a report waits. A runtime that was closed cannot
 * be started again.
 */
#include "diagnostics/automatic_diagnostic_runtime.hpp"

#include <pthread.h>
#include <sys/utsname.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/logging.hpp"
#include "core/random_ids.hpp"
#include "core/release_identity.hpp"
#include "core/time_text.hpp"
#include "diagnostics/internal/diagnostic_database.hpp"
#include "diagnostics/internal/report_time.hpp"
#include "diagnostics/report_consent.hpp"
#include "diagnostics/report_sanitizer.hpp"

namespace tessary::diagnostics {

using core::Json;

namespace {

// One hour. A longer duration is left out of the report, not clamped to this value.
constexpr double MAX_TIMING_MS = 3'600'000.0;

std::string_view report_platform() noexcept {
  const std::string_view name = core::running_platform();
  if (name == "linux") return "linux";
  if (name == "darwin" || name == "macos") return "macos";
  if (core::is_windows_platform(name)) return "windows";
  return "unknown";
}

// Goes through `report_architecture`, so "aarch64" becomes "arm64"; a failed uname gives "unknown"
// instead of an error.
std::string machine_architecture() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  return std::string(report_architecture(names.machine));
}

// Strict on purpose of granting: a missing member, the number 1 or the text "true" all count as
// false, so a malformed capability answer switches nothing on.
bool is_true(const Json& object, std::string_view name) {
  const auto* found = core::find_member(object, name);
  return found != nullptr && found->is_boolean() && found->get<bool>();
}

bool text_equals(const Json& object, std::string_view name, std::string_view expected) {
  const auto* found = core::find_member(object, name);
  return found != nullptr && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// Uppercase digits are refused too, so an accepted identity can be compared with the local one as
// plain text.
bool is_lower_hex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether a record member holds something (a truth value in the records' sense).
bool present(const Json& record, std::string_view name) {
  // Missing, null, "", false, 0, [] and {} all count as not present, so callers can fall through
  // to their next choice.
  const auto* found = core::find_member(record, name);
  if (found == nullptr || found->is_null()) return false;
  if (found->is_string()) return !found->get_ref<const std::string&>().empty();
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_array() || found->is_object()) return !found->empty();
  if (found->is_number()) return found->get<double>() != 0.0;
  return true;
}

}  // namespace

// The match is case-sensitive: "AMD64" gives "x64", but "amd64" gives "unknown".
std::string_view report_architecture(std::string_view machine) noexcept {
  if (machine == "arm64" || machine == "aarch64") return "arm64";
  if (machine == "x86_64" || machine == "AMD64") return "x64";
  if (machine == "i386") return "x86";
  return "unknown";
}

Json job_failure_report(const Json& record) {
  if (!record.is_object()) return Json(nullptr);
  static constexpr std::string_view FAILURE_EVENTS[] = {"failed", "partial", "item_failed", "provider_alert",
                                                        "node_preview_error"};
  // A completed node counts as a failure only when its status says so; the listed events count
  // whatever the status is.
  bool failure = text_equals(record, "status", "failed") && text_equals(record, "event", "node_completed");
  for (const auto event : FAILURE_EVENTS) failure = failure || text_equals(record, "event", event);
  if (!failure) return Json(nullptr);

  Json report = Json::object();
  // Keeps the record's own id when it is a non-empty text, otherwise makes a new one. The test
  // must come before the lookup: `[]` on a const JSON object requires the key to exist, which is
  // why the lookups below are guarded as well.
  report["occurrence_id"] =
      present(record, "diagnostic_occurrence_id") && record["diagnostic_occurrence_id"].is_string()
          ? record["diagnostic_occurrence_id"]
          : Json(new_occurrence_id());
  // Without a numeric time the report simply has no "occurred_at"; the current time is not put in
  // its place.
  const auto updated = record.find("updated_at");
  if (updated != record.end() && updated->is_number())
    report["occurred_at"] = report_timestamp_at(updated->get<double>());
  report["phase"] = "execution";
  // The first match wins: a record with both a validation category and a provider is reported as
  // "validation".
  report["category"] = present(record, "validation_category") ? "validation"
                       : present(record, "provider")          ? "provider"
                                                              : "unexpected";
  // Tests for the key alone, so a member that is present but null or empty is copied as it stands.
  for (const char* name : {"code", "validation_category", "model", "provider", "http_status"}) {
    if (record.contains(name)) report[name] = record[name];
  }
  // An empty "operation" falls back to the node type, and a record with neither gives null.
  report["operation"] = present(record, "operation")   ? record["operation"]
                        : record.contains("node_type") ? record["node_type"]
                                                       : Json(nullptr);
  report["request_ids"] = Json{{"local", record.contains("job_id") ? record["job_id"] : Json(nullptr)}};
  const Json context = record.contains("diagnostic_context") && record["diagnostic_context"].is_object()
                           ? record["diagnostic_context"]
                           : Json::object();
  // An absent or empty list of causes is replaced by a single cause built from the record's own
  // error type and code, with null for whichever is missing.
  if (present(context, "causes")) {
    report["causes"] = context["causes"];
  } else {
    report["causes"] = Json::array({Json{{"type", record.contains("error_type") ? record["error_type"] : Json(nullptr)},
                                         {"code", record.contains("code") ? record["code"] : Json(nullptr)}}});
  }
  if (context.contains("frames")) report["frames"] = context["frames"];
  const auto duration = record.find("duration_ms");
  if (duration != record.end() && duration->is_number()) {
    const double ms = duration->get<double>();
    // 3'600'000 ms is still reported and 3'600'001 is not. Negative values and NaN fail the
    // comparisons too, so the cast to an integer below only sees a small, finite number.
    if (ms >= 0.0 && ms <= MAX_TIMING_MS) {
      report["timings"] = Json::array(
          {Json{{"phase", "execution"}, {"duration_ms", static_cast<std::int64_t>(core::round_half_even(ms))}}});
    }
  }
  return report;
}

struct AutomaticDiagnosticRuntime::Core {
  // Nested here rather than file-local: in a unity batch GCC flags a member
  // whose type is in the anonymous namespace (-Wsubobject-linkage).
  enum class Decision {
    none,      // the notice is still required
    enabled,   // the user turned automatic reports on
    disabled,  // the user declined them
  };

  explicit Core(AutomaticDiagnosticRuntimeOptions given) : options(std::move(given)) {}

  AutomaticDiagnosticRuntimeOptions options;
  // Set by the constructor; `compatible` compares it with the identity the service announced.
  std::string identity;
  std::string architecture = machine_architecture();
  // The outbox and the notice are built in the constructor's body, and being declared after
  // `options` they are destroyed before the settings store and client held there.
  std::unique_ptr<AutomaticDiagnosticsOutbox> outbox;
  std::unique_ptr<DiagnosticAlertNotice> notice;

  // The gate: guarded by `gate`.
  mutable std::recursive_mutex gate;
  // The gate is re-entrant because methods that hold it, such as `state` and `consent_for`, call
  // others that lock it again.
  Decision decision = Decision::none;
  // Time text of the stored decision; automatic consents quote it as the moment the user agreed.
  std::optional<std::string> decision_time;
  // Starts at the current revision so that `state` has one to show before a decision exists.
  // `record_decision` replaces it only once its writes have succeeded.
  std::string decision_revision{PRIVACY_REVISION};
  // The account the grant belongs to. It is compared with the signed-in account on each check, so
  // switching accounts ends the grant without waiting for it to expire.
  std::optional<std::string> authorised;
  bool validation_reason = false;
  bool first_frame_origin = false;
  bool alert_context = false;
  std::optional<std::string> service_identity;
  // Monotonic time of the last answer that was accepted, whether it granted or refused. It
  // outlives `clear_authority`, which does no harm because an empty `authorised` already makes the
  // service unavailable.
  std::optional<double> last_check;
  // Counts decisions, so that a capability request can tell whether one was made while it was
  // under way.
  std::uint64_t gate_revision = 0;

  // The delivery thread: guarded by `cycle_mutex`.
  std::mutex cycle_mutex;
  std::condition_variable cycle_signal;
  // Remembers a wake that arrives while a cycle is running, when nobody is waiting on the signal.
  bool woken = false;
  // Never reset once `close` has set it.
  bool stopping = false;
  bool finished = false;
  std::thread thread;

  double wall() const {
    return options.clock ? options.clock() : core::epoch_seconds(std::chrono::system_clock::now());
  }
  double monotonic() const {
    if (options.monotonic) return options.monotonic();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  std::string timestamp() const { return report_timestamp_at(wall()); }

  std::optional<std::string> signed_in() const noexcept { return options.account_client->diagnostics_account_id(); }

  bool preference() const noexcept {
    try {
      return options.config_store->load()->automatic_error_reports;
    } catch (...) {
      return false;
    }
  }

  // The decision is tested first, so the settings are not loaded at all while reporting is
  // undecided or declined.
  bool locally_allowed() const noexcept {
    std::lock_guard lock(gate);
    return decision == Decision::enabled && preference();
  }

  bool service_available() const noexcept {
    try {
      const auto account = signed_in();
      if (!account) return false;
      std::lock_guard lock(gate);
      // The limit is strict: a grant confirmed at 100.0 s still counts at 159.9 s and has lapsed
      // at 160.0 s.
      return authorised == account && last_check &&
             monotonic() - *last_check < std::chrono::duration<double>(CAPABILITY_LIFETIME).count();
    } catch (...) {
      return false;
    }
  }

  bool enabled() const noexcept { return locally_allowed() && service_available(); }

  // The caller must hold the gate, since these fields are only meaningful together.
  void clear_authority() {
    authorised.reset();
    validation_reason = first_frame_origin = alert_context = false;
    service_identity.reset();
  }

  // Has three outcomes: signed out clears the grant, a fresh grant is kept without a request, and
  // otherwise the service is asked. A failed request is not raised for its caller, who has to look
  // at `service_available` afterwards.
  void refresh_capability() {
    const auto account = signed_in();
    if (!account) {
      std::lock_guard lock(gate);
      clear_authority();
      return;
    }
    // Only a grant is reused. After a refusal `authorised` is empty, so the next call asks again
    // even within the 60 seconds.
    if (service_available()) return;
    std::uint64_t revision = 0;
    {
      // The revision is read and the old grant dropped under one lock, so no decision can slip in
      // between. Until the answer arrives the service counts as unavailable.
      std::lock_guard lock(gate);
      revision = gate_revision;
      clear_authority();
    }
    Json answer;
    bool answered = true;
    try {
      answer = options.account_client->diagnostics_capabilities();
    } catch (...) {
      answered = false;
    }
    std::lock_guard lock(gate);
    if (revision != gate_revision) return;  // a decision overtook the request
    if (!answered) {
      authorised.reset();
      return;
    }
    // The user may have signed out or changed accounts during the request; the answer then belongs
    // to someone else, and the grant stays cleared.
    if (signed_in() != account) return;
    // All three must hold: the service says yes, it names the account that asked, and it speaks of
    // the current notice revision. The extra features below depend on this, so a refusal switches
    // them off as well.
    const bool granted = answer.is_object() && is_true(answer, "enabled") &&
                         text_equals(answer, "account_id", *account) &&
                         text_equals(answer, "privacy_revision", PRIVACY_REVISION);
    authorised = granted ? account : std::nullopt;
    validation_reason = granted && is_true(answer, "validation_reason_v1");
    first_frame_origin = granted && is_true(answer, "first_frame_origin_v1");
    alert_context = granted && is_true(answer, "alert_context_v2");
    service_identity.reset();
    if (granted) {
      // A missing or malformed identity does not undo the grant; only reports that need a matching
      // contract are held back by it.
      const auto found = answer.find("diagnostic_identity_sha256");
      if (found != answer.end() && found->is_string() && is_lower_hex64(found->get_ref<const std::string&>())) {
        service_identity = found->get<std::string>();
      }
    }
    // Taken after the answer has arrived, so the time spent on the request does not shorten the
    // lifetime.
    last_check = monotonic();
  }

  // Holds the gate from start to end so that the decision, its revision and the grant describe the
  // same moment.
  Json state() const {
    std::lock_guard lock(gate);
    const bool available = service_available();
    const bool decided_on = decision == Decision::enabled;
    Json body = Json::object();
    body["schema_version"] = 1;
    // The user's own choice (locally allowed), whatever the service says;
    // `activated` and `service_available` tell whether reports can go.
    body["enabled"] = decided_on && preference();
    body["activated"] = decided_on && available;
    body["privacy_revision"] = decision_revision;
    body["notice_required"] = decision == Decision::none;
    body["decision"] = decision == Decision::none ? Json(nullptr) : Json(decided_on ? "enabled" : "disabled");
    body["alert_context_v2"] = available && alert_context;
    body["diagnostic_identity_sha256"] = available && service_identity ? Json(*service_identity) : Json(nullptr);
    body["service_available"] = available;
    body["signed_in"] = signed_in().has_value();
    return body;
  }

  // The flag is set under the mutex that the delivery thread holds while checking it; otherwise a
  // wake between its check and its wait would be lost until the next timeout.
  void wake() {
    {
      std::lock_guard lock(cycle_mutex);
      woken = true;
    }
    cycle_signal.notify_all();
  }

  // The table holds a single row, keyed 1, so a new decision overwrites the last. Returns the very
  // text it stored, so that memory and database agree on the time.
  std::string write_decision(std::string_view revision, bool enabled) {
    const std::string time = timestamp();
    with_diagnostic_transaction(options.path, TransactionMode::write, [&](DiagnosticConnection& db) {
      db.prepare(
            "INSERT INTO local_notice_decision (singleton, privacy_revision, enabled, recorded_at) VALUES (1, ?, ?, ?) "
            "ON CONFLICT (singleton) DO UPDATE SET privacy_revision = excluded.privacy_revision, "
            "enabled = excluded.enabled, recorded_at = excluded.recorded_at")
          .bind(1, revision)
          .bind(2, std::int64_t{enabled ? 1 : 0})
          .bind(3, time)
          .run();
    });
    return time;
  }

  void patch_setting(bool enabled) { options.config_store->patch(Json{{"automatic_error_reports", enabled}}); }

  // Enabling takes three steps: a disabled row, the setting, then the enabled row. Declining stops
  // after the first two. Whatever step fails or is cut short, the database does not yet hold an
  // enabling decision for this choice.
  Json record_decision(std::string_view revision, bool enabled) {
    // Checked before a lock is taken or anything changes, so an unknown revision leaves the
    // earlier decision in force.
    if (!is_accepted_notice_revision(revision)) throw ValueError(std::string(INVALID_DECISION_MESSAGE));
    // The outbox's lock first: an enqueue holds it (and the database's write
    // lock) while it asks the gate.
    std::unique_lock box_lock(outbox->transaction_lock());
    {
      std::lock_guard lock(gate);
      // Voids a capability request in flight: if it started at revision 4, it finds 5 on return
      // and drops its answer.
      ++gate_revision;
      // Closed for the duration of the writes, so an exception below cannot leave the former
      // permission standing.
      decision = Decision::none;
      decision_time.reset();
      clear_authority();
      try {
        std::string time = write_decision(revision, false);
        patch_setting(enabled);
        if (enabled) time = write_decision(revision, true);
        decision = enabled ? Decision::enabled : Decision::disabled;
        decision_time = std::move(time);
        decision_revision = std::string(revision);
      } catch (...) {
        // Undoing the setting may fail as well. That second error is swallowed so that the `throw`
        // below passes on the first, which tells the caller what really went wrong.
        try {
          patch_setting(false);
        } catch (...) {
          // Reporting stays off through the missing decision anyway.
        }
        // Not redundant: copying the revision text can still throw after the decision was set
        // above.
        decision = Decision::none;
        throw;
      }
    }
    // Runs with the outbox's lock still held, so no report can be enqueued between the refusal and
    // the clearing.
    if (!enabled) outbox->cancel_unsent();
    box_lock.unlock();
    wake();
    return state();
  }

  // The two directions are not mirror images. After turning reports off, turning the setting back
  // on leaves the disabled decision in place, so reports stay off until `record_decision` enables
  // them.
  Json set_preference(bool enabled) {
    std::unique_lock box_lock(outbox->transaction_lock());
    if (!enabled) {
      std::string revision;
      {
        std::lock_guard lock(gate);
        revision = decision_revision;
      }
      // `record_decision` takes the outbox's lock again on this same thread, so that lock has to
      // be re-entrant.
      return record_decision(revision, false);
    }
    patch_setting(true);
    box_lock.unlock();
    return state();
  }

  // Answers null when an automatic report is not locally allowed. A manual report needs no stored
  // decision: sending it is the consent, given now and under the revision the caller passed in.
  Json consent_for(const Json& report, DeliveryKind kind, std::string_view confirmed_revision) {
    std::lock_guard lock(gate);
    const bool manual = kind == DeliveryKind::manual;
    if (!manual && !locally_allowed()) return Json(nullptr);
    // For automatic reports the `confirmed_revision` argument is ignored; the revision the user
    // actually decided on is quoted.
    const std::string revision = manual ? std::string(confirmed_revision) : decision_revision;
    const std::string affirmed = manual ? timestamp() : decision_time.value_or("");
    Json consent = Json::object();
    consent["notice_revision"] = revision;
    consent["notice_sha256"] = notice_digest(revision, manual);
    consent["mode"] = delivery_kind_text(kind);
    consent["affirmed_at"] = affirmed;
    // Ties the consent to this one report; a report without an id makes `at` throw.
    consent["occurrence_id"] = report.at("occurrence_id");
    if (service_available() && alert_context) {
      try {
        const Json proof = notice->presentation();
        // The notice must have been shown before what it is meant to cover: the user's
        // confirmation for a manual report, the failure itself for an automatic one. The times are
        // compared as text, which gives the right order only while both use the same timestamp
        // format.
        const std::string& limit = manual ? affirmed : report.at("occurred_at").get_ref<const std::string&>();
        if (proof.is_object() && proof.at("presented_at").get_ref<const std::string&>() <= limit) {
          consent["alert_notice"] = proof;
        }
      } catch (const std::exception&) {
        // Without a readable record the consent simply carries no proof.
      }
    }
    return consent;
  }

  // A report without special needs passes without a look at the grant; any other needs a live one.
  bool compatible(const Json& report) const {
    const ReportNeeds needs = report_needs(report, options.vocabulary);
    if (!needs.any()) return true;
    std::lock_guard lock(gate);
    if (!service_available()) return false;
    // Each need is checked only if the report has it. With `validation_reason` as the sole need,
    // the other two clauses are true and the service's flag decides.
    return (!needs.validation_reason || validation_reason) && (!needs.first_frame_origin || first_frame_origin) &&
           (!needs.contract_identity || (service_identity && *service_identity == identity));
  }

  // A consent under the current revision and without a notice proof is accepted whatever the grant
  // says. An older revision or an attached proof requires a service that announced
  // `alert_context`.
  bool compatible_consent(const Json& consent) const {
    if (consent.is_object() && text_equals(consent, "notice_revision", PRIVACY_REVISION) &&
        !consent.contains("alert_notice")) {
      return true;
    }
    std::lock_guard lock(gate);
    return service_available() && alert_context;
  }

  // Repeats the checks for the moment of sending, as the grant may have lapsed since the report
  // was queued. The account is compared too, so a report queued for one account does not go out
  // under another; being signed out also counts as a mismatch.
  Json send(const std::string& account, const Json& body, DeliveryKind kind) {
    const bool allowed = kind == DeliveryKind::manual ? service_available() : enabled();
    if (!allowed || signed_in() != account) throw RuntimeError(std::string(AUTHORITY_UNAVAILABLE_MESSAGE));
    if (!compatible(body.at("report")) || !compatible_consent(body.at("consent"))) {
      throw RuntimeError(std::string(SERVICE_UPDATE_REQUIRED_MESSAGE));
    }
    return options.account_client->send_optional_diagnostic(account, body);
  }

  Json capture(const Json& raw, DeliveryKind kind, std::string_view notice_revision) {
    // An empty revision means the current one, which is what `observe_job` relies on.
    const std::string revision = notice_revision.empty() ? std::string(PRIVACY_REVISION) : std::string(notice_revision);
    if (!is_accepted_notice_revision(revision)) return OutboxStatus::only(ReportStatus::invalid).to_json();
    const bool manual = kind == DeliveryKind::manual;
    // A manual report may come before the delivery thread has ever asked for a grant, so it asks
    // here and gives up with "unavailable" instead of queueing. Automatic reports skip this and
    // wait for a cycle.
    if (manual) {
      try {
        refresh_capability();
      } catch (...) {
        return OutboxStatus::only(ReportStatus::unavailable).to_json();
      }
      if (!service_available()) return OutboxStatus::only(ReportStatus::unavailable).to_json();
    }
    Json report = raw;
    // Overwrites whatever the caller supplied for these four members, so they always describe the
    // running program. A value that is not an object is passed on unchanged.
    if (report.is_object()) {
      report["app_version"] = core::APP_VERSION;
      report["build_id"] = options.build_id;
      report["platform"] = report_platform();
      report["architecture"] = architecture;
    }
    OutboxStatus status;
    if (manual) {
      // Brings its own consent function, because the outbox's standing callback knows only the
      // current revision and not the one confirmed for this report. The revision is captured by
      // value.
      status = outbox->enqueue(report, kind, [this, revision](const Json& sanitized, DeliveryKind consent_kind) {
        return consent_for(sanitized, consent_kind, revision);
      });
    } else {
      status = outbox->enqueue(report, kind);
    }
    // Someone is waiting for a manual report, so it does not wait out the cycle. One that needs a
    // newer service is left alone, as a wake would not get it sent.
    if (manual && status.status == ReportStatus::queued && !status.service_update_required) wake();
    return status.to_json();
  }

  void tick() {
    outbox->prune();
    const bool allowed = locally_allowed();
    if (!allowed) {
      // Repeated in each cycle, so turning the setting off in the store is enough to have unsent
      // reports cancelled, even if no method here was called.
      outbox->cancel_unsent();
      const auto account = signed_in();
      // The one reason to go on without local permission is a manual report waiting for this
      // account; otherwise the cycle ends before the service is contacted.
      if (!account || !outbox->has_manual_pending(*account)) return;
    }
    refresh_capability();
    if (service_available()) outbox->drain();
  }

  // The delivery thread's body; it owns a share of this core.
  void deliver_until_stopped() {
    ::pthread_setname_np(::pthread_self(), std::string(DELIVERY_THREAD_NAME).c_str());
    std::unique_lock lock(cycle_mutex);
    while (!stopping) {
      // Cleared before the cycle, not after it: a wake during `tick` then stays set, and the wait
      // below returns at once.
      woken = false;
      // The cycle runs unlocked, so `wake` and `close` are not blocked by a slow request.
      lock.unlock();
      try {
        tick();
      } catch (...) {
        // A failed cycle is retried by the next one.
      }
      lock.lock();
      // Whether this ended by timeout or by signal makes no difference; the loop condition alone
      // decides if another cycle follows.
      cycle_signal.wait_for(lock, options.delivery_cycle, [this] { return woken || stopping; });
    }
    finished = true;
    cycle_signal.notify_all();
  }
};

AutomaticDiagnosticRuntime::AutomaticDiagnosticRuntime(AutomaticDiagnosticRuntimeOptions options)
    : core_(std::make_shared<Core>(std::move(options))) {
  Core& c = *core_;
  TESSARY_ASSERT(c.options.config_store && c.options.account_client,
                 "the runtime needs settings and an account client");
  c.identity = c.options.diagnostic_identity.empty() ? packaged_diagnostic_contract()->file_sha256
                                                     : c.options.diagnostic_identity;
  // The callbacks reach the core through a plain pointer: the core owns the
  // outbox, so they never outlive it.
  Core* self = core_.get();
  OutboxCallbacks callbacks;
  callbacks.enabled = [self] { return self->enabled(); };
  callbacks.manual_enabled = [self] { return self->service_available(); };
  callbacks.account_id = [self] { return self->signed_in(); };
  // The kind is fixed here by the callback used, and it selects the checks in `send`: automatic
  // needs local permission and the service, manual the service alone.
  callbacks.send = [self](const std::string& account, const Json& body) {
    return self->send(account, body, DeliveryKind::automatic);
  };
  callbacks.send_manual = [self](const std::string& account, const Json& body) {
    return self->send(account, body, DeliveryKind::manual);
  };
  callbacks.clock = [self] { return self->wall(); };
  // Only missing local permission discards reports; a lapsed grant does not.
  callbacks.discard_unsent = [self] { return !self->locally_allowed(); };
  callbacks.consent_for = [self](const Json& report, DeliveryKind kind) {
    return self->consent_for(report, kind, PRIVACY_REVISION);
  };
  callbacks.compatible = [self](const Json& report) { return self->compatible(report); };
  callbacks.compatible_consent = [self](const Json& consent) { return self->compatible_consent(consent); };
  c.outbox = std::make_unique<AutomaticDiagnosticsOutbox>(c.options.path, std::move(callbacks));

  with_diagnostic_transaction(c.options.path, TransactionMode::write, [&](DiagnosticConnection& db) {
    db.execute(
        "CREATE TABLE IF NOT EXISTS policy (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), "
        "revision TEXT NOT NULL)");
    db.execute(
        "CREATE TABLE IF NOT EXISTS local_notice_decision (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), "
        "privacy_revision TEXT NOT NULL, enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)), "
        "recorded_at TEXT NOT NULL)");
    // SQLite does not enforce declared column types by default, so the stored type is read along
    // with the value and tested below.
    auto select = db.prepare(
        "SELECT privacy_revision, enabled, typeof(enabled) = 'integer', recorded_at FROM local_notice_decision "
        "WHERE singleton = 1");
    // Leaves only the lambda, not the constructor. Without a row the decision stays `none`.
    if (!select.step()) return;
    const std::string revision = select.text(0);
    const std::int64_t enabled = select.integer(1);
    const std::string recorded_at = select.text(3);
    // A row that fails one of these checks, such as an enabled value of 2, is treated as no
    // decision, so the user is asked again.
    if (!is_accepted_notice_revision(revision) || select.integer(2) == 0 || (enabled != 0 && enabled != 1) ||
        !is_report_timestamp(recorded_at)) {
      return;
    }
    // Set without the gate, as the delivery thread has not been started yet.
    c.decision = enabled == 1 ? Core::Decision::enabled : Core::Decision::disabled;
    c.decision_time = recorded_at;
    c.decision_revision = revision;
  });
  c.notice = std::make_unique<DiagnosticAlertNotice>(
      c.options.path, *c.options.config_store,
      AlertNoticeOptions{std::string(ALERT_NOTICE_REVISION), std::string(ALERT_NOTICE_DIGEST),
                         [self] { return self->wall(); }});
  if (!c.locally_allowed()) c.outbox->cancel_unsent();
}

AutomaticDiagnosticRuntime::~AutomaticDiagnosticRuntime() {
  try {
    // Named in full because an override in a derived class is already out of reach here. An
    // exception leaving a destructor would end the process, hence the catch.
    AutomaticDiagnosticRuntime::close();
  } catch (...) {
    core::log_warning("The optional diagnostics thread did not stop cleanly");
  }
}

bool AutomaticDiagnosticRuntime::preference() const noexcept { return core_->preference(); }
bool AutomaticDiagnosticRuntime::enabled() const noexcept { return core_->enabled(); }
Json AutomaticDiagnosticRuntime::state() const { return core_->state(); }

Json AutomaticDiagnosticRuntime::record_decision(std::string_view privacy_revision, bool enabled) {
  return core_->record_decision(privacy_revision, enabled);
}

Json AutomaticDiagnosticRuntime::set_preference(bool enabled) { return core_->set_preference(enabled); }

Json AutomaticDiagnosticRuntime::capture(const Json& raw, DeliveryKind kind, std::string_view notice_revision) {
  return core_->capture(raw, kind, notice_revision);
}

void AutomaticDiagnosticRuntime::observe_job(const Json& record) noexcept {
  try {
    const Json report = job_failure_report(record);
    if (!report.is_null()) core_->capture(report, DeliveryKind::automatic, {});
  } catch (...) {
    // A job's failure report is never worth failing the job's observer.
  }
}

void AutomaticDiagnosticRuntime::tick() { core_->tick(); }

void AutomaticDiagnosticRuntime::start() {
  Core& c = *core_;
  std::lock_guard lock(c.cycle_mutex);
  // A second call finds the running thread and does nothing, and a call after `close` is refused
  // because `stopping` stays set.
  if (c.thread.joinable() || c.stopping) return;
  // The lambda copies the shared pointer, which is what keeps the core alive if the runtime goes
  // first.
  c.thread = std::thread([core = core_] { core->deliver_until_stopped(); });
}

void AutomaticDiagnosticRuntime::close() {
  Core& c = *core_;
  std::unique_lock lock(c.cycle_mutex);
  // Set even when no thread was started, so that a later `start` does not launch one.
  c.stopping = true;
  c.cycle_signal.notify_all();
  if (!c.thread.joinable()) return;
  // Waits for the flag instead of joining directly, since `std::thread::join` has no time limit.
  // The wait releases the mutex, which the thread needs to see `stopping` and to report its end.
  const bool ended = c.cycle_signal.wait_for(lock, c.options.join_budget, [&c] { return c.finished; });
  // Moved out under the lock, so a later `close`, such as the destructor's, finds nothing joinable
  // and returns early.
  std::thread thread = std::move(c.thread);
  lock.unlock();
  if (ended) {
    thread.join();
  } else {
    // The thread owns its share of the core; its late cycle ends on live state.
    thread.detach();
    core::log_warning("The optional diagnostics thread did not stop within its budget");
  }
}

// This reference and the next point into the core, so they must not be kept beyond the runtime.
AutomaticDiagnosticsOutbox& AutomaticDiagnosticRuntime::box() { return *core_->outbox; }
DiagnosticAlertNotice& AutomaticDiagnosticRuntime::alert_notice() { return *core_->notice; }

}  // namespace tessary::diagnostics
