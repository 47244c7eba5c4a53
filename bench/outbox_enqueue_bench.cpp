// Queuing an automatic error report against the one SQLite insert it comes
// down to, measured in alternation in the same run on the same disk:
// - ours: `enqueue` of a raw report (sanitize, digest, consent, one
//   transaction, then the status read);
// - reference: a fresh connection with the same pragmas (busy time-out,
//   secure_delete) inserting the same row in BEGIN IMMEDIATE and committing.
// Every iteration queues a new report, and both tables are emptied (outside
// the timing) before they fill up. The ratio of the two is printed at the end,
// with the databases on a real disk ($TESSARY_BENCH_DISK_DIR, default
// /var/tmp) and on /dev/shm.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "bench_support.hpp"
#include "core/digest.hpp"
#include "core/random_ids.hpp"
#include "core/time_text.hpp"
#include "diagnostics/automatic_diagnostics_outbox.hpp"
#include "diagnostics/report_consent.hpp"
#include "diagnostics/report_contract.hpp"
#include "diagnostics/report_sanitizer.hpp"
#include "support/test_locations.hpp"

namespace {

namespace fs = std::filesystem;
using tessary::core::Json;
namespace diag = tessary::diagnostics;

constexpr int EMPTY_EVERY = 200;

// The benchmark's folder on the data root labelled `root` ("disk" or "shm").
const fs::path& work_dir(const std::string& root) {
  return tessary::bench::work_folder(tessary::bench::data_root_folder(root), "tessary-outbox-bench");
}

double now_seconds() { return tessary::core::epoch_seconds(std::chrono::system_clock::now()); }

std::string timestamp(double seconds) {
  return tessary::core::iso_utc_millis(tessary::core::TimePoint(
      std::chrono::duration_cast<tessary::core::TimePoint::duration>(std::chrono::duration<double>(seconds))));
}

// A report as the job observer captures one: a failure with causes, frames
// from the contract's source paths and a timing.
Json raw_report(const diag::DiagnosticContract& contract) {
  Json raw{{"occurrence_id", tessary::core::random_uuid4_text()},
           {"occurred_at", timestamp(now_seconds() - 1)},
           {"phase", "execution"},
           {"category", "unexpected"},
           {"code", "unexpected_error"},
           {"request_ids", {{"local", tessary::core::random_hex(16)}}},
           {"timings", Json::array({{{"phase", "execution"}, {"duration_ms", 1234}}})},
           {"causes", Json::array({{{"type", "ExecutionShapeError"}, {"code", "invalid_request"}}})}};
  Json frames = Json::array();
  for (const auto& path : contract.source_paths) {
    if (frames.size() == 4) break;
    frames.push_back({{"path", path}, {"line", 120}, {"column", 0}});
  }
  raw["frames"] = frames;
  return raw;
}

Json consent_for(const Json& report, diag::DeliveryKind kind, const std::string& affirmed_at) {
  return Json{{"notice_revision", std::string(diag::PRIVACY_REVISION)},
              {"notice_sha256", std::string(diag::notice_digest(diag::PRIVACY_REVISION, false))},
              {"mode", std::string(diag::delivery_kind_text(kind))},
              {"affirmed_at", affirmed_at},
              {"occurrence_id", report.at("occurrence_id")}};
}

// The same row the outbox writes, through a connection of its own.
class BareInsert {
 public:
  explicit BareInsert(fs::path path) : path_(std::move(path)) {
    run([](sqlite3* db) {
      exec(db,
           "CREATE TABLE IF NOT EXISTS reports (id TEXT PRIMARY KEY, account_id TEXT, payload TEXT NOT NULL, "
           "digest TEXT NOT NULL, created REAL NOT NULL, next_attempt REAL NOT NULL, attempts INTEGER NOT NULL "
           "DEFAULT 0, receipt TEXT, delivery_kind TEXT NOT NULL DEFAULT 'automatic' CHECK (delivery_kind IN "
           "('automatic', 'manual')), consent TEXT)");
    });
  }

  void insert(const std::string& id, const std::string& account, const std::string& payload, const std::string& digest,
              double now, const std::string& consent) {
    run([&](sqlite3* db) {
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(db,
                         "INSERT INTO reports (id, account_id, payload, digest, created, next_attempt, attempts, "
                         "receipt, delivery_kind, consent) VALUES (?, ?, ?, ?, ?, ?, 0, NULL, 'automatic', ?)",
                         -1, &statement, nullptr);
      sqlite3_bind_text(statement, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 2, account.data(), static_cast<int>(account.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 3, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 4, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(statement, 5, now);
      sqlite3_bind_double(statement, 6, now);
      sqlite3_bind_text(statement, 7, consent.data(), static_cast<int>(consent.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
      sqlite3_finalize(statement);
    });
  }

  void clear() {
    run([](sqlite3* db) { exec(db, "DELETE FROM reports"); });
  }

 private:
  static void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  template <typename F>
  void run(F&& work) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      std::abort();
    }
    sqlite3_busy_timeout(db, 2000);
    exec(db, "PRAGMA secure_delete = ON");
    exec(db, "BEGIN IMMEDIATE");
    work(db);
    exec(db, "COMMIT");
    sqlite3_close(db);
  }
  fs::path path_;
};

void BM_EnqueueVsBareInsert(benchmark::State& state, const std::string& root) {
  const auto contract = diag::load_packaged_diagnostic_contract(fs::path(tessary::test::source_root()) / "web");
  const std::string account = tessary::core::random_uuid4_text();
  const std::string affirmed_at = timestamp(now_seconds() - 3600);
  diag::OutboxCallbacks callbacks;
  callbacks.enabled = [] { return true; };
  callbacks.account_id = [account] { return std::optional<std::string>(account); };
  callbacks.consent_for = [affirmed_at](const Json& report, diag::DeliveryKind kind) {
    return consent_for(report, kind, affirmed_at);
  };
  diag::AutomaticDiagnosticsOutbox box(work_dir(root) / "ours" / "outbox.sqlite", callbacks);
  BareInsert bare(work_dir(root) / "bare.sqlite");

  tessary::bench::PairTimer timer;
  int queued = 0;
  for (auto _ : state) {
    if (queued++ % EMPTY_EVERY == 0) {
      box.cancel_unsent();
      bare.clear();
    }
    const Json ours = raw_report(*contract);
    timer.ours([&] {
      const diag::OutboxStatus status = box.enqueue(ours, diag::DeliveryKind::automatic);
      if (status.status != diag::ReportStatus::queued) std::abort();
    });
    state.SetIterationTime(timer.last_ours());
    // The reference writes what the outbox wrote, prepared outside its timing.
    const Json report = diag::sanitize_automatic_diagnostic(raw_report(*contract));
    const std::string payload = diag::diagnostic_digest_form(report);
    const std::string consent =
        diag::diagnostic_digest_form(consent_for(report, diag::DeliveryKind::automatic, affirmed_at));
    const std::string id = report.at("occurrence_id");
    timer.reference(
        [&] { bare.insert(id, account, payload, tessary::core::sha256_hex(payload), now_seconds(), consent); });
  }
  timer.report(state);
}
BENCHMARK_CAPTURE(BM_EnqueueVsBareInsert, disk, std::string("disk"))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(600);
BENCHMARK_CAPTURE(BM_EnqueueVsBareInsert, shm, std::string("shm"))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(600);

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("\n");
  for (const char* root : {"disk", "shm"}) {
    if (const auto* c = reporter.counters(std::string("BM_EnqueueVsBareInsert/") + root)) {
      const double ratio = c->at("ratio");
      std::printf("enqueue / bare insert (%-4s)  %.3f ms vs %.3f ms  ratio %.2f (goal <= 1.50)%s\n", root,
                  c->at("ours_ms"), c->at("reference_ms"), ratio, ratio <= 1.5 ? "" : "  ABOVE GOAL");
    }
  }
  benchmark::Shutdown();
  tessary::bench::remove_work_folders();
  return 0;
}
