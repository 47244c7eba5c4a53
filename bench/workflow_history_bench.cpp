// The version history against the SQLite work it comes down to, measured in
// alternation in the same run on a real disk ($TESSARY_BENCH_DISK_DIR,
// default /var/tmp):
// - `save` of a 10 KB workflow that already has 1,000 rows, against its
//   protocol written bare with the same pragmas: INSERT of the pending row
//   and COMMIT, the atomic file write, INSERT of the version and DELETE of
//   the pending row and COMMIT (goal 1.2x);
// - `autosave` of changed content against one bare INSERT commit (1.3x);
// - `ownership()` over 10,000 rows against a bare SELECT of the three columns
//   with the SHA-256 of each row (1.3x).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "bench_support.hpp"
#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "core/random_ids.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace {

namespace fs = std::filesystem;
using tessary::core::Json;
namespace lib = tessary::workflows;

const fs::path& work_dir() {
  return tessary::bench::work_folder(tessary::bench::data_root_folder("disk"), "tessary-history-bench");
}

// A workflow of about 10 KB: 40 nodes with a few parameters each.
Json workflow(int variant) {
  Json nodes = Json::array();
  for (int i = 0; i < 40; ++i) {
    nodes.push_back(Json{{"id", "node_" + std::to_string(i)},
                         {"type", "image.adjust"},
                         {"position", Json{{"x", 100.0 * i}, {"y", 50.0}}},
                         {"params", Json{{"strength", 0.5}, {"prompt", std::string(150, 'p')}, {"variant", variant}}}});
  }
  return Json{{"id", "bench"}, {"name", "Bench"}, {"nodes", nodes}, {"edges", Json::array()}};
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

sqlite3* open_bare(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    std::abort();
  sqlite3_busy_timeout(db, 10000);
  exec(db, "PRAGMA synchronous = FULL");
  return db;
}

void bind_texts(sqlite3_stmt* statement, const std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i)
    sqlite3_bind_text(statement, static_cast<int>(i + 1), texts[i].data(), static_cast<int>(texts[i].size()),
                      SQLITE_TRANSIENT);
}

void run(sqlite3* db, const char* sql, const std::vector<std::string>& texts) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) std::abort();
  bind_texts(statement, texts);
  if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
  sqlite3_finalize(statement);
}

constexpr const char* INSERT_VERSION =
    "INSERT INTO versions (version_id, workflow_id, parent_id, digest, created_at, kind, milestone, snapshot, paths, "
    "hashes, ownership_digest, workflow_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The bare database: the history's tables, filled like ours.
fs::path bare_database(const std::string& name) {
  const fs::path path = work_dir() / (name + ".sqlite");
  fs::remove(path);
  sqlite3* db = open_bare(path);
  exec(db,
       "CREATE TABLE versions (sequence INTEGER PRIMARY KEY AUTOINCREMENT, version_id TEXT UNIQUE NOT NULL, "
       "workflow_id TEXT NOT NULL, parent_id TEXT, digest TEXT NOT NULL, created_at TEXT NOT NULL, kind TEXT NOT "
       "NULL, milestone TEXT NOT NULL DEFAULT '', snapshot TEXT NOT NULL, paths TEXT NOT NULL, hashes TEXT NOT NULL, "
       "ownership_digest TEXT NOT NULL, workflow_name TEXT NOT NULL);"
       "CREATE INDEX versions_workflow ON versions (workflow_id, sequence);"
       "CREATE TABLE pending (workflow_id TEXT PRIMARY KEY, snapshot TEXT NOT NULL, milestone TEXT NOT NULL, kind "
       "TEXT NOT NULL)");
  sqlite3_close(db);
  return path;
}

std::vector<std::string> version_row(const Json& graph, const std::string& kind) {
  const std::string paths = lib::paths_text(graph);
  const std::string hashes = lib::hashes_text(graph);
  return {tessary::core::random_uuid4_hex(),
          "bench",
          "parent",
          lib::content_digest(graph),
          "2025-01-01T00:00:00.000Z",
          kind,
          "",
          lib::snapshot_text(graph),
          paths,
          hashes,
          lib::ownership_digest(paths, hashes),
          "Bench"};
}

// Fills both databases with `rows` rows of the workflow "bench".
void fill(const fs::path& ours, const fs::path& bare, int rows) {
  for (const fs::path& path : {ours, bare}) {
    sqlite3* db = open_bare(path);
    exec(db, "BEGIN IMMEDIATE");
    for (int i = 0; i < rows; ++i) run(db, INSERT_VERSION, version_row(workflow(-1 - i), "save"));
    exec(db, "COMMIT");
    sqlite3_close(db);
  }
}

// A history whose workflow "bench" has `rows` rows, and its bare twin.
struct Pair {
  explicit Pair(const std::string& name, int rows)
      : history(work_dir() / name / "graphs"), bare(bare_database(name + "-bare")) {
    saved_at = history.save(lib::parsed_workflow(workflow(0)))["saved_at"];
    fill(history.database_path(), bare, rows);
  }
  lib::VersionedGraphLibrary history;
  fs::path bare;
  std::string saved_at;
};

// Times `ours` on a new variant of the workflow in every iteration, as
// `prepare` hands it over (untimed), against `reference` on a variant of its
// own.
template <class Ours, class Reference, class Prepare = std::identity>
void changing_workflow_pairs(benchmark::State& state, Ours&& ours, Reference&& reference, Prepare prepare = {}) {
  int variant = 1;
  tessary::bench::PairTimer timer;
  for (auto _ : state) {
    const auto mine = prepare(workflow(variant));
    const Json theirs = workflow(-100000 - variant);
    ++variant;
    timer.alternate(
        state, [&] { ours(mine); }, [&] { reference(theirs); });
  }
  timer.report(state);
}

void BM_SaveVsBareProtocol(benchmark::State& state) {
  Pair pair("save", 1000);
  changing_workflow_pairs(
      state, [&](const lib::ParsedWorkflow& graph) { pair.history.save(graph); },
      [&](const Json& graph) {
        sqlite3* db = open_bare(pair.bare);
        exec(db, "BEGIN IMMEDIATE");
        run(db, "INSERT OR REPLACE INTO pending VALUES (?, ?, '', 'save')",
            {"bench", tessary::core::to_compact_json(graph)});
        exec(db, "COMMIT");
        tessary::core::write_file_atomic(work_dir() / "bare.json", tessary::core::to_indented_json(graph));
        exec(db, "BEGIN IMMEDIATE");
        run(db, INSERT_VERSION, version_row(graph, "save"));
        run(db, "DELETE FROM pending WHERE workflow_id = ?", {"bench"});
        exec(db, "COMMIT");
        sqlite3_close(db);
      },
      // The route parses the graph before the history takes it.
      [](Json graph) { return lib::parsed_workflow(std::move(graph)); });
}
BENCHMARK(BM_SaveVsBareProtocol)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(100);

void BM_AutosaveVsBareInsert(benchmark::State& state) {
  Pair pair("auto", 1000);
  changing_workflow_pairs(
      state, [&](const lib::ParsedWorkflow& graph) { pair.history.autosave(graph, pair.saved_at); },
      [&](const Json& graph) {
        sqlite3* db = open_bare(pair.bare);
        exec(db, "BEGIN IMMEDIATE");
        run(db, INSERT_VERSION, version_row(graph, "auto"));
        exec(db, "COMMIT");
        sqlite3_close(db);
      },
      // The route parses the graph before the history takes it.
      [](Json graph) { return lib::parsed_workflow(std::move(graph)); });
}
BENCHMARK(BM_AutosaveVsBareInsert)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(100);

void BM_OwnershipVsBareSelect(benchmark::State& state) {
  Pair pair("own", 10000);
  auto& history = pair.history;
  const fs::path& bare = pair.bare;
  tessary::bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state, [&] { benchmark::DoNotOptimize(history.ownership()); },
        [&] {
          sqlite3* db = open_bare(bare);
          exec(db, "BEGIN IMMEDIATE");
          sqlite3_stmt* statement = nullptr;
          sqlite3_prepare_v2(db, "SELECT paths, hashes, ownership_digest FROM versions", -1, &statement, nullptr);
          std::size_t matched = 0;
          while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string bytes(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            bytes.push_back('\0');
            bytes += reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
            matched +=
                tessary::core::sha256_hex(bytes) == reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
          }
          sqlite3_finalize(statement);
          exec(db, "COMMIT");
          sqlite3_close(db);
          benchmark::DoNotOptimize(matched);
        });
  }
  timer.report(state);
}
BENCHMARK(BM_OwnershipVsBareSelect)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("\n%s\n", tessary::bench::load_average().c_str());
  tessary::bench::print_pair_ratio(reporter, "BM_SaveVsBareProtocol", "save (1,000 rows) / bare protocol", 1.2);
  tessary::bench::print_pair_ratio(reporter, "BM_AutosaveVsBareInsert", "autosave / bare insert commit", 1.3);
  tessary::bench::print_pair_ratio(reporter, "BM_OwnershipVsBareSelect", "ownership (10,000 rows) / bare select", 1.3);
  benchmark::Shutdown();
  tessary::bench::remove_work_folders();
  return 0;
}
