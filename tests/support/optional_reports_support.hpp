// optional_reports_support.hpp — fixtures of the optional error-report tests:
// an account client whose answers the test scripts, valid receipts and
// consents, raw reports, and reading the reports database through SQLite's
// own interface (so a test sees the file, not the code under test).
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/json_text.hpp"
#include "core/random_ids.hpp"
#include "core/time_text.hpp"
#include "diagnostics/account_diagnostics.hpp"
#include "diagnostics/report_consent.hpp"
#include "diagnostics/report_sanitizer.hpp"

namespace tessary::diagnostics::testing {

using core::Json;

inline const std::string ACCOUNT = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
inline const std::string OTHER_ACCOUNT = "0a0b0c0d-1e1f-4a2b-9c3d-4e5f6a7b8c9d";

// The report timestamp of a clock reading given to the millisecond.
inline std::string timestamp_at(double seconds) {
  return core::iso_utc_millis(core::TimePoint(std::chrono::milliseconds(std::llround(seconds * 1000.0))));
}

// A settable epoch clock; copies share the reading.
struct SettableClock {
  std::shared_ptr<std::atomic<double>> seconds = std::make_shared<std::atomic<double>>(1'800'000'000.0);
  std::function<double()> source() const {
    auto shared = seconds;
    return [shared] { return shared->load(); };
  }
  double now() const { return seconds->load(); }
  void set(double value) const { seconds->store(value); }
  void advance(double delta) const { seconds->store(seconds->load() + delta); }
};

// The receipt the service gives for exactly this body.
inline Json receipt_for(const Json& body) {
  Json receipt = Json::object();
  receipt["report_id"] = core::random_uuid4_text();
  receipt["request_id"] = body.at("request_id");
  receipt["received_at"] = "2027-01-15T08:00:00.000Z";
  receipt["occurrence_id"] = body.at("report").at("occurrence_id");
  receipt["consent_sha256"] = diagnostic_digest(body.at("consent"));
  receipt["payload_sha256"] = diagnostic_digest(body.at("report"));
  receipt["schema_version"] = 2;
  return receipt;
}

// A capability answer granting `account` with the given support flags.
inline Json granted(const std::string& account, bool validation = false, bool origin = false, bool alert = false,
                    std::optional<std::string> identity = std::nullopt) {
  Json answer{{"enabled", true}, {"account_id", account}, {"privacy_revision", std::string(PRIVACY_REVISION)}};
  if (validation) answer["validation_reason_v1"] = true;
  if (origin) answer["first_frame_origin_v1"] = true;
  if (alert) answer["alert_context_v2"] = true;
  if (identity) answer["diagnostic_identity_sha256"] = *identity;
  return answer;
}

// An account client scripted by the test; counts what it was asked.
class FakeAccount final : public DiagnosticsAccountClient {
 public:
  std::optional<std::string> diagnostics_account_id() const noexcept override {
    std::lock_guard lock(mutex_);
    return account_;
  }
  Json diagnostics_capabilities() override {
    std::function<Json()> hook;
    {
      std::lock_guard lock(mutex_);
      ++capability_requests_;
      hook = capability_hook_;
    }
    if (hook) return hook();
    std::lock_guard lock(mutex_);
    if (capability_fails_) throw KivAccountError("account_service_unavailable", "Diagnostic capability failed");
    return capabilities_;
  }
  Json send_optional_diagnostic(const std::string& account_id, const Json& body) override {
    std::function<Json(const Json&)> sender;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(body);
      sent_accounts_.push_back(account_id);
      sender = sender_;
    }
    return sender ? sender(body) : receipt_for(body);
  }

  void sign_in(std::optional<std::string> account) {
    std::lock_guard lock(mutex_);
    account_ = std::move(account);
  }
  void answer(Json capabilities) {
    std::lock_guard lock(mutex_);
    capabilities_ = std::move(capabilities);
    capability_fails_ = false;
  }
  void fail_capabilities() {
    std::lock_guard lock(mutex_);
    capability_fails_ = true;
  }
  // Runs instead of the scripted answer (to act while a request is in flight).
  void on_capabilities(std::function<Json()> hook) {
    std::lock_guard lock(mutex_);
    capability_hook_ = std::move(hook);
  }
  void on_send(std::function<Json(const Json&)> sender) {
    std::lock_guard lock(mutex_);
    sender_ = std::move(sender);
  }
  int capability_requests() const {
    std::lock_guard lock(mutex_);
    return capability_requests_;
  }
  std::vector<Json> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> sent_accounts() const {
    std::lock_guard lock(mutex_);
    return sent_accounts_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> account_ = ACCOUNT;
  Json capabilities_ = Json{{"enabled", false}};
  bool capability_fails_ = false;
  int capability_requests_ = 0;
  std::function<Json()> capability_hook_;
  std::function<Json(const Json&)> sender_;
  std::vector<Json> sent_;
  std::vector<std::string> sent_accounts_;
};

// The public state of a profile without a decision, signed in, before any
// capability answer.
inline Json fresh_public_state() {
  return Json{{"schema_version", 1},        {"enabled", false},
              {"activated", false},         {"privacy_revision", std::string(PRIVACY_REVISION)},
              {"notice_required", true},    {"decision", nullptr},
              {"alert_context_v2", false},  {"diagnostic_identity_sha256", nullptr},
              {"service_available", false}, {"signed_in", true}};
}

// A minimal raw report that the sanitizer keeps.
inline Json raw_report(const std::string& occurrence_id, const std::string& occurred_at) {
  return Json{{"occurrence_id", occurrence_id},
              {"occurred_at", occurred_at},
              {"phase", "execution"},
              {"category", "unexpected"}};
}

// A numbered occurrence identity (version 4, variant 8).
inline std::string occurrence(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
  return text;
}

// One row of a query, every column as text (null as nothing).
using SqlRow = std::vector<std::optional<std::string>>;

// Runs `sql` on the database through its own connection and returns the rows.
inline std::vector<SqlRow> query(const std::filesystem::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<SqlRow> rows;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << database;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
  } else {
    int code = 0;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
      SqlRow row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        row.push_back(text ? std::optional<std::string>(reinterpret_cast<const char*>(text)) : std::nullopt);
      }
      rows.push_back(std::move(row));
    }
    if (code != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// The single value of a one-row, one-column query ("" for none or null).
inline std::string scalar(const std::filesystem::path& database, const std::string& sql) {
  const auto rows = query(database, sql);
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return "";
  return *rows[0][0];
}

// A connection the test holds open (a writer inside a transaction, a reader).
class HeldConnection {
 public:
  explicit HeldConnection(const std::filesystem::path& database) {
    if (sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << database;
    }
  }
  ~HeldConnection() { sqlite3_close(db_); }
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  // True when the statements ran.
  bool exec(const std::string& sql) {
    char* message = nullptr;
    const int code = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    sqlite3_free(message);
    return code == SQLITE_OK;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace tessary::diagnostics::testing
