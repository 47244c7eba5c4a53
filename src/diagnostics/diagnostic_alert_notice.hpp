// diagnostic_alert_notice.hpp — the local record of the alert-context notice.
//
// The alert-context information notice is shown once to profiles that were
// already in use when this record was first created (the "existing" cohort);
// profiles created afterwards are the "new" cohort and never need it. The
// record is one row of table `local_alert_notice` in the reports database:
// its cohort, decided once when the row is created, the notice revision
// current then, and the time of the first recorded presentation. Presenting
// the notice changes no permission: the interface reads whether it must still
// be shown (`state`), and report consents carry the proof of presentation
// (`presentation`) as their "alert_notice" member.
//
// A row made under another notice revision stays as it is and offers nothing:
// no cohort, nothing required, no presentation, no proof.
//
// Threads: every operation opens its own connection and takes no lock of the
// process; the conditional update makes concurrent presentations harmless
// (the first time wins). Any thread may call any method.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "settings/config_store.hpp"

namespace tessary::diagnostics {

inline constexpr std::string_view UNKNOWN_ALERT_NOTICE_MESSAGE = "Unknown diagnostic alert notice";

struct AlertNoticeOptions {
  std::string revision;           // the current notice revision
  std::string digest;             // the current notice digest
  std::function<double()> clock;  // epoch seconds; absent: the system clock
};

class DiagnosticAlertNotice {
 public:
  // Creates the table and, when it has no row, the row: cohort "existing"
  // when a notice decision is recorded (table `local_notice_decision` must
  // exist) or onboarding or the beta terms were completed, else "new".
  // Raises what loading the settings or the storage raises.
  DiagnosticAlertNotice(std::filesystem::path database, settings::ConfigStore& config, AlertNoticeOptions options);

  // {"schema_version": 1, "notice_revision", "notice_sha256", "cohort", "required"}.
  core::Json state() const;
  // Records the first presentation (only on a current "existing" row) and
  // answers the state; ValueError UNKNOWN_ALERT_NOTICE_MESSAGE unless the
  // revision and digest are the current ones.
  core::Json presented(std::string_view notice_revision, std::string_view notice_sha256);
  // {"notice_revision", "notice_sha256", "presented_at"} of a presented
  // current "existing" row, else null.
  core::Json presentation() const;

 private:
  struct Row;
  Row read_row() const;

  std::filesystem::path database_;
  AlertNoticeOptions options_;
};

}  // namespace tessary::diagnostics
