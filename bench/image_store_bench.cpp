// The image store against the plain operations it is built from, each pair
// measured in the same run, with the ratio printed at the end:
// - persist + load of a 4096 x 4096 8-bit image against writing the same NPY
//   bytes to a file (synced and renamed into place, as any durable store
//   must) and reading them back with plain file I/O;
// - the pixel digest (with its alpha scan) against one EVP SHA-256 over the
//   same buffer, in MB/s;
// - `read_source` of a large PNG and a large JPEG against a bare cv::imread of
//   the same file.
// Files live in the benchmark's own folder, removed at exit: on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp), and the store's pair also on
// /dev/shm, both printed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <openssl/evp.h>

#include "bench_support.hpp"
#include "core/file_primitives.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_store.hpp"
#include "image_io/npy_format.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary::core;
using namespace tessary::image_io;
using namespace tessary::storage;

constexpr int EDGE = 4096;

// The benchmark's folder on the data root labelled `root` ("disk" or "shm").
const fs::path& work_dir(const std::string& root = "disk") {
  return tessary::bench::work_folder(tessary::bench::data_root_folder(root), "tessary-bench-images");
}

// A photo-like 8-bit BGRA image: smooth gradients with some noise, opaque.
const PixelArray& test_pixels() {
  static const PixelArray pixels = [] {
    PixelArray out(EDGE, EDGE, 8);
    std::uint32_t noise = 12345;
    for (int y = 0; y < EDGE; ++y) {
      std::uint8_t* row = out.row(y);
      for (int x = 0; x < EDGE; ++x) {
        noise = noise * 1664525u + 1013904223u;
        const int jitter = static_cast<int>(noise >> 29);
        row[x * 4 + 0] = static_cast<std::uint8_t>((x / 16 + jitter) & 0xff);
        row[x * 4 + 1] = static_cast<std::uint8_t>((y / 16 + jitter) & 0xff);
        row[x * 4 + 2] = static_cast<std::uint8_t>(((x + y) / 32) & 0xff);
        row[x * 4 + 3] = 255;
      }
    }
    return out;
  }();
  return pixels;
}

// persist + load against a synced, renamed plain write and a plain read of
// the same NPY bytes. Both start from an absent file every time.
void BM_PersistLoadVsPlainIo(benchmark::State& state, const std::string& root) {
  ImageStore store(work_dir(root) / "store");
  const fs::path folder = work_dir(root) / "plain";
  fs::create_directories(folder);
  const fs::path target = folder / "image.npy";
  const PixelArray& pixels = test_pixels();
  tessary::bench::PairTimer timer;
  for (auto _ : state) {
    store.store().purge();
    timer.ours([&] {
      const ImageResult image = store.persist(pixels);
      PixelArray loaded = store.load(image);
      benchmark::DoNotOptimize(loaded.data());
    });
    state.SetIterationTime(timer.last_ours());
    fs::remove(target);
    timer.reference([&] {
      {
        const fs::path temporary = folder / "image.npy.tmp";
        UniqueFd fd = open_file(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        write_npy_bgra(fd.get(), pixels.data(), EDGE, EDGE, 8);
        fsync_descriptor(fd.get());
        fd.close();
        rename_file(temporary, target);
      }
      UniqueFd fd = open_file(target, O_RDONLY);
      const auto size = static_cast<std::size_t>(fs::file_size(target));
      std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
      std::size_t done = 0;
      while (done < size) {
        const ssize_t got = ::read(fd.get(), buffer.get() + done, size - done);
        if (got <= 0) std::abort();
        done += static_cast<std::size_t>(got);
      }
      benchmark::DoNotOptimize(buffer.get());
    });
  }
  timer.report(state);
}
BENCHMARK_CAPTURE(BM_PersistLoadVsPlainIo, disk, std::string("disk"))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(12);
BENCHMARK_CAPTURE(BM_PersistLoadVsPlainIo, shm, std::string("shm"))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(12);

// The pixel digest (alpha scan included: the image is opaque, so the scan
// runs to the end) against one EVP SHA-256 over the same buffer.
void BM_PixelDigestVsEvp(benchmark::State& state) {
  const PixelArray& pixels = test_pixels();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  tessary::bench::PairTimer timer;
  for (auto _ : state) {
    timer.ours([&] {
      benchmark::DoNotOptimize(compute_pixel_digest(pixels, "srgb", std::nullopt, std::nullopt, false, true));
    });
    state.SetIterationTime(timer.last_ours());
    timer.reference([&] {
      EVP_Digest(pixels.data(), pixels.size_bytes(), digest, &length, EVP_sha256(), nullptr);
      benchmark::DoNotOptimize(digest);
    });
  }
  timer.report(state, static_cast<double>(pixels.size_bytes()));
}
BENCHMARK(BM_PixelDigestVsEvp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

// The test image as an encoded file (BGR, so that both decoders read the
// same three-channel image and only the canonical conversion differs).
const fs::path& encoded(const std::string& extension) {
  static std::map<std::string, fs::path> files;
  auto found = files.find(extension);
  if (found != files.end()) return found->second;
  cv::Mat bgra(EDGE, EDGE, CV_8UC4, const_cast<std::uint8_t*>(test_pixels().data()));
  cv::Mat bgr;
  cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
  const fs::path path = work_dir() / ("large" + extension);
  if (!cv::imwrite(path.string(), bgr, {cv::IMWRITE_JPEG_QUALITY, 92})) std::abort();
  return files.emplace(extension, path).first->second;
}

void BM_ReadSourceVsImread(benchmark::State& state, const std::string& extension) {
  const fs::path& path = encoded(extension);
  tessary::bench::PairTimer timer;
  for (auto _ : state) {
    timer.ours([&] {
      DecodedSource decoded = read_source(path);
      benchmark::DoNotOptimize(decoded.pixels.data());
    });
    state.SetIterationTime(timer.last_ours());
    timer.reference([&] {
      cv::Mat decoded = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
      benchmark::DoNotOptimize(decoded.data);
    });
  }
  timer.report(state);
}
BENCHMARK_CAPTURE(BM_ReadSourceVsImread, png, std::string(".png"))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(8);
BENCHMARK_CAPTURE(BM_ReadSourceVsImread, jpeg, std::string(".jpg"))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(8);

// Collects the counters of each benchmark for the summary printed at the end.
void print_ratio(const tessary::bench::RecordingReporter& reporter, const char* what, const std::string& name,
                 double goal) {
  const auto* c = reporter.counters(name);
  if (c == nullptr) return;
  const double ratio = c->at("ratio");
  std::printf("%-36s %8.1f ms vs %8.1f ms  ratio %.2f (goal <= %.2f)%s\n", what, c->at("ours_ms"),
              c->at("reference_ms"), ratio, goal, ratio <= goal ? "" : "  ABOVE GOAL");
}

void print_speeds(const tessary::bench::RecordingReporter& reporter, const char* what, const std::string& name) {
  const auto* c = reporter.counters(name);
  if (c == nullptr) return;
  std::printf("%-36s %8.0f MB/s vs EVP SHA-256 %8.0f MB/s  speed ratio %.2f\n", what, c->at("ours_MBps"),
              c->at("reference_MBps"), 1.0 / c->at("ratio"));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tessary::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  print_ratio(reporter, "persist + load / plain (disk)", "BM_PersistLoadVsPlainIo/disk", 1.2);
  print_ratio(reporter, "persist + load / plain (/dev/shm)", "BM_PersistLoadVsPlainIo/shm", 1.2);
  print_speeds(reporter, "pixel digest", "BM_PixelDigestVsEvp");
  print_ratio(reporter, "read_source / cv::imread (PNG)", "BM_ReadSourceVsImread/png", 1.2);
  print_ratio(reporter, "read_source / cv::imread (JPEG)", "BM_ReadSourceVsImread/jpeg", 1.2);
  benchmark::Shutdown();
  tessary::bench::remove_work_folders();
  return 0;
}
