// automatic_diagnostic_runtime.hpp — capturing and sending optional error reports.
//
// `AutomaticDiagnosticRuntime` is the one object through which the service
// captures and sends optional error reports. It decides at every moment
// whether reporting is allowed, from three facts:
// - the user's recorded decision on the reporting notice (table
//   `local_notice_decision` of the reports database: none, enabled or
//   disabled, with its notice revision and time);
// - the `automatic_error_reports` setting, loaded afresh at each use;
// - a capability the account service grants to the signed-in account, which
//   counts for 60 seconds (monotonic clock).
// Reporting is "locally allowed" with an enabling decision and the setting
// on; the "service is available" while the signed-in account is the one the
// service confirmed less than 60 s ago. Before a decision nothing is sent and
// no capability is asked for (unless the user sends a report by hand).
//
// The runtime records the user's choice (`record_decision`,
// `set_preference`), builds each report's consent, captures reports into its
// outbox (automatic_diagnostics_outbox.hpp) — from the routes, from failed
// jobs (`observe_job`) and from the service's unexpected errors — holds back
// reports the service cannot accept yet (report_compatibility.hpp), and runs
// the delivery thread "kiv-opt-diag": one cycle (`tick`) at once and then
// every 30 s or when woken.
//
// Ownership and threads: HTTP workers, job-queue workers and the delivery
// thread call in concurrently. Everything the delivery thread touches is held
// in one shared core that the thread owns a share of, so a cycle still running
// after `close` gave up waiting (5 s) only uses live state. The gate lock
// (re-entrant) guards the decision and the authority; the capability request
// runs without it, and a gate revision raised by every decision discards an
// answer that a decision overtook. Lock order: the outbox's lock, then the
// gate lock, never the reverse (an enqueue calls the gate inside its
// transaction, so a decision takes the outbox's lock first).
//
// The service drives the runtime through `start`, `close` and `observe_job`
// alone; they are virtual so that its own tests can stand in a runtime whose
// start or close fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "diagnostics/account_diagnostics.hpp"
#include "diagnostics/automatic_diagnostics_outbox.hpp"
#include "diagnostics/diagnostic_alert_notice.hpp"
#include "diagnostics/report_compatibility.hpp"
#include "settings/config_store.hpp"

namespace tessary::diagnostics {

inline constexpr std::chrono::seconds CAPABILITY_LIFETIME{60};
inline constexpr std::chrono::seconds DELIVERY_CYCLE{30};
inline constexpr std::chrono::seconds DELIVERY_JOIN_BUDGET{5};
inline constexpr std::string_view DELIVERY_THREAD_NAME = "kiv-opt-diag";
// The outbox's place inside the profile's data root.
inline constexpr std::string_view OPTIONAL_DIAGNOSTICS_DATABASE = ".optional-diagnostics/outbox.sqlite";

inline constexpr std::string_view INVALID_DECISION_MESSAGE = "Invalid diagnostic notice decision";
inline constexpr std::string_view AUTHORITY_UNAVAILABLE_MESSAGE = "Optional diagnostic authority is unavailable";
inline constexpr std::string_view SERVICE_UPDATE_REQUIRED_MESSAGE = "Diagnostic service update required";

struct AutomaticDiagnosticRuntimeOptions {
  std::shared_ptr<settings::ConfigStore> config_store;       // required
  std::shared_ptr<DiagnosticsAccountClient> account_client;  // required
  std::filesystem::path path;                                // the database
  std::string build_id;                                      // 64 lowercase hex, or empty
  ReportVocabulary vocabulary = fixed_report_vocabulary();
  // The local contract's identity; empty: the packaged contract's file digest.
  std::string diagnostic_identity;
  std::function<double()> clock;      // epoch seconds; absent: the system clock
  std::function<double()> monotonic;  // seconds; absent: the steady clock
  std::chrono::duration<double> delivery_cycle = DELIVERY_CYCLE;
  std::chrono::duration<double> join_budget = DELIVERY_JOIN_BUDGET;
};

// The architecture text of a machine name as uname reports it: "arm64",
// "x64", "x86" or "unknown".
std::string_view report_architecture(std::string_view machine) noexcept;

// The report a failed job's observation record becomes, or null for records
// that are not failures.
core::Json job_failure_report(const core::Json& record);

class AutomaticDiagnosticRuntime {
 public:
  // Creates the outbox, the decision and policy tables, reads the decision
  // and creates the alert-notice record; discards unsent automatic reports
  // when reporting is not locally allowed. Raises when the storage cannot be
  // used (a linked or unwritable folder) or the settings cannot be read.
  explicit AutomaticDiagnosticRuntime(AutomaticDiagnosticRuntimeOptions options);
  // Closes (within the join budget).
  virtual ~AutomaticDiagnosticRuntime();
  AutomaticDiagnosticRuntime(const AutomaticDiagnosticRuntime&) = delete;
  AutomaticDiagnosticRuntime& operator=(const AutomaticDiagnosticRuntime&) = delete;

  // Whether the setting, loaded afresh, is on (a failed load answers false).
  bool preference() const noexcept;
  // Locally allowed and the service available.
  bool enabled() const noexcept;
  // The public state: {"schema_version", "enabled", "activated",
  // "privacy_revision", "notice_required", "decision",
  // "alert_context_v2", "diagnostic_identity_sha256", "service_available",
  // "signed_in"}. Its "enabled" is "locally allowed" alone (an enabling
  // decision and the setting on), unlike `enabled()`; "activated" adds the
  // service.
  core::Json state() const;

  // Records the user's choice under notice revision 1 or 2 (else ValueError
  // INVALID_DECISION_MESSAGE) and answers the state. A failure leaves no
  // decision and the setting off, and raises.
  core::Json record_decision(std::string_view privacy_revision, bool enabled);
  // False records a disabled decision; true only turns the setting on.
  core::Json set_preference(bool enabled);

  // Completes and enqueues a raw report; answers the outbox's status object
  // ({"status": "invalid"} for an unknown notice revision).
  core::Json capture(const core::Json& raw, DeliveryKind kind = DeliveryKind::automatic,
                     std::string_view notice_revision = {});
  // Captures a report for a failure record; never raises.
  virtual void observe_job(const core::Json& record) noexcept;
  // One maintenance and delivery cycle.
  void tick();

  // Starts the delivery thread (once); `close` stops it and waits for it at
  // most the join budget. The service calls them around its job queue.
  virtual void start();
  virtual void close();

  AutomaticDiagnosticsOutbox& box();
  DiagnosticAlertNotice& alert_notice();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tessary::diagnostics
