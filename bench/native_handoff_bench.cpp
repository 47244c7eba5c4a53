// The hand-off and the folder chooser beside the system calls they stand on,
// side by side in one run, data on a real disk (/var/tmp):
//   - capture_paths of 64 dropped files against a bare realpath + lstat of
//     each (goal: at most 1.3x);
//   - images_in_folder over 100,000 entries (10,000 images, the rest other
//     files, in 100 folders) against a bare openat/readdir walk of the same
//     tree that only counts names (goal: at most 1.2x);
//   - a 1 GiB managed copy redeemed through the broker against
//     publish_managed_media_paths of the same file alone (goal: at most
//     1.05x). The copy lands in a fresh uploads folder each time.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "desktop/native_media_handoff_broker.hpp"
#include "server/native_desktop.hpp"
#include "sources/media_imports.hpp"
#include "sources/source_trust_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary;

// Three cases hand a pair of lambdas to alternate_pair, one going through the desktop code and one
// doing the bare file work. Their inputs live under this folder and are made once, then reused
// when the library calls a benchmark function again to settle its iteration count. The first two
// cases add their results to a sink so that neither side can be optimised away. After the run,
// main finds each pair by its full registered name, prints the ratio against its goal and removes
// the folders.
fs::path root() { return bench::work_folder(bench::disk_root(), "tessary-handoff-bench"); }

std::vector<std::string> dropped_files() {
  static std::vector<std::string> files = [] {
    std::vector<std::string> out;
    fs::create_directories(root() / "drop");
    for (int i = 0; i < 64; ++i) {
      // These files stay empty, so the comparison is about paths and metadata, not content.
      const fs::path path = root() / "drop" / ("image-" + std::to_string(i) + ".png");
      ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
      out.push_back(path.string());
    }
    return out;
  }();
  return files;
}

void BM_CaptureSixtyFourFiles(benchmark::State& state) {
  const auto files = dropped_files();
  sources::SourceTrustStore trust(root() / "linked-sources.json");
  desktop::NativeMediaHandoffBroker broker(trust, {.platform = "linux"});
  std::size_t sink = 0;
  bench::alternate_pair(
      state, [&] { sink += broker.capture_paths(files, "drop", false)["files"].size(); },
      [&] {
        for (const auto& file : files) {
          // With a null buffer realpath allocates the result, so each one has to be freed inside
          // the loop.
          char* resolved = ::realpath(file.c_str(), nullptr);
          struct stat status {};
          sink += ::lstat(resolved, &status) == 0 ? 1 : 0;
          ::free(resolved);
        }
      });
  benchmark::DoNotOptimize(sink);
}
// These settings become part of the registered name: MinTime(0.5) adds /min_time:0.500 and
// UseManualTime adds /manual_time. Changing them means changing the string main looks up.
BENCHMARK(BM_CaptureSixtyFourFiles)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

fs::path folder_tree() {
  static fs::path tree = [] {
    const fs::path base = root() / "tree";
    fs::create_directories(base);
    for (int folder = 0; folder < 100; ++folder) {
      const fs::path sub = base / ("folder-" + std::to_string(folder));
      fs::create_directory(sub);
      // Creating files relative to this descriptor spares resolving the full path 1000 times per
      // folder.
      const int fd = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY);
      for (int i = 0; i < 1000; ++i) {
        // Numbers 0, 10, up to 990 become images: 100 per folder, 10,000 in the tree.
        const std::string name = std::to_string(i) + (i % 10 == 0 ? ".png" : ".txt");
        ::close(::openat(fd, name.c_str(), O_CREAT | O_WRONLY, 0600));
      }
      ::close(fd);
    }
    return base;
  }();
  return tree;
}

// Counts every entry below a folder through descriptors, without a stat.
std::size_t bare_walk(int fd) {
  std::size_t count = 0;
  // fdopendir takes over the descriptor and closedir closes it, so a caller must pass a fresh one
  // and not close it afterwards.
  DIR* dir = ::fdopendir(fd);
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips only "." and "..", which would otherwise recurse without end; other names starting
    // with a dot are counted.
    if (entry->d_name[0] == '.' &&
        (entry->d_name[1] == '\0' || (entry->d_name[1] == '.' && entry->d_name[2] == '\0'))) {
      continue;
    }
    ++count;
    // The entry type comes with readdir, so no stat is needed. Symbolic links have their own type
    // and are not entered.
    if (entry->d_type == DT_DIR) folders.emplace_back(entry->d_name);
  }
  for (const auto& name : folders) {
    // Opening relative to the parent needs its descriptor, so closedir must wait until the
    // subfolders are done.
    const int child = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A subfolder that cannot be opened still counts as one entry, but adds nothing from inside.
    if (child >= 0) count += bare_walk(child);
  }
  ::closedir(dir);
  return count;
}

void BM_ImagesInFolder(benchmark::State& state) {
  const fs::path tree = folder_tree();
  std::size_t sink = 0;
  bench::alternate_pair(
      state, [&] { sink += server::images_in_folder(tree).size(); },
      [&] { sink += bare_walk(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); });
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_ImagesInFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ManagedCopyOfOneGiB(benchmark::State& state) {
  const fs::path source = root() / "large.mp4";
  if (!fs::exists(source)) {
    const int fd = ::open(source.c_str(), O_CREAT | O_WRONLY, 0600);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 1024; ++i) {
      // Since j is a multiple of 4096, the stored byte is i modulo 256: MiB 3 is marked with 3,
      // MiB 256 with 0.
      for (std::size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j);
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    }
    ::close(fd);
  }
  sources::SourceTrustStore trust(root() / "linked-sources.json");
  int round = 0;
  // Both sides draw numbers from the same counter, so they never share a folder. The counter
  // restarts with each call of the benchmark, hence the removal of leftovers first.
  const auto uploads = [&] {
    const fs::path folder = root() / ("uploads-" + std::to_string(++round));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
  };
  // The importer below captures this by reference and reads it when called, so it must be declared
  // before the broker and assigned before a copy is redeemed.
  fs::path target;
  desktop::NativeMediaHandoffBroker broker(
      trust, {.platform = "linux", .managed_copy_importer = [&](const std::vector<fs::path>& paths) {
                return sources::publish_managed_media_paths(paths, target);
              }});
  bench::alternate_pair(
      state,
      [&] {
        // Making and removing the folder is part of this lambda and of the reference alike, so
        // that cost weighs on both sides.
        target = uploads();
        const auto offer = broker.capture_paths({source.string()}, "drop", true);
        benchmark::DoNotOptimize(broker.consume(offer["token"]));
        fs::remove_all(target);
      },
      [&] {
        const fs::path folder = uploads();
        benchmark::DoNotOptimize(sources::publish_managed_media_paths({source}, folder));
        fs::remove_all(folder);
      },
      1024.0 * 1024 * 1024);
}
BENCHMARK(BM_ManagedCopyOfOneGiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  bench::RecordingReporter reporter;
  if (!bench::run_benchmarks(&argc, argv, reporter)) return 1;
  // The last argument is the goal from the head of the file, and the name has to match the
  // registration exactly, suffixes included.
  bench::print_pair_ratio(reporter, "BM_CaptureSixtyFourFiles/min_time:0.500/manual_time",
                          "capture_paths of 64 files vs realpath + lstat", 1.3);
  bench::print_pair_ratio(reporter, "BM_ImagesInFolder/min_time:1.000/manual_time",
                          "images_in_folder of 100,000 entries vs openat walk", 1.2);
  bench::print_pair_ratio(reporter, "BM_ManagedCopyOfOneGiB/iterations:4/manual_time",
                          "1 GiB managed copy redeemed vs publication alone", 1.05);
  bench::remove_work_folders();
  return 0;
}
