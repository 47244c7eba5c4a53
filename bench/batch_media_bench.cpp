// Folder Input's plan outputs (`batch_outputs` without a run) over a folder
// of 1,000 opaque pictures, half PNG and half JPEG.
//
// First call: every file's header is read (the files get a new modification
// time before each side, so nothing is remembered from before), beside
// `vipsheader` reading the headers of the same files in one process. Target:
// first call / vipsheader at most 0.5.
//
// Repeated call: the headers are remembered, so what is left is the
// fingerprint of each file (one lstat, its folder resolved once, the SHA-256
// of the fingerprint text) and the handles; beside it, a plain stat(2) of
// each file. Target: repeated call / stats at most 3. The floor is 1: the
// file must be looked at.
//
// Both sides run in each iteration and the printed ratio is the median of
// the per-iteration ratios.
//
// Files live under $TESSARY_BENCH_DIR (default: /dev/shm when present, else
// the temporary folder).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "core/value.hpp"
#include "image_io/image_encode.hpp"
#include "media/media_process.hpp"
#include "nodes/batch_media.hpp"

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

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// Both sides run in every iteration, one right after the other, and the
// ratio is the median of the per-iteration ratios: a busy machine slows both
// sides of one iteration alike.
void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& anchor) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / anchor[i]);
  state.counters["ours_ms"] = median(ours) * 1e3;
  state.counters["anchor_ms"] = median(anchor) * 1e3;
  state.counters["ratio"] = median(ratios);
}

void BM_FirstCallVsVipsheader(benchmark::State& state) {
  Folder& f = folder();
  std::vector<std::string> argv{"/usr/bin/vipsheader"};
  for (const auto& file : f.files) argv.push_back(file.string());
  std::vector<double> ours;
  std::vector<double> anchor;
  for (auto _ : state) {
    f.touch();
    auto start = Clock::now();
    benchmark::DoNotOptimize(nodes::batch_outputs(f.params, {}));
    ours.push_back(seconds_since(start));
    f.touch();
    start = Clock::now();
    benchmark::DoNotOptimize(media::run_media_process_checked(argv));
    anchor.push_back(seconds_since(start));
  }
  report(state, ours, anchor);
}
BENCHMARK(BM_FirstCallVsVipsheader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

void BM_RepeatedCallVsStat(benchmark::State& state) {
  Folder& f = folder();
  benchmark::DoNotOptimize(nodes::batch_outputs(f.params, {}));
  std::vector<double> ours;
  std::vector<double> anchor;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(nodes::batch_outputs(f.params, {}));
    ours.push_back(seconds_since(start));
    start = Clock::now();
    for (const auto& file : f.files) {
      struct stat info {};
      benchmark::DoNotOptimize(::stat(file.c_str(), &info));
    }
    anchor.push_back(seconds_since(start));
  }
  report(state, ours, anchor);
}
BENCHMARK(BM_RepeatedCallVsStat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(400);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tessary::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const struct {
    const char* name;
    const char* label;
    const char* target;
  } lines[] = {
      {"BM_FirstCallVsVipsheader", "first call / vipsheader", "0.5"},
      {"BM_RepeatedCallVsStat", "repeated call / stat", "3"},
  };
  for (const auto& line : lines) {
    if (const auto* counters = reporter.counters(line.name)) {
      std::cout << "batch_outputs " << line.label << ": " << counters->at("ratio") << " (target <= " << line.target
                << ")\n";
    }
  }
  benchmark::Shutdown();
  return 0;
}
