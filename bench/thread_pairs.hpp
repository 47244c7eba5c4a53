// thread_pairs.hpp — a network pass at the process's own thread counts
// against plain libtorch at its best thread count on this machine, and the
// peak memory of a pass.
//
// Plain libtorch is run as one runs it without this application's choice:
// its intra-op team and OpenBLAS's pool set alike to n threads. Every n in
// {1, 2, 4, ..., cores} is timed once and the fastest kept; the pair is then
// timed in turns with the counts switched before each side runs.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "models/inference_threads.hpp"

namespace tessary::bench {

inline std::vector<int> candidate_thread_counts() {
  const int cores = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  std::vector<int> counts;
  for (int n = 1; n < cores; n *= 2) counts.push_back(n);
  counts.push_back(cores);
  return counts;
}

inline double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The thread count plain libtorch runs `pass` fastest at; prints each time.
inline int best_plain_thread_count(const char* what, const std::function<void()>& pass) {
  int best = 1;
  double best_time = 0;
  std::string line;
  for (const int n : candidate_thread_counts()) {
    models::apply_inference_threads({.intra_op = n, .blas = n});
    const double time = seconds_of(pass);
    line += " " + std::to_string(n) + ": " + std::to_string(static_cast<int>(time * 1e3)) + " ms";
    if (best_time == 0 || time < best_time) {
      best = n;
      best_time = time;
    }
  }
  std::printf("%s, plain libtorch by thread count:%s\n", what, line.c_str());
  models::apply_inference_threads(models::configure_inference_threads());
  return best;
}

// Times `ours` at the process's thread counts and `plain` at `best` threads
// for both pools, in turns, once each per iteration.
template <typename Ours, typename Plain>
void time_in_turns(benchmark::State& state, PairTimer& timer, int best, Ours&& ours, Plain&& plain) {
  const models::InferenceThreads chosen = models::configure_inference_threads();
  for (auto _ : state) {
    models::apply_inference_threads(chosen);
    timer.ours(ours);
    models::apply_inference_threads({.intra_op = best, .blas = best});
    timer.reference(plain);
  }
  models::apply_inference_threads(chosen);
}

// The process's resident memory now and its peak since the last reset, in
// MiB; `reset` makes the peak the current size (Linux clear_refs 5).
struct ResidentMemory {
  double now_mib = 0, peak_mib = 0;
  static ResidentMemory read() {
    std::ifstream status("/proc/self/status");
    std::string key;
    double kib = 0;
    ResidentMemory out;
    while (status >> key) {
      if (key == "VmRSS:" && status >> kib) out.now_mib = kib / 1024;
      if (key == "VmHWM:" && status >> kib) out.peak_mib = kib / 1024;
    }
    return out;
  }
  static void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
};

// How far one run of `pass` takes the resident memory above where it was.
inline double peak_growth_mib(const std::function<void()>& pass) {
  ResidentMemory::reset_peak();
  const ResidentMemory before = ResidentMemory::read();
  pass();
  return ResidentMemory::read().peak_mib - before.now_mib;
}

}  // namespace tessary::bench
