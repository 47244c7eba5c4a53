// The spending ledger against the plain file work it comes down to, each pair
// measured in alternation in the same run on the same disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp):
// - `record` of a new event against a bare O_APPEND open, write of the same
//   line, fsync and close (goal <= 1.2);
// - `query` of 120 monthly files holding 200,000 records against reading
//   those files and parsing every line (goal <= 1.3);
// - `guidance` (four totals over the whole history) against one such
//   `query` (goal <= 1.5).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "executor/spending_ledger.hpp"
#include "settings/settings_document.hpp"

namespace {

namespace fs = std::filesystem;
using tessary::core::Json;
using tessary::executor::SpendingLedger;

constexpr int MONTHS = 120;
constexpr int RECORDS = 200000;

// Derives each field from i alone, so equal calls give equal events. The id is i in hex padded to
// 64 characters, and the remainders spread amounts over 0.04 to 0.10 and events over 40 workflows
// and 9 projects.
Json event(int i) {
  return Json{{"event_id", fmt::format("{:064x}", i)},
              {"occurred_at", "2026-03-14T09:26:53.120000Z"},
              {"amount_usd", 0.04 + (i % 7) * 0.01},
              {"provider", i % 3 == 0 ? "FAL" : "OpenAI"},
              {"model", i % 2 == 0 ? "nano-banana-2" : "gpt-image-1"},
              {"node_type", "fal_text_to_image"},
              {"workflow_id", fmt::format("wf{}", i % 40)},
              {"workflow_name", fmt::format("Workflow {}", i % 40)},
              {"project_id", fmt::format("p{}", i % 9)},
              {"project_name", fmt::format("Project {}", i % 9)}};
}

// 120 monthly files of schema-3 lines, 2016-01 to 2025-12, made once.
const fs::path& history() {
  // The static local runs the lambda on the first call only; later callers in this process share
  // the finished folder.
  static const fs::path folder = [] {
    const fs::path out = tessary::bench::work_folder(tessary::bench::disk_root(), "tessary-ledger-history");
    for (int month = 0; month < MONTHS; ++month) {
      std::string text;
      const int year = 2016 + month / 12;
      // 200,000 / 120 leaves 80 over, so the first 80 files get 1,667 records and the other 40 get
      // 1,666, which sums to exactly RECORDS.
      const int per_file = RECORDS / MONTHS + (month < RECORDS % MONTHS ? 1 : 0);
      for (int i = 0; i < per_file; ++i) {
        // Stepping by 10,000 per month keeps ids unique across files as long as a file holds fewer
        // than 10,000 records.
        Json record = event(month * 10000 + i);
        record.erase("occurred_at");
        record["amount_unit"] = "usd";
        // Uses the index within the file, not the event number, so every month starts the same run
        // of amounts: month 1 opens at 0.04, where event(10000) had set 0.08.
        record["amount_usd"] = 0.04 + (i % 7) * 0.01;
        record["schema_version"] = 3;
        // Days stop at 28, so the date is valid in every month, February included.
        record["local_date"] = fmt::format("{:04d}-{:02d}-{:02d}", year, month % 12 + 1, i % 28 + 1);
        record["occurred_at"] = record["local_date"].get<std::string>() + "T10:00:00Z";
        text += tessary::core::to_compact_json(record) + "\n";
      }
      tessary::core::write_file_atomic(out / fmt::format("{:04d}-{:02d}.jsonl", year, month % 12 + 1), text);
    }
    return out;
  }();
  return folder;
}

// Spans the first to the last generated month, so no fixture record falls outside the range.
const tessary::executor::SpendingQuery WHOLE_HISTORY{.start = "2016-01-01", .end = "2025-12-31", .bucket = "month"};

void BM_RecordVsAppend(benchmark::State& state) {
  const fs::path folder = tessary::bench::work_folder(tessary::bench::disk_root(), "tessary-ledger-record");
  SpendingLedger ledger(folder / "ours");
  fs::create_directories(folder / "bare");
  const fs::path bare = folder / "bare" / "2026-03.jsonl";
  // The id of -1 has a minus sign, so it cannot equal an id of the loop below, which counts up
  // from 0.
  ledger.record(event(-1));  // the known ids are loaded once per process
  int i = 0;
  tessary::bench::PairTimer timer;
  for (auto _ : state) {
    const Json ours = event(i);
    Json line = ours;
    // event() leaves these two fields out. They are added, and the text built, outside the bare
    // callable, which is left with file calls only.
    line["schema_version"] = 3;
    line["local_date"] = "2026-03-14";
    const std::string text = tessary::core::to_compact_json(line) + "\n";
    timer.alternate(
        state, [&] { benchmark::DoNotOptimize(ledger.record(ours)); },
        [&] {
          const int fd = ::open(bare.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
          // A short write counts as a failure and is not retried; aborting keeps a failed append
          // out of the ratio.
          if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
              ::fsync(fd) != 0) {
            std::abort();
          }
          ::close(fd);
        });
    // A new id each round, so the ledger is never handed an event it has already recorded.
    ++i;
  }
  timer.report(state);
}
// With manual time, building the JSON in the loop body stays out of the reported figure.
BENCHMARK(BM_RecordVsAppend)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(400);

void BM_QueryVsParse(benchmark::State& state) {
  const SpendingLedger ledger(history());
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(history())) files.push_back(entry.path());
  // Directory order is unspecified; the zero-padded names sort by date.
  std::sort(files.begin(), files.end());
  tessary::bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state, [&] { benchmark::DoNotOptimize(ledger.query(WHOLE_HISTORY)); },
        [&] {
          std::size_t objects = 0;
          for (const auto& path : files) {
            const std::string bytes = tessary::core::read_file(path);
            std::size_t begin = 0;
            while (begin < bytes.size()) {
              // Relies on history() ending every line with a newline, so the search succeeds and
              // the last step lands on bytes.size().
              const std::size_t end = bytes.find('\n', begin);
              const Json value = tessary::core::parse_json(std::string_view(bytes).substr(begin, end - begin));
              objects += value.is_object();
              begin = end + 1;
            }
          }
          // Confirms that the bare side really parsed every record, and keeps the parsing from
          // being unused work.
          if (objects != static_cast<std::size_t>(RECORDS)) std::abort();
        });
  }
  timer.report(state);
}
BENCHMARK(BM_QueryVsParse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

void BM_GuidanceVsQuery(benchmark::State& state) {
  const SpendingLedger ledger(history());
  tessary::settings::SettingValues config;
  config.spending_daily_target_enabled = true;
  config.spending_project_target_enabled = true;
  tessary::bench::PairTimer timer;
  for (auto _ : state) {
    // Both names occur in the fixture, even together: event 327 gives 327 % 9 = 3 and 327 % 40 =
    // 7.
    timer.alternate(
        state, [&] { benchmark::DoNotOptimize(ledger.guidance(config, Json(0.5), "p3", "wf7")); },
        [&] { benchmark::DoNotOptimize(ledger.query(WHOLE_HISTORY)); });
  }
  timer.report(state);
}
BENCHMARK(BM_GuidanceVsQuery)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("\n%s\n", tessary::bench::load_average().c_str());
  // The second argument repeats the benchmark function's name, so a rename has to be made in both
  // places.
  tessary::bench::print_pair_ratio(reporter, "BM_RecordVsAppend", "record / O_APPEND write + fsync", 1.2);
  tessary::bench::print_pair_ratio(reporter, "BM_QueryVsParse", "query / read + parse 200,000 lines", 1.3);
  tessary::bench::print_pair_ratio(reporter, "BM_GuidanceVsQuery", "guidance / one query", 1.5);
  benchmark::Shutdown();
  // Comes after the last benchmark, because history() would go on returning its folder without
  // building it again.
  tessary::bench::remove_work_folders();
  return 0;
}
