// inference_threads.hpp — how many threads the local networks compute on,
// chosen once for the process.
//
// libtorch runs its intra-op work on an OpenMP team, and the BLAS it calls
// (OpenBLAS here) keeps a thread pool of its own. Left to their defaults both
// take every core, so a pass runs one team thread per core while each BLAS
// call adds as many again: the cores are oversubscribed, and a pass gets
// slower on more cores. So the process uses libtorch's threads only: OpenBLAS
// runs each product on its calling thread, the networks cut their large
// products into bands of rows on libtorch's team, and no inter-op pool is
// kept. One pass runs at a time, so two callers never run two full teams
// side by side.
//
// libtorch lives in the networks' module (models/internal/network_module.hpp):
// `configure_inference_threads` and `apply_inference_threads` open it, and
// throw its `RuntimeError` when it cannot be opened.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace tessary::models {

struct InferenceThreads {
  int intra_op = 1;  // libtorch's intra-op team
  int blas = 1;      // OpenBLAS's own threads per product
  bool operator==(const InferenceThreads&) const = default;
};

// The counts for `requested` intra-op threads; 0 (or less) takes
// `default_threads` (one per physical core the process may use), but no
// more than the cores that other work leaves idle (`cores`, those the
// process may run on, less `load`, the work already running on them,
// rounded to the nearest core; at least one): a team thread that waits for a core holds every
// other one up at the next barrier, so a pass on a busy machine runs slower
// on more threads than on one.
InferenceThreads inference_threads_for(int requested, int default_threads, int cores = 0,
                                       double load = 0) noexcept;

// The work running on the CPUs in `allowed` between two readings of
// /proc/stat, in cores: each listed CPU adds the share of its ticks that
// were not idle or waiting for I/O. NaN when either text lacks one of them.
double busy_cores_between(std::string_view stat_before, std::string_view stat_after,
                          const std::vector<int>& allowed);

// The physical cores the CPUs `cpus` belong to, from the topology under
// `cpu_root` (/sys/devices/system/cpu); the CPUs themselves where it is not
// there.
int physical_cores_among(const std::filesystem::path& cpu_root, const std::vector<int>& cpus);

// Applies the counts for `requested` to the process on the first call (with
// the CPUs the process may run on and how busy they are over a tenth of a
// second at that moment; the machine's load average, shared out over its
// CPUs, where /proc/stat cannot be read) and returns them;
// every later call returns the same counts, whatever it asks.
InferenceThreads configure_inference_threads(int requested = 0);

// Sets libtorch's and OpenBLAS's thread counts now, for benchmarks that
// compare counts; the process's own choice goes through
// configure_inference_threads.
void apply_inference_threads(const InferenceThreads& threads);

}  // namespace tessary::models
