// Folder Input's plan outputs (`batch_outputs` without a run) over a folder
// of 1,000 opaque pictures, half PNG and half JPEG.
//
// First call: every file's header is read (each iteration gives the files a
// new modification time, so nothing is remembered from the one before),
// beside `vipsheader` reading the headers of the same files in one process.
// Reported: first_ratio = first call / vipsheader (target: at most 0.5).
//
// Repeated call: the headers are remembered, so what is left is the
// fingerprint of each file (its resolved path, size and time) and the
// handles; beside it, a plain stat(2) of each file. Reported: repeat_ratio =
// repeated call / stats (target: at most 3).
//
// Files live under $TESSARY_BENCH_DIR (default: /dev/shm when present, else
// the temporary folder).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "image_io/image_encode.hpp"
#include "media/media_process.hpp"
#include "nodes/batch_media.hpp"
#include "bench_support.hpp"

namespace {

using namespace tessary;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int FILES = 1000;
constexpr int SIDE = 96;

fs::path bench_root() {
  if (const char* dir = std::getenv("TESSARY_BENCH_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (fs::is_directory("/dev/shm")) return "/dev/shm";
  return fs::temp_directory_path();
}

struct Folder {
  fs::path root = bench_root() / ("tessary-batch-media-bench-" + std::to_string(::getpid()));
  std::vector<fs::path> files;
  core::Mapping params;
  std::int64_t touches = 0;

  Folder() {
    fs::create_directories(root);
    const image_io::PixelArray picture = tessary::bench::test_picture(SIDE);
    core::List images;
    for (int i = 0; i < FILES; ++i) {
      const char* format = i % 2 == 0 ? "png" : "jpg";
      const fs::path path = root / ("picture-" + std::to_string(i) + "." + format);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      image_io::encode_image(image_io::CodecImage::view(picture), format, {}, fd);
      ::close(fd);
      files.push_back(path);
      images.emplace_back(path.string());
    }
    params.set("images", core::Value(std::move(images)));
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  // A new modification time for every file: their headers are read afresh.
  void touch() {
    ++touches;
    const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000 + touches, 0}};
    for (const auto& file : files) ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  }
};

Folder& folder() {
  static Folder instance;
  return instance;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_FirstCall(benchmark::State& state) {
  Folder& f = folder();
  for (auto _ : state) {
    state.PauseTiming();
    f.touch();
    state.ResumeTiming();
    benchmark::DoNotOptimize(nodes::batch_outputs(f.params, {}));
  }
}
BENCHMARK(BM_FirstCall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Vipsheader(benchmark::State& state) {
  Folder& f = folder();
  std::vector<std::string> argv{"/usr/bin/vipsheader"};
  for (const auto& file : f.files) argv.push_back(file.string());
  for (auto _ : state) {
    state.PauseTiming();
    f.touch();
    state.ResumeTiming();
    benchmark::DoNotOptimize(media::run_media_process_checked(argv));
  }
}
BENCHMARK(BM_Vipsheader)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_RepeatedCall(benchmark::State& state) {
  Folder& f = folder();
  benchmark::DoNotOptimize(nodes::batch_outputs(f.params, {}));
  for (auto _ : state) benchmark::DoNotOptimize(nodes::batch_outputs(f.params, {}));
}
BENCHMARK(BM_RepeatedCall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Stat(benchmark::State& state) {
  Folder& f = folder();
  for (auto _ : state) {
    for (const auto& file : f.files) {
      struct stat info {};
      benchmark::DoNotOptimize(::stat(file.c_str(), &info));
    }
  }
}
BENCHMARK(BM_Stat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tessary::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double first = reporter.real_time("BM_FirstCall/min_time:2.000/real_time");
  const double vips = reporter.real_time("BM_Vipsheader/min_time:2.000/real_time");
  const double repeated = reporter.real_time("BM_RepeatedCall/min_time:2.000/real_time");
  const double stats = reporter.real_time("BM_Stat/min_time:2.000/real_time");
  if (first > 0 && vips > 0) {
    std::cout << "first_ratio (batch_outputs first call / vipsheader): " << first / vips << " (target <= 0.5)\n";
  }
  if (repeated > 0 && stats > 0) {
    std::cout << "repeat_ratio (batch_outputs repeated call / stat): " << repeated / stats << " (target <= 3)\n";
  }
  benchmark::Shutdown();
  return 0;
}
