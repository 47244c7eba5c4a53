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

namespace tessary::models {

struct InferenceThreads {
  int intra_op = 1;  // libtorch's intra-op team
  int blas = 1;      // OpenBLAS's own threads per product
  bool operator==(const InferenceThreads&) const = default;
};

// The counts for `requested` intra-op threads; 0 (or less) takes
// `default_threads`, libtorch's own default (one per physical core), but no
// more than the cores that other work leaves idle (`cores` less the
// one-minute load average, rounded up; at least one): a team thread that
// waits for a core holds every other one up at the next barrier, so a pass
// on a busy machine runs slower on more threads than on one.
InferenceThreads inference_threads_for(int requested, int default_threads, int cores = 0,
                                       double load_average = 0) noexcept;

// Applies the counts for `requested` to the process on the first call (with
// the machine's cores and load average at that moment) and returns them;
// every later call returns the same counts, whatever it asks.
InferenceThreads configure_inference_threads(int requested = 0);

// Sets libtorch's and OpenBLAS's thread counts now, for benchmarks that
// compare counts; the process's own choice goes through
// configure_inference_threads.
void apply_inference_threads(const InferenceThreads& threads);

}  // namespace tessary::models
