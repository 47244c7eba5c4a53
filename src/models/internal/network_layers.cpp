#include "models/internal/network_layers.hpp"

#include <ATen/Parallel.h>
#include <ATen/ThreadLocalState.h>
#include <ATen/ops/addmm.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/mm.h>

namespace tessary::models {

namespace {

// Fewer rows than this per band cost more in hand-over than they gain.
constexpr std::int64_t BAND_ROWS = 64;

}  // namespace

void parallel_for_as_caller(std::int64_t begin, std::int64_t end, std::int64_t grain,
                            const std::function<void(std::int64_t, std::int64_t)>& body) {
  const at::ThreadLocalState caller;
  at::parallel_for(begin, end, grain, [&](std::int64_t first, std::int64_t last) {
    const at::ThreadLocalStateGuard as_caller(caller);
    body(first, last);
  });
}

at::Tensor linear_in_bands(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  const std::int64_t width = x.dim() >= 1 ? x.size(-1) : 0;
  const std::int64_t rows = width > 0 ? x.numel() / width : 0;
  if (x.dim() < 2 || rows < 2 * BAND_ROWS || at::get_num_threads() <= 1 || at::in_parallel_region() ||
      x.scalar_type() != weight.scalar_type()) {
    return at::linear(x, weight, bias);
  }
  const at::Tensor flat = x.reshape({rows, width});
  const at::Tensor transposed = weight.t();
  at::Tensor out = at::empty({rows, weight.size(0)}, x.options());
  parallel_for_as_caller(0, rows, BAND_ROWS, [&](std::int64_t begin, std::int64_t end) {
    at::Tensor band = out.narrow(0, begin, end - begin);
    const at::Tensor input = flat.narrow(0, begin, end - begin);
    if (bias.defined()) {
      at::addmm_out(band, bias, input, transposed);
    } else {
      at::mm_out(band, input, transposed);
    }
  });
  std::vector<std::int64_t> sizes(x.sizes().begin(), x.sizes().end());
  sizes.back() = weight.size(0);
  return out.view(sizes);
}

}  // namespace tessary::models
