// The library's file stores against the bare work they come down to,
// measured in alternation in the same run on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp):
// - `untrusted_graph_sources` of a graph naming 1,000 files outside the roots
//   with 10,000 approved paths, against 1,000 realpath calls (goal 1.5x);
// - recovery `save` of a 1 MiB session against encoding it and two bare
//   atomic writes, the draft and the index (1.2x);
// - `protected_image_hashes` with nothing changed against the stat walk of
//   the drafts alone (1.2x);
// - `publish_managed_media_paths` of a 1 GiB file against copy_file_range,
//   fsync and two SHA-256 passes over it (1.2x);
// - `refresh_generation_sources` of 1,000 entries over 100 files against
//   100 sequential `reference` calls (0.4x), the workflow moved in and out
//   as a route does, and beside it the deep copy of that workflow (which the
//   refresh once made on every call).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "graph/graph_payload.hpp"
#include "image_io/image_descriptor.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/image_store.hpp"
#include "settings/settings_document.hpp"
#include "sources/generation_sources.hpp"
#include "sources/media_imports.hpp"
#include "sources/source_trust_store.hpp"
#include "storage/cache_keys.hpp"
#include "storage/storage_locations.hpp"
#include "workflows/workspace_recovery_store.hpp"

namespace {

namespace fs = std::filesystem;
using tessary::core::Json;
namespace lib = tessary::sources;

// Pairs library calls with the plain system calls and file writes they rest on. Each benchmark
// prepares its files in subfolders of work_dir that the others do not use, so they can run alone
// or in any order. It then gives alternate_pair two lambdas, the library call first and the bare
// work second. Where a call is meant to be measured warm, it is made once before the timing
// starts. main runs the benchmarks, prints each ratio beside its goal, and removes the work
// folders at the end.
const fs::path& work_dir() {
  return tessary::bench::work_folder(tessary::bench::data_root_folder("disk"), "tessary-library-stores-bench");
}

// Makes the missing parent folders first, so callers can name a file in a folder that does not
// exist yet. An existing file is emptied and written anew.
void spit(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  tessary::core::UniqueFd fd = tessary::core::open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  tessary::core::write_all(fd.get(), bytes);
}

void BM_UntrustedSourcesVsRealpath(benchmark::State& state) {
  const fs::path root = work_dir() / "trust";
  const auto paths = tessary::storage::TessaryPaths::create(root / "profile", root / "transient", {}, false,
                                                            tessary::storage::ResourceLayout{root / "program", false});
  // The exports folder, like the profile, transient and program folders above, is a sibling of
  // outside, so the graph's files lie in none of them.
  const auto config = tessary::settings::TessaryConfig().with_changes(
      [&](tessary::settings::SettingValues& v) { v.default_output_dir = (root / "exports").string(); });
  std::vector<std::string> files;
  Json list = Json::array();
  Json nodes = Json::array();
  for (int i = 0; i < 1000; ++i) {
    files.push_back((root / "outside" / ("f" + std::to_string(i) + ".png")).string());
    spit(files.back(), "x");
    nodes.push_back(
        Json{{"id", "n" + std::to_string(i)}, {"type", "image_source"}, {"params", {{"path", files.back()}}}});
  }
  // The first 1,000 approved paths are the graph's own files, so entry 999 is f999.png. The other
  // 9,000, from gone/1000 on, name files that are never created and just make the list long.
  for (int i = 0; i < 10000; ++i) list.push_back(i < 1000 ? files[i] : (root / "gone" / std::to_string(i)).string());
  // Written before the store is constructed on the same path, and in the untimed part, so that the
  // first read below finds the full list.
  spit(paths.linked_sources, tessary::core::to_compact_json(Json{{"version", 1}, {"paths", list}}));
  const auto graph = tessary::graph::GraphPayload::from_payload(
      Json{{"id", "g"}, {"name", "G"}, {"nodes", nodes}, {"edges", Json::array()}});
  lib::SourceTrustStore store(paths.linked_sources);
  (void)store.linked_sources();  // parsed once, as a running service has it
  tessary::bench::alternate_pair(
      state, [&] { benchmark::DoNotOptimize(lib::untrusted_graph_sources(graph, paths, config, store)); },
      [&] {
        // With a buffer passed in, realpath does not allocate one per call, which keeps the
        // reference to the path lookup itself. PATH_MAX is the size it requires.
        char resolved[PATH_MAX];
        for (const auto& file : files) benchmark::DoNotOptimize(::realpath(file.c_str(), resolved));
      });
}
BENCHMARK(BM_UntrustedSourcesVsRealpath)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

Json session_of(int revision, std::size_t bytes) {
  // The size sits in a single string node of plain letters, which JSON encodes byte for byte. The
  // marker makes the text of one revision differ from the next.
  return Json{{"version", 1},           {"graph_id", "bench"},     {"nodes", Json::array({std::string(bytes, 'n')})},
              {"edges", Json::array()}, {"groups", Json::array()}, {"revision_marker", revision}};
}

void BM_RecoverySaveVsBareWrites(benchmark::State& state) {
  const fs::path root = work_dir() / "recovery-save";
  const fs::path bare = work_dir() / "recovery-bare";
  fs::create_directories(bare);
  tessary::workflows::WorkspaceRecoveryStore store(root);
  // Shared by both turns but raised only in the first. The bare turn encodes the value it finds,
  // which changes its text by a few digits at most.
  int revision = 0;
  tessary::bench::alternate_pair(
      state,
      [&] {
        ++revision;
        // Building the session is part of this turn and of the bare one alike, so its cost weighs
        // on both sides of the ratio.
        benchmark::DoNotOptimize(store.save(session_of(revision, 1 << 20), revision));
      },
      [&] {
        const std::string draft = tessary::core::to_compact_json(session_of(revision, 1 << 20)) + "\n";
        tessary::core::write_file_atomic(bare / "draft.json", draft);
        // The newline stands in a literal of its own because a raw string would keep the backslash
        // and the n as two characters.
        tessary::core::write_file_atomic(bare / "index.json", R"({"drafts":{}})"
                                                              "\n");
      },
      1 << 20);
}
BENCHMARK(BM_RecoverySaveVsBareWrites)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

void BM_ProtectedHashesVsStatWalk(benchmark::State& state) {
  const fs::path root = work_dir() / "recovery-hashes";
  tessary::workflows::WorkspaceRecoveryStore store(root);
  for (int i = 0; i < 100; ++i) {
    Json session = session_of(1, 1000);
    // A graph_id per session keeps the 100 workflows apart, and the digest of the loop number
    // gives each one an image hash of its own.
    session["graph_id"] = "w" + std::to_string(i);
    session["nodes"] = Json::array({{{"content_sha256", tessary::core::sha256_hex(std::to_string(i))}}});
    store.save(session, 1);
  }
  (void)store.protected_image_hashes();
  // Listed once, after the saves, so the bare turn pays for the lstat calls and not for reading
  // the folder. It takes in each entry there, whatever its name.
  std::vector<fs::path> drafts;
  for (const auto& entry : fs::directory_iterator(root)) drafts.push_back(entry.path());
  // Nothing is saved from here on, so each call meets the folder as the untimed call above left
  // it.
  tessary::bench::alternate_pair(
      state, [&] { benchmark::DoNotOptimize(store.protected_image_hashes()); },
      [&] {
        // The index read and one lstat per draft: what any change check needs.
        benchmark::DoNotOptimize(tessary::core::read_file(root / "index.json"));
        struct stat st {};
        for (const auto& draft : drafts) benchmark::DoNotOptimize(::lstat(draft.c_str(), &st));
      });
}
BENCHMARK(BM_ProtectedHashesVsStatWalk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

void BM_NativeImportVsCopyAndHashes(benchmark::State& state) {
  const std::int64_t size = std::int64_t{1} << 30;
  const fs::path source = work_dir() / "import" / "source.bin";
  const fs::path imports = work_dir() / "import" / "uploads";
  const fs::path copy = work_dir() / "import" / "copy.bin";
  {
    std::string block(1 << 20, '\0');
    // Fills the block once with a spread of byte values; the loop below writes it 1,024 times to
    // reach 1 GiB.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    fs::create_directories(source.parent_path());
    tessary::core::UniqueFd fd = tessary::core::open_file(source, O_WRONLY | O_CREAT | O_TRUNC);
    for (std::int64_t written = 0; written < size; written += static_cast<std::int64_t>(block.size())) {
      // Only the first byte changes between blocks, to the number of the block cut to one byte:
      // after 3 MiB written it is 3.
      block[0] = static_cast<char>(written >> 20);
      tessary::core::write_all(fd.get(), block);
    }
  }
  tessary::bench::alternate_pair(
      state,
      [&] {
        const auto records = lib::publish_managed_media_paths({source}, imports);
        const fs::path stored = records[0]["path"].get<std::string>();
        // The deletion is inside the timed turn, and the bare turn likewise removes its copy, so
        // both sides pay for one.
        fs::remove(stored);  // stored again by the next iteration
      },
      [&] {
        tessary::core::UniqueFd in = tessary::core::open_file(source, O_RDONLY);
        tessary::core::UniqueFd out = tessary::core::open_file(copy, O_WRONLY | O_CREAT | O_TRUNC);
        std::int64_t left = size;
        // copy_file_range may move less than asked, so the loop goes on from the advanced file
        // positions with what is left. A result of 0 or less before the end aborts, since left
        // would not reach zero otherwise.
        while (left > 0) {
          const ssize_t moved =
              ::copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<std::size_t>(left), 0);
          if (moved <= 0) std::abort();
          left -= moved;
        }
        // Flushed before the hashing, so that the bare turn includes the time the disk needs to
        // take the whole copy.
        tessary::core::fsync_descriptor(out.get());
        benchmark::DoNotOptimize(tessary::storage::sha256_file(source));
        benchmark::DoNotOptimize(tessary::storage::sha256_file(copy));
        fs::remove(copy);
      },
      static_cast<double>(size));
}
BENCHMARK(BM_NativeImportVsCopyAndHashes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_GenerationRefreshVsSequentialReferences(benchmark::State& state) {
  const fs::path root = work_dir() / "generations";
  tessary::image_io::ImageStore store(root / "images", root / "cache" / "source-image-metadata-v1.json");
  tessary::image_io::PixelArray pixels = tessary::bench::test_picture(64);
  std::vector<fs::path> files;
  for (int i = 0; i < 100; ++i) {
    files.push_back(root / "media" / ("f" + std::to_string(i) + ".png"));
    fs::create_directories(files.back().parent_path());
    tessary::core::UniqueFd fd = tessary::core::open_file(files.back(), O_WRONLY | O_CREAT | O_TRUNC);
    tessary::image_io::encode_image(tessary::image_io::CodecImage::view(pixels), "png", {}, fd.get());
  }
  std::vector<Json> saved;
  // Descriptor i belongs to file i. The references lambda below relies on that match, and on saved
  // not growing later, as it passes pointers into it.
  for (const auto& file : files) saved.push_back(tessary::image_io::image_descriptor(store.reference(file)));
  Json generations = Json::array();
  // The remainder spreads 1,000 entries over 100 files: entries 5, 105, 205 and so on to 905 carry
  // the descriptor of file 5, so each file is named ten times.
  for (int i = 0; i < 1000; ++i) generations.push_back(Json{{"result", saved[i % 100]}});
  // A route refreshes the workflow it just read and moves it in; with every
  // file unchanged, the workflow it gets back is the one it gave.
  Json workflow = {{"nodes", Json::array({Json{{"id", "n"}, {"generations", generations}}})}};
  // The callback answers true for each path it is given, so no file is turned down and the refresh
  // has all 100 to look at.
  const lib::GenerationSourceRefresh refresh{
      store, [](const std::vector<std::string>& paths) { return std::vector<bool>(paths.size(), true); }, std::nullopt};
  // One reference call after another, each given the descriptor saved for that file. Both variants
  // below use it as their bare side, which makes their ratios comparable.
  const auto references = [&] {
    for (std::size_t i = 0; i < files.size(); ++i) benchmark::DoNotOptimize(store.reference(files[i], {}, &saved[i]));
  };
  if (state.range(0) == 0) {
    tessary::bench::alternate_pair(
        state,
        [&] {
          // The result has to go back into workflow, because the move leaves it without its
          // contents and the next round needs them.
          workflow = lib::refresh_generation_sources(std::move(workflow), refresh);
          benchmark::DoNotOptimize(workflow);
        },
        references);
  } else {
    // The deep copy of the workflow, beside the same anchor: what a refresh
    // that copies its workflow pays before any file is looked at.
    tessary::bench::alternate_pair(
        state, [&] { benchmark::DoNotOptimize(Json(workflow)); }, references);
  }
}
// The argument picks the variant, 0 for the refresh and 1 for the copy, and becomes the suffix /0
// or /1 of the names that main looks up.
BENCHMARK(BM_GenerationRefreshVsSequentialReferences)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("\n%s\n", tessary::bench::load_average().c_str());
  using tessary::bench::print_pair_ratio;
  print_pair_ratio(reporter, "BM_UntrustedSourcesVsRealpath", "untrusted sources (1,000) / realpath", 1.5);
  print_pair_ratio(reporter, "BM_RecoverySaveVsBareWrites", "recovery save (1 MiB) / encode + 2 writes", 1.2);
  print_pair_ratio(reporter, "BM_ProtectedHashesVsStatWalk", "protected hashes unchanged / stat walk", 1.2);
  print_pair_ratio(reporter, "BM_NativeImportVsCopyAndHashes", "native import (1 GiB) / copy + fsync + 2 hashes", 1.2);
  print_pair_ratio(reporter, "BM_GenerationRefreshVsSequentialReferences/0",
                   "generation refresh (1,000/100) / 100 references", 0.4);
  // The pointer is null when there are no counters under that name, and the line is then left out.
  // The copy has no goal, so it is printed here by hand.
  if (const auto* floor = reporter.counters("BM_GenerationRefreshVsSequentialReferences/1")) {
    std::printf("%-48s %9.2f ms vs %9.2f ms  ratio %.3f (a copy, for scale)\n",
                "deep copy of that workflow / 100 references", floor->at("ours_ms"), floor->at("reference_ms"),
                floor->at("ratio"));
  }
  benchmark::Shutdown();
  // Comes after the printing and after the benchmarks are done, as their files lie in these
  // folders.
  tessary::bench::remove_work_folders();
  return 0;
}
