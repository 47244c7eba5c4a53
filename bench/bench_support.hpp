// bench_support.hpp — what the benchmark programs share: a console reporter
// that remembers every run, so a program can print its side-by-side ratios
// after the runs, the test picture the image benchmarks encode, the process's
// peak resident memory, and the two folders a benchmark that keeps files
// measures on: a real disk and /dev/shm.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "disk_root.hpp"
#include "image_io/pixel_array.hpp"

namespace tessary::bench {

// Where a benchmark that keeps data in a data root or cache folder measures:
// a real disk (what a user's profile lives on; syncs wait for the device)
// and /dev/shm (memory only, which tells the disk's share apart).
struct DataRoot {
  const char* label;  // "disk" or "shm"
  std::filesystem::path folder;
};
inline std::vector<DataRoot> data_roots() {
  std::vector<DataRoot> roots{{"disk", disk_root()}};
  if (std::filesystem::is_directory("/dev/shm")) roots.push_back({"shm", "/dev/shm"});
  return roots;
}

// A folder of this process's own under `parent` ("<name>-<pid>"), made on
// first use; remove_work_folders removes every one made.
inline std::map<std::filesystem::path, std::filesystem::path>& work_folders() {
  static std::map<std::filesystem::path, std::filesystem::path> folders;
  return folders;
}
inline const std::filesystem::path& work_folder(const std::filesystem::path& parent, const std::string& name) {
  const std::filesystem::path key = parent / name;
  auto found = work_folders().find(key);
  if (found == work_folders().end()) {
    std::filesystem::path folder = parent / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    found = work_folders().emplace(key, std::move(folder)).first;
  }
  return found->second;
}
inline void remove_work_folders() {
  std::error_code ignored;
  for (const auto& [key, folder] : work_folders()) std::filesystem::remove_all(folder, ignored);
  work_folders().clear();
}

// The ffmpeg command that writes the video benchmarks' source to `out`: H.264
// test pattern at 30 frames per second with a 440 Hz AAC tone, by default 10 s
// of 1080p.
inline std::vector<std::string> source_clip_command(const std::filesystem::path& ffmpeg,
                                                    const std::filesystem::path& out,
                                                    const std::string& size = "1920x1080", int seconds = 10) {
  const std::string duration = ":duration=" + std::to_string(seconds);
  return {ffmpeg.string(),
          "-v",
          "error",
          "-y",
          "-f",
          "lavfi",
          "-i",
          "testsrc2=size=" + size + ":rate=30" + duration,
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=440" + duration,
          "-c:v",
          "libx264",
          "-preset",
          "veryfast",
          "-pix_fmt",
          "yuv420p",
          "-c:a",
          "aac",
          "-shortest",
          out.string()};
}

// "load average 1.2, 1.5, 1.7", printed beside every figure.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return "load average " + one + ", " + five + ", " + fifteen;
}

// The wall-clock seconds `action` takes.
template <typename Action>
double timed(Action&& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The folder of the data root labelled `label` ("disk" or "shm"), for
// benchmarks registered once per root.
inline std::filesystem::path data_root_folder(const std::string& label) {
  for (const DataRoot& root : data_roots()) {
    if (label == root.label) return root.folder;
  }
  return disk_root();
}

// Prints as the console reporter does and keeps, per benchmark (its name up
// to "/iterations"), the adjusted real time of its last run and its counters.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find("/iterations"));
      Recorded& recorded = runs_[name];
      recorded.real_time = run.GetAdjustedRealTime();
      for (const auto& [key, counter] : run.counters) recorded.counters[key] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The adjusted real time of a run, or 0 when it did not run.
  double real_time(const std::string& name) const {
    const auto found = runs_.find(name);
    return found == runs_.end() ? 0.0 : found->second.real_time;
  }
  // The counters of a run, or null when it did not run.
  const std::map<std::string, double>* counters(const std::string& name) const {
    const auto found = runs_.find(name);
    return found == runs_.end() ? nullptr : &found->second.counters;
  }
  // Every recorded run's counters, by name.
  std::map<std::string, std::map<std::string, double>> all_counters() const {
    std::map<std::string, std::map<std::string, double>> out;
    for (const auto& [name, recorded] : runs_) out[name] = recorded.counters;
    return out;
  }

 private:
  struct Recorded {
    double real_time = 0.0;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Recorded> runs_;
};

// Runs the benchmarks the command line selects into `reporter`; false when
// the command line holds arguments the library does not know.
inline bool run_benchmarks(int* argc, char** argv, RecordingReporter& reporter) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return true;
}

// A pair benchmark times our operation and its plain counterpart in
// alternation, one after the other in every iteration, so that a machine
// busy with other work slows both alike; the ratio of the two sums is the
// figure that counts. The reported iteration time is our operation's.
class PairTimer {
 public:
  template <typename F>
  void ours(F&& work) {
    ours_ += time(work);
  }
  template <typename F>
  void reference(F&& work) {
    reference_ += time(work);
  }
  void report(benchmark::State& state, double bytes_per_iteration = 0) const {
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours_ / n * 1e3;
    state.counters["reference_ms"] = reference_ / n * 1e3;
    state.counters["ratio"] = ours_ / reference_;
    if (bytes_per_iteration > 0) {
      state.counters["ours_MBps"] = bytes_per_iteration * n / ours_ / 1e6;
      state.counters["reference_MBps"] = bytes_per_iteration * n / reference_ / 1e6;
    }
  }
  double last_ours() const { return last_; }
  // Times both, taking turns at going first so neither gains from the order,
  // and reports our time as the iteration's (manual time).
  template <typename Ours, typename Reference>
  void alternate(benchmark::State& state, Ours&& ours_work, Reference&& reference_work) {
    if (reference_first_) reference(reference_work);
    ours(ours_work);
    const double ours_time = last_;
    if (!reference_first_) reference(reference_work);
    reference_first_ = !reference_first_;
    state.SetIterationTime(ours_time);
  }
  // Our time over the reference's, summed over the iterations so far.
  double ratio() const { return ours_ / reference_; }

 private:
  template <typename F>
  double time(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    last_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return last_;
  }
  double ours_ = 0;
  double reference_ = 0;
  double last_ = 0;
  bool reference_first_ = true;
};

// Runs `ours` and `reference` in turns, each going first every other
// iteration, reports our time as the iteration's and the pair's counters.
template <class Ours, class Reference>
void alternate_pair(benchmark::State& state, Ours&& ours, Reference&& reference, double bytes_per_iteration = 0) {
  PairTimer timer;
  for (auto _ : state) timer.alternate(state, ours, reference);
  timer.report(state, bytes_per_iteration);
}

// One line for a pair benchmark that ran: both times, the ratio and its goal.
inline void print_pair_ratio(const RecordingReporter& reporter, const char* name, const char* label, double goal) {
  if (const auto* c = reporter.counters(name)) {
    const double ratio = c->at("ratio");
    std::printf("%-48s %9.2f ms vs %9.2f ms  ratio %.3f (goal <= %.2f)%s\n", label, c->at("ours_ms"),
                c->at("reference_ms"), ratio, goal, ratio <= goal ? "" : "  ABOVE GOAL");
  }
}

// An opaque 8-bit BGRA picture of `width` x `height` pixels: smooth shading,
// stripes and a little sensor-like noise, so that encoders meet both flat
// and busy areas. The same every time.
inline image_io::PixelArray test_picture(int width, int height) {
  const int side = std::max(width, height);
  image_io::PixelArray out(height, width, 8);
  std::uint32_t state = 2463534242u;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = out.row(y);
    for (int x = 0; x < width; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const int noise = static_cast<int>(state % 9) - 4;
      const double shade = 0.5 + 0.5 * std::sin(x / 211.0) * std::cos(y / 157.0);
      const bool stripe = ((x / 64) + (y / 96)) % 7 == 0;
      const int r = static_cast<int>(40 + 180 * shade) + noise;
      const int g = static_cast<int>(30 + 150 * (static_cast<double>(x + y) / (2 * side))) + noise;
      const int b = (stripe ? 220 : static_cast<int>(60 + 120 * (1.0 - shade))) + noise;
      row[4 * x + 0] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
      row[4 * x + 1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
      row[4 * x + 2] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
      row[4 * x + 3] = 255;
    }
  }
  return out;
}

inline image_io::PixelArray test_picture(int side) { return test_picture(side, side); }

// The process's peak resident memory in bytes since the last reset
// (VmHWM of /proc/self/status); 0 when it cannot be read.
inline std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Resets the peak resident memory to the current resident size.
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The process's current resident memory in bytes (VmRSS); 0 when it cannot
// be read.
inline std::size_t current_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace tessary::bench
