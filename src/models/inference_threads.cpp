#include "models/inference_threads.hpp"

#include <dlfcn.h>

#include <algorithm>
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

InferenceThreads inference_threads_for(int requested, int default_threads) noexcept {
  // One product on one thread: the bands of rows spread it over the team.
  return {.intra_op = requested > 0 ? requested : std::max(1, default_threads), .blas = 1};
}

void apply_inference_threads(const InferenceThreads& threads) {
  at::set_num_threads(threads.intra_op);
  if (const SetThreadCount set = openblas_setter()) set(threads.blas);
}

InferenceThreads configure_inference_threads(int requested) {
  std::call_once(chosen_once, [&] {
    chosen = inference_threads_for(requested, at::get_num_threads());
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
