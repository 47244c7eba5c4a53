#include "models/inference_threads.hpp"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include "models/internal/inference_turn.hpp"

namespace tessary::models {

namespace {

// OpenBLAS's setter, when the BLAS libtorch runs on is OpenBLAS. Looked up in
// the loaded libraries: OpenBLAS comes in through libtorch, not as a library
// this program links itself, so a weak reference would stay unresolved.
using SetThreadCount = void (*)(int);
SetThreadCount openblas_setter() {
  static const auto setter = reinterpret_cast<SetThreadCount>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
  return setter;
}

std::once_flag chosen_once;
InferenceThreads chosen;

}  // namespace

InferenceThreads inference_threads_for(int requested, int default_threads, int cores, double load_average) noexcept {
  // One product on one thread: the bands of rows spread it over the team.
  if (requested > 0) return {.intra_op = requested, .blas = 1};
  int threads = std::max(1, default_threads);
  if (cores > 0 && std::isfinite(load_average) && load_average > 0) {
    const double idle = static_cast<double>(cores) - std::ceil(load_average);
    threads = std::clamp(static_cast<int>(idle), 1, threads);
  }
  return {.intra_op = threads, .blas = 1};
}

void apply_inference_threads(const InferenceThreads& threads) {
  at::set_num_threads(threads.intra_op);
  if (const SetThreadCount set = openblas_setter()) set(threads.blas);
}

InferenceThreads configure_inference_threads(int requested) {
  std::call_once(chosen_once, [&] {
    double load[1] = {0};
    const int cores = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    chosen = inference_threads_for(requested, at::get_num_threads(), cores,
                                   ::getloadavg(load, 1) == 1 ? load[0] : 0.0);
    try {
      // The networks fork no inter-op work; a pool of one is never started.
      at::set_num_interop_threads(1);
    } catch (const c10::Error&) {
      // Already set, or its pool already runs: it stays as it is.
    }
    apply_inference_threads(chosen);
  });
  return chosen;
}

std::unique_lock<std::mutex> take_inference_turn() {
  static std::mutex turn;
  return std::unique_lock<std::mutex>(turn);
}

}  // namespace tessary::models
