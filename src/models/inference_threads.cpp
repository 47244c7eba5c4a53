#include "models/inference_threads.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "models/internal/network_module.hpp"

namespace tessary::models {

namespace {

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

void apply_inference_threads(const InferenceThreads& threads) { network_module().apply_threads(threads, false); }

InferenceThreads configure_inference_threads(int requested) {
  // Opened first: without the module nothing is chosen, and the call throws.
  const LocalNetworkModule& module = network_module();
  std::call_once(chosen_once, [&] {
    double load[1] = {0};
    const int cores = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    chosen = inference_threads_for(requested, module.default_intra_op_threads(), cores,
                                   ::getloadavg(load, 1) == 1 ? load[0] : 0.0);
    module.apply_threads(chosen, true);
  });
  return chosen;
}

}  // namespace tessary::models
