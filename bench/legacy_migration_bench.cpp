// The legacy asset step over 1,000 uploads of 1 MiB (1 GiB), named by saved
// workflows, on a real disk, against the work it comes down to done bare:
// each file copied with copy_file_range and both files hashed with SHA-256
// (goal: at most 1.2). Turns alternate; each round starts from a data root
// without the copies, the index or the marker, with the workflows as saved.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "bench_support.hpp"
#include "core/json_text.hpp"
#include "settings/settings_document.hpp"
#include "sources/legacy_migration.hpp"
#include "storage/storage_locations.hpp"

namespace {

using namespace tessary;
using core::Json;
namespace fs = std::filesystem;

// Builds the uploads and workflow texts once in a Fixture, lets PairTimer run the step and the
// bare work in turns, and prints their ratio. reset starts each round outside the timed turns,
// since a second pass over a finished data root would meet the copies and the marker of the first.
// Both turns read the same uploads but write to separate folders, so neither works on the other's
// copies.
constexpr int UPLOADS = 1000;
constexpr std::size_t UPLOAD_BYTES = 1 << 20;
constexpr int WORKFLOWS = 10;

struct Fixture {
  // The process id keeps two runs on one disk apart. root stays the first member, because the
  // members below are initialised in order and build on it.
  fs::path root = bench::disk_root() / ("tessary-legacy-bench-" + std::to_string(::getpid()));
  fs::path legacy = root / "legacy";
  fs::path bare = root / "bare";
  std::vector<fs::path> uploads;
  std::vector<std::string> workflows;
  storage::TessaryPaths paths;
  settings::TessaryConfig config;

  Fixture()
      : paths(storage::TessaryPaths::create(root / "data", root / "transient", {}, false,
                                            storage::ResourceLayout{root / "program", false})),
        config(settings::TessaryConfig().with_changes(
            [this](settings::SettingValues& v) { v.default_output_dir = (root / "exports").string(); })) {
    fs::create_directories(legacy / "uploads");
    std::string bytes(UPLOAD_BYTES, '\0');
    for (int i = 0; i < UPLOADS; ++i) {
      // One byte in 64 is set and the rest stay zero: in upload 1 the byte at 64 becomes 31 + 64 =
      // 95.
      for (std::size_t j = 0; j < bytes.size(); j += 64) bytes[j] = static_cast<char>(i * 31 + j);
      const fs::path file = legacy / "uploads" / ("upload-" + std::to_string(i) + ".bin");
      std::FILE* out = std::fopen(file.c_str(), "wb");
      std::fwrite(bytes.data(), 1, bytes.size(), out);
      std::fclose(out);
      uploads.push_back(file);
    }
    for (int w = 0; w < WORKFLOWS; ++w) {
      Json nodes = Json::array();
      // Deals the uploads out in steps of WORKFLOWS: workflow 3 names uploads 3, 13, 23 and so on
      // to 993, so each workflow has 100 nodes and no upload is named twice.
      for (int i = w; i < UPLOADS; i += WORKFLOWS) nodes.push_back({{"params", {{"path", uploads[i].string()}}}});
      workflows.push_back(core::to_compact_json(Json{{"id", "w" + std::to_string(w)}, {"nodes", nodes}}));
    }
  }
  ~Fixture() { fs::remove_all(root); }

  // Removing a path that does not exist is no error here, so the first round can run this too. The
  // workflows come from memory again, which undoes any change the step made to them.
  void reset() {
    fs::remove_all(paths.legacy_imports);
    fs::create_directories(paths.legacy_imports);
    fs::remove(paths.asset_index);
    fs::remove(paths.root / sources::MIGRATION_MARKER_NAME);
    fs::create_directories(paths.graphs);
    for (int w = 0; w < WORKFLOWS; ++w) {
      std::FILE* out = std::fopen((paths.graphs / ("w" + std::to_string(w) + ".json")).c_str(), "wb");
      std::fwrite(workflows[w].data(), 1, workflows[w].size(), out);
      std::fclose(out);
    }
    fs::remove_all(bare);
    fs::create_directories(bare);
  }
};

// pread takes its own offset, so the result does not depend on the file positions, which the copy
// in bare_copies has moved. Answers raw digest bytes, not hex text.
std::string sha256_of(int fd) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(1 << 20);
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (got <= 0) break;
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got));
    offset += got;
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::size_t bare_copies(const Fixture& f) {
  std::size_t same = 0;
  for (const fs::path& upload : f.uploads) {
    const int in = ::open(upload.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open((f.bare / upload.filename()).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    while (::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0) > 0) {
    }
    same += sha256_of(in) == sha256_of(out) ? 1 : 0;
    ::close(in);
    ::close(out);
  }
  return same;
}

void BM_LegacyAssetStep(benchmark::State& state) {
  // Static, so the uploads are written a single time however often the library calls this
  // function.
  static Fixture f;
  bench::PairTimer timer;
  for (auto _ : state) {
    f.reset();
    timer.alternate(
        state,
        [&] {
          const sources::MigrationReport report = sources::migrate_legacy_assets(f.paths, f.config, f.legacy);
          // A step that imported fewer uploads did less work than the bare turn, and its ratio
          // would mean nothing.
          if (report.migrated_imports != UPLOADS) std::abort();
        },
        [&] { benchmark::DoNotOptimize(bare_copies(f)); });
  }
  timer.report(state, static_cast<double>(UPLOADS) * UPLOAD_BYTES);
}
BENCHMARK(BM_LegacyAssetStep)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  bench::RecordingReporter reporter;
  if (!bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("legacy asset step over %d uploads of 1 MiB on %s (%s)\n", UPLOADS, bench::disk_root().c_str(),
              bench::load_average().c_str());
  bench::print_pair_ratio(reporter, "BM_LegacyAssetStep", "asset step vs copy_file_range + 2 x SHA-256", 1.2);
  return 0;
}
