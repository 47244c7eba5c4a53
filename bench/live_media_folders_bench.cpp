// A live folder scan of 5,000 files against one readdir with lstat and
// realpath of each, measured in alternation in the same run on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp). The first scan writes the
// approvals (goal 2x); the later ones find them written (goal 1.5x).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/file_primitives.hpp"
#include "sources/live_media_folders.hpp"
#include "sources/source_trust_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = tessary::sources;

// Times a scan of a folder of small files through LiveMediaFolders against a plain directory walk
// of the same folder. The two benchmarks share scan_pair: one grants the folder to a fresh data
// folder in each round, the other scans a grant made just before the timed part. PairTimer runs
// both sides in one round, and main prints the two ratios and removes the work folders.
const fs::path& work_dir() {
  return tessary::bench::work_folder(tessary::bench::data_root_folder("disk"), "tessary-live-folders-bench");
}

fs::path media_folder() {
  const fs::path folder = work_dir() / "media";
  // The folder's existence stands for its being filled, so the second benchmark reuses the files
  // of the first and creation stays outside the timing.
  if (!fs::exists(folder)) {
    fs::create_directories(folder);
    for (int i = 0; i < 5000; ++i) {
      tessary::core::UniqueFd fd =
          tessary::core::open_file(folder / ("frame" + std::to_string(i) + ".png"), O_WRONLY | O_CREAT | O_TRUNC);
      tessary::core::write_all(fd.get(), "png");
    }
  }
  return folder;
}

std::size_t bare_walk(const fs::path& folder) {
  std::size_t count = 0;
  DIR* listing = ::opendir(folder.c_str());
  char resolved[PATH_MAX];
  while (const dirent* entry = ::readdir(listing)) {
    // Leaves out "." and ".." along with hidden files.
    if (entry->d_name[0] == '.') continue;
    const std::string path = folder.string() + "/" + entry->d_name;
    struct stat info {};
    // lstat does not follow links, so a symbolic link is not counted. realpath runs just for
    // regular files and writes into the stack buffer, which spares an allocation per file.
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::realpath(path.c_str(), resolved)) ++count;
  }
  ::closedir(listing);
  return count;
}

void scan_pair(benchmark::State& state, bool first) {
  const fs::path folder = media_folder();
  tessary::bench::PairTimer timer;
  int round = 0;
  for (auto _ : state) {
    // With first set, ten rounds use data0 to data9, so no round finds approvals written by an
    // earlier one. Otherwise the rounds share data0.
    const fs::path data = work_dir() / ("data" + std::to_string(first ? round++ : 0));
    lib::SourceTrustStore trust(data / "linked-sources.json");
    lib::LiveMediaFolders live(data / "live-media-folders.json", trust);
    std::string id;
    // Granting here, before the timer, leaves only the scan to be measured.
    if (!first) id = live.grant(folder)["folder_source"];
    timer.alternate(
        state,
        [&] {
          if (first) benchmark::DoNotOptimize(live.grant(folder));
          else benchmark::DoNotOptimize(live.scan(id));
        },
        [&] { benchmark::DoNotOptimize(bare_walk(folder)); });
  }
  timer.report(state);
}

void BM_LiveScanFirstVsBareWalk(benchmark::State& state) { scan_pair(state, true); }
void BM_LiveScanAgainVsBareWalk(benchmark::State& state) { scan_pair(state, false); }
BENCHMARK(BM_LiveScanFirstVsBareWalk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_LiveScanAgainVsBareWalk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("\n%s\n", tessary::bench::load_average().c_str());
  tessary::bench::print_pair_ratio(reporter, "BM_LiveScanFirstVsBareWalk", "live scan first (5,000) / readdir+lstat+realpath", 2.0);
  tessary::bench::print_pair_ratio(reporter, "BM_LiveScanAgainVsBareWalk", "live scan again (5,000) / readdir+lstat+realpath", 1.5);
  benchmark::Shutdown();
  tessary::bench::remove_work_folders();
  return 0;
}
