// Setting a removed generation's export aside among 10,000 exports against
// one readdir with lstat of every entry and reading the match's embedded
// workflow, measured in alternation in the same run on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp). The match is a 1 MiB PNG named
// after its digest; after each move it is put back untimed. Goal 1.5x.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "cleanup/removed_generations.hpp"
#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "image_io/workflow_metadata.hpp"
#include "support/workflow_png.hpp"

namespace {

namespace fs = std::filesystem;
using tessary::core::Json;

// Counts the match as well, so the loop in `export_folder` writes 9,999 other files and the match
// makes 10,000.
constexpr int EXPORTS = 10'000;

const fs::path& work_dir() {
  return tessary::bench::work_folder(tessary::bench::data_root_folder("disk"), "tessary-removed-generations-bench");
}

// Truncates a file already there, so a rerun over the same folder replaces contents rather than
// appending; the descriptor is closed when `fd` leaves scope.
void write(const fs::path& path, const std::string& bytes) {
  tessary::core::UniqueFd fd = tessary::core::open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  tessary::core::write_all(fd.get(), bytes);
}

// The node id is the part that varies: the match carries "target", the id the timed move asks for,
// and the other exports carry different ones.
Json workflow_of(const std::string& node) {
  return {{"name", "Portraits"},
          {"nodes", Json::array({{{"id", node}, {"type", "export"}, {"params", Json::object()}}})}};
}

// The export folder with its match; the match's digest.
std::string export_folder(const fs::path& folder) {
  fs::create_directories(folder);
  // The modulus spreads the files over 97 node ids, n0 to n96, none of them "target", while the
  // added index keeps each name unique: i = 100 gives `Portraits_n3_flux_high_10000100.png`.
  for (int i = 0; i < EXPORTS - 1; ++i) {
    const std::string node = "n" + std::to_string(i % 97);
    write(folder / ("Portraits_" + node + "_flux_high_" + std::to_string(10'000'000 + i) + ".png"),
          tessary::test::png_with_workflow(workflow_of(node), 4096));
  }
  // The digest is taken over the finished bytes, workflow included, because the file is named
  // after it; changing the picture afterwards would break that link.
  const std::string match = tessary::test::png_with_workflow(workflow_of("target"), 1 << 20);
  const std::string digest = tessary::core::sha256_hex(match);
  write(folder / (digest + ".png"), match);
  return digest;
}

std::size_t readdir_lstat_and_read(const fs::path& folder, const std::string& match_name) {
  std::size_t regular = 0;
  DIR* listing = ::opendir(folder.c_str());
  std::string found;
  while (const dirent* entry = ::readdir(listing)) {
    // Skips `.` and `..` along with other dot names, before any lstat is spent on them.
    if (entry->d_name[0] == '.') continue;
    struct stat info {};
    const std::string path = folder.string() + "/" + entry->d_name;
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ++regular;
    // Only remembers the path and goes on, so the cost covers the whole folder wherever the match
    // turns up in the listing.
    if (match_name == entry->d_name) found = path;
  }
  ::closedir(listing);
  if (!found.empty()) regular += tessary::image_io::read_workflow_metadata(found)->size();
  return regular;
}

void BM_MoveGenerationExportVsReaddirLstat(benchmark::State& state) {
  const fs::path folder = work_dir() / "exports";
  const std::string digest = export_folder(folder);
  const std::string name = digest + ".png";
  tessary::bench::PairTimer timer;
  for (auto _ : state) {
    // Declared outside the timed lambda so that the paths outlive it for the check and the untimed
    // rename below.
    std::optional<tessary::cleanup::GenerationExportMove> moved;
    timer.alternate(
        state, [&] { moved = tessary::cleanup::move_generation_export(folder, digest, "target"); },
        [&] { benchmark::DoNotOptimize(readdir_lstat_and_read(folder, name)); });
    if (!moved) {
      state.SkipWithError("the export was not found");
      break;
    }
    // Each turn must start with the match under its digest name, so the move is undone before the
    // next one.
    fs::rename(moved->new_path, moved->old_path);
  }
  timer.report(state);
}
// Manual time keeps the rename out of the figures, and the fixed count spares the library trial
// runs, each of which would build the export folder again.
BENCHMARK(BM_MoveGenerationExportVsReaddirLstat)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("\n%s\n", tessary::bench::load_average().c_str());
  // The name must equal the registered benchmark's, since the result is looked up by it.
  tessary::bench::print_pair_ratio(reporter, "BM_MoveGenerationExportVsReaddirLstat",
                                   "removed export (10,000) / readdir+lstat+workflow", 1.5);
  benchmark::Shutdown();
  tessary::bench::remove_work_folders();
  return 0;
}
