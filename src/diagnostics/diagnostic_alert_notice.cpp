#include "diagnostics/diagnostic_alert_notice.hpp"

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "diagnostics/internal/diagnostic_database.hpp"
#include "diagnostics/internal/report_time.hpp"

namespace tessary::diagnostics {

namespace fs = std::filesystem;
using core::Json;

struct DiagnosticAlertNotice::Row {
  bool present = false;
  std::string cohort;
  std::string revision;
  std::optional<std::string> presented_at;
};

DiagnosticAlertNotice::DiagnosticAlertNotice(fs::path database, settings::ConfigStore& config,
                                             AlertNoticeOptions options)
    : database_(std::move(database)), options_(std::move(options)) {
  with_diagnostic_transaction(database_, TransactionMode::write, [&](DiagnosticConnection& db) {
    db.execute(
        "CREATE TABLE IF NOT EXISTS local_alert_notice ("
        "singleton INTEGER PRIMARY KEY CHECK (singleton = 1), "
        "cohort TEXT NOT NULL CHECK (cohort IN ('existing', 'new')), "
        "notice_revision TEXT NOT NULL, "
        "presented_at TEXT)");
    if (db.prepare("SELECT 1 FROM local_alert_notice").step()) return;
    const bool decided = db.prepare("SELECT 1 FROM local_notice_decision").step();
    const settings::TessaryConfig settings = config.load();
    const bool existing =
        decided || settings->onboarding_version_completed > 0 || settings->beta_terms_version_accepted > 0;
    db.prepare(
          "INSERT INTO local_alert_notice (singleton, cohort, notice_revision, presented_at) VALUES (1, ?, ?, NULL)")
        .bind(1, std::string_view(existing ? "existing" : "new"))
        .bind(2, options_.revision)
        .run();
  });
}

DiagnosticAlertNotice::Row DiagnosticAlertNotice::read_row() const {
  Row row;
  with_diagnostic_transaction(database_, TransactionMode::read, [&](DiagnosticConnection& db) {
    auto select =
        db.prepare("SELECT cohort, notice_revision, presented_at FROM local_alert_notice WHERE singleton = 1");
    if (!select.step()) return;
    row = Row{true, select.text(0), select.text(1), select.optional_text(2)};
  });
  return row;
}

Json DiagnosticAlertNotice::state() const {
  const Row row = read_row();
  const bool current = row.present && row.revision == options_.revision;
  Json body = Json::object();
  body["schema_version"] = 1;
  body["notice_revision"] = options_.revision;
  body["notice_sha256"] = options_.digest;
  body["cohort"] = current ? Json(row.cohort) : Json(nullptr);
  body["required"] = current && row.cohort == "existing" && !row.presented_at;
  return body;
}

Json DiagnosticAlertNotice::presented(std::string_view notice_revision, std::string_view notice_sha256) {
  if (notice_revision != options_.revision || notice_sha256 != options_.digest) {
    throw ValueError(std::string(UNKNOWN_ALERT_NOTICE_MESSAGE));
  }
  const std::string now =
      report_timestamp_at(options_.clock ? options_.clock() : core::epoch_seconds(std::chrono::system_clock::now()));
  with_diagnostic_transaction(database_, TransactionMode::write, [&](DiagnosticConnection& db) {
    db.prepare(
          "UPDATE local_alert_notice SET presented_at = ? WHERE singleton = 1 AND presented_at IS NULL "
          "AND cohort = 'existing' AND notice_revision = ?")
        .bind(1, now)
        .bind(2, options_.revision)
        .run();
  });
  return state();
}

Json DiagnosticAlertNotice::presentation() const {
  const Row row = read_row();
  if (!row.present || row.revision != options_.revision || row.cohort != "existing" || !row.presented_at) {
    return Json(nullptr);
  }
  Json proof = Json::object();
  proof["notice_revision"] = options_.revision;
  proof["notice_sha256"] = options_.digest;
  proof["presented_at"] = *row.presented_at;
  return proof;
}

}  // namespace tessary::diagnostics
