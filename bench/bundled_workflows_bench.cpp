// Shipped workflows against what they come down to, measured in turns in the
// same run on a real disk ($TESSARY_BENCH_DISK_DIR, default /var/tmp):
// - opening a workflow with 200 MB of assets whose owned copies exist,
//   against OpenSSL SHA-256 of the packaged and the owned files (goal 1.1x);
// - the first open, which makes the owned copies, against copying the files
//   (std::filesystem::copy_file) plus those hashes (goal 1.2x);
// - the build tool on pixel records of 2048 x 2048 at 16 bits, against
//   reading each record and encoding it with the same PNG writer into a file
//   (goal 1.1x). $TESSARY_BENCH_BUNDLED_RECORDS sets the number of records
//   (default 100).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "bench_support.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/npy_format.hpp"
#include "workflows/bundled_workflow_build.hpp"
#include "workflows/bundled_workflow_catalog.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = tessary::workflows;
using tessary::core::Json;

// Both artifact benchmarks report throughput from these two sizes. The total is counted twice,
// because every asset byte is hashed in its packaged and in its owned copy: 2 x 209,715,200 =
// 419,430,400 bytes per iteration.
constexpr int ASSET_FILES = 8;
constexpr std::size_t ASSET_BYTES = 25u * 1024u * 1024u;  // 8 x 25 MiB = 200 MiB
// Size of the read buffer: a 25 MiB asset takes at least 25 reads, plus the one returning 0 that
// ends the loop.
constexpr std::size_t CHUNK = 1u << 20;

// The first call empties and creates the folder; later calls return the same path, so everything
// below it lasts until main calls remove_work_folders.
const fs::path& work_dir() {
  return tessary::bench::work_folder(tessary::bench::data_root_folder("disk"), "tessary-bundled-bench");
}

void write_file(const fs::path& path, const std::string& bytes) {
  tessary::core::UniqueFd fd = tessary::core::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  tessary::core::write_all(fd.get(), bytes);
}

// The catalogue of one workflow with 200 MiB of assets, built once.
struct AssetCatalogue {
  fs::path root;
  std::vector<fs::path> packaged;
};

// Built on the first call and then shared. Both artifact benchmarks call it ahead of their loops,
// so generating and packaging the assets stays outside the timings.
const AssetCatalogue& asset_catalogue() {
  static const AssetCatalogue catalogue = [] {
    const fs::path sources = work_dir() / "asset-sources";
    fs::create_directories(sources);
    Json graph = {{"name", "Assets"}, {"nodes", Json::array()}, {"edges", Json::array()}};
    // Xorshift generator with a fixed seed, so every run gets the same bytes. The seed must not be
    // zero, since zero would stay zero. The state carries on from one file to the next instead of
    // restarting, which gives the files different contents.
    std::uint64_t state = 88172645463325252ull;
    for (int i = 0; i < ASSET_FILES; ++i) {
      std::string bytes(ASSET_BYTES, '\0');
      // Fills eight bytes per step. ASSET_BYTES is a multiple of 8 (26,214,400 / 8 = 3,276,800
      // steps), so no tail is left as zeros.
      for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(bytes.data() + at, &state, 8);
      }
      const fs::path file = sources / ("clip" + std::to_string(i) + ".mp4");
      write_file(file, bytes);
      graph["nodes"].push_back({{"id", "n" + std::to_string(i)}, {"params", {{"path", file.string()}}}});
    }
    write_file(work_dir() / "assets.json", tessary::core::to_compact_json(graph));
    AssetCatalogue built{work_dir() / "asset-catalogue", {}};
    const Json entry = lib::build(work_dir() / "assets.json", built.root, "assets");
    // The build's entry lists each asset with a path below the catalogue root. The reference side
    // hashes these packaged files, not the sources.
    for (const auto& [token, record] : entry["assets"].items())
      built.packaged.push_back(built.root / record["path"].get<std::string>());
    return built;
  }();
  return catalogue;
}

// OpenSSL SHA-256 of a file, read 1 MiB at a time.
void openssl_sha256(const fs::path& path, std::vector<char>& buffer) {
  tessary::core::UniqueFd in = tessary::core::open_file(path, O_RDONLY);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  // Each pass hashes only the bytes just read, as a read may fill less than the buffer. The caller
  // owns the buffer, which keeps its allocation out of the timing; it must not be empty, or the
  // loop would end at once.
  for (ssize_t got; (got = ::read(in.get(), buffer.data(), buffer.size())) > 0;)
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  benchmark::DoNotOptimize(digest);
}

void BM_ArtifactOwnedVsSha256(benchmark::State& state) {
  const AssetCatalogue& catalogue = asset_catalogue();
  // Kept apart from the first-open benchmark's folder, which is deleted in every iteration.
  const fs::path owned = work_dir() / "owned-present";
  lib::BundledWorkflowCatalog catalog(catalogue.root, work_dir() / "dismissed.json", owned);
  catalog.artifact("assets");  // the owned copies exist from here on
  std::vector<fs::path> copies;
  // An owned copy sits under the workflow's id and keeps its packaged file name.
  for (const fs::path& file : catalogue.packaged) copies.push_back(owned / "assets" / file.filename());
  std::vector<char> buffer(CHUNK);
  tessary::bench::alternate_pair(
      state, [&] { benchmark::DoNotOptimize(catalog.artifact("assets")); },
      [&] {
        for (const fs::path& file : catalogue.packaged) openssl_sha256(file, buffer);
        for (const fs::path& file : copies) openssl_sha256(file, buffer);
      },
      2.0 * ASSET_FILES * ASSET_BYTES);
}

void BM_ArtifactFirstOpenVsCopyAndSha256(benchmark::State& state) {
  const AssetCatalogue& catalogue = asset_catalogue();
  const fs::path owned = work_dir() / "owned-first";
  const fs::path plain = work_dir() / "plain-copies";
  lib::BundledWorkflowCatalog catalog(catalogue.root, work_dir() / "dismissed.json", owned);
  std::vector<char> buffer(CHUNK);
  tessary::bench::PairTimer timer;
  for (auto _ : state) {
    // Runs before alternate starts its clocks, so the deletions are not timed. Without the owned
    // copies gone, only the first iteration would be a first open; without an empty plain folder,
    // copy_file would throw on the existing files.
    fs::remove_all(owned);
    fs::remove_all(plain);
    fs::create_directories(plain);
    timer.alternate(
        state, [&] { benchmark::DoNotOptimize(catalog.artifact("assets")); },
        [&] {
          for (const fs::path& file : catalogue.packaged) {
            openssl_sha256(file, buffer);
            fs::copy_file(file, plain / file.filename());
            openssl_sha256(plain / file.filename(), buffer);
          }
        });
  }
  timer.report(state, 2.0 * ASSET_FILES * ASSET_BYTES);
}

int record_count() {
  // Text that is not a number, zero and negative values fall back to the default; "250" gives 250.
  if (const char* text = std::getenv("TESSARY_BENCH_BUNDLED_RECORDS"); text != nullptr && std::atoi(text) > 0)
    return std::atoi(text);
  return 100;
}

// Pixel records of 2048 x 2048 at 16 bits, each different, and a workflow
// naming them all.
const std::vector<fs::path>& pixel_records() {
  static const std::vector<fs::path> records = [] {
    const fs::path folder = work_dir() / "records";
    fs::create_directories(folder);
    const tessary::image_io::PixelArray picture = tessary::bench::test_picture(2048);
    // One 16-bit buffer is refilled for every record, so memory use does not grow with the record
    // count.
    tessary::image_io::PixelArray wide(2048, 2048, 16);
    std::vector<fs::path> paths;
    Json graph = {{"name", "Records"}, {"nodes", Json::array()}, {"edges", Json::array()}};
    for (int i = 0; i < record_count(); ++i) {
      auto* samples = reinterpret_cast<std::uint16_t*>(wide.data());
      // Multiplying by 257 stretches 0..255 over 0..65535, and the XOR then alters only the low
      // six bits, by sample position and record number. For value 200, s = 2 and i = 3: 200 x 257
      // = 51400, (62 + 3) & 63 = 1, giving 51401.
      for (std::size_t s = 0; s < picture.size_bytes(); ++s)
        samples[s] =
            static_cast<std::uint16_t>(picture.data()[s] * 257u ^ ((s * 31u + static_cast<unsigned>(i)) & 0x3fu));
      const fs::path path = folder / ("record" + std::to_string(i) + ".npy");
      tessary::core::UniqueFd fd = tessary::core::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      tessary::image_io::write_npy_bgra(fd.get(), wide.data(), 2048, 2048, 16);
      paths.push_back(path);
      graph["nodes"].push_back({{"id", "n" + std::to_string(i)}, {"params", {{"path", path.string()}}}});
    }
    write_file(work_dir() / "records.json", tessary::core::to_compact_json(graph));
    return paths;
  }();
  return records;
}

void BM_BuildRecordsVsPngEncode(benchmark::State& state) {
  // Fetched before the loop, so writing the records is not timed.
  const std::vector<fs::path>& records = pixel_records();
  const fs::path built = work_dir() / "built";
  const fs::path encoded = work_dir() / "encoded";
  tessary::bench::PairTimer timer;
  for (auto _ : state) {
    // Both sides start each iteration without earlier output. The encoded folder is made again
    // here because opening a file does not create its parent.
    fs::remove_all(built);
    fs::remove_all(encoded);
    fs::create_directories(encoded);
    timer.alternate(
        state, [&] { benchmark::DoNotOptimize(lib::build(work_dir() / "records.json", built, "records")); },
        [&] {
          int i = 0;
          for (const fs::path& record : records) {
            // Reading the record belongs to the timed reference work, since the build has to read
            // it too.
            const tessary::image_io::PixelArray pixels = tessary::image_io::read_npy_bgra(record);
            tessary::core::UniqueFd fd =
                tessary::core::open_file(encoded / (std::to_string(i++) + ".png"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            tessary::image_io::encode_image(tessary::image_io::CodecImage::view(pixels), "PNG", {}, fd.get());
          }
        });
  }
  // No byte count is passed, so this pair reports times and ratio but no MB/s.
  timer.report(state);
}

// Manual time is required because alternate sets each iteration's time itself. Even iteration
// counts let each side go first equally often; the single iteration of the build benchmark runs
// the reference first.
BENCHMARK(BM_ArtifactOwnedVsSha256)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_ArtifactFirstOpenVsCopyAndSha256)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
BENCHMARK(BM_BuildRecordsVsPngEncode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  // Unknown arguments end the program before any benchmark has run, so no work folder exists yet.
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("\n%s\n", tessary::bench::load_average().c_str());
  // The reporter cuts names at "/iterations", so the bare function name finds the run. A benchmark
  // filtered out on the command line prints no line.
  tessary::bench::print_pair_ratio(reporter, "BM_ArtifactOwnedVsSha256", "open, owned copies present / sha256 x2", 1.1);
  tessary::bench::print_pair_ratio(reporter, "BM_ArtifactFirstOpenVsCopyAndSha256", "first open / copy + sha256 x2",
                                   1.2);
  tessary::bench::print_pair_ratio(reporter, "BM_BuildRecordsVsPngEncode", "build (16-bit records) / read + PNG encode",
                                   1.1);
  benchmark::Shutdown();
  tessary::bench::remove_work_folders();
  return 0;
}
