#include "models/internal/deformable_conv.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <ATen/ops/constant_pad_nd.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/mm.h>

#include "core/error.hpp"
#include "models/internal/network_layers.hpp"

namespace tessary::models {

namespace {

// Floats of the column buffer per band (64 MB): few bands, so that few
// parallel sections and matrix products wait for their slowest thread, and
// a bounded buffer however large the image.
constexpr std::int64_t COLUMN_BUDGET = std::int64_t{1} << 24;

// Fewer output cells than this per thread's product cost more in hand-over
// than they gain.
constexpr std::int64_t PRODUCT_CELLS = 64;

void check_shapes(const at::Tensor& input, const at::Tensor& offset, const at::Tensor& mask, const at::Tensor& weight,
                  std::int64_t stride, std::int64_t padding) {
  const auto cpu_float = [](const at::Tensor& t) {
    return t.defined() && t.device().is_cpu() && t.scalar_type() == at::kFloat;
  };
  if (!cpu_float(input) || !cpu_float(offset) || !cpu_float(mask) || !cpu_float(weight)) {
    throw RuntimeError("The deformable convolution takes 32-bit float tensors on the processor.");
  }
  if (input.dim() != 4 || offset.dim() != 4 || mask.dim() != 4 || weight.dim() != 4 || stride < 1 || padding < 0) {
    throw RuntimeError("The deformable convolution was given tensors of the wrong rank.");
  }
  const std::int64_t k = weight.size(2);
  const std::int64_t out_height = (input.size(2) + 2 * padding - k) / stride + 1;
  const std::int64_t out_width = (input.size(3) + 2 * padding - k) / stride + 1;
  const bool shapes_agree = weight.size(3) == k && k >= 1 && weight.size(1) == input.size(1) && out_height >= 1 &&
                            out_width >= 1 && offset.size(0) == input.size(0) && offset.size(1) == 2 * k * k &&
                            offset.size(2) == out_height && offset.size(3) == out_width &&
                            mask.size(0) == input.size(0) && mask.size(1) == k * k && mask.size(2) == out_height &&
                            mask.size(3) == out_width;
  if (!shapes_agree) throw RuntimeError("The deformable convolution was given tensors of mismatched shapes.");
}

// One band's sampling: what `fill_columns` reads and where it writes.
struct Band {
  const float* padded;   // the image, channels last, with a border of zeros: (H + 2, W + 2, C)
  const float* offsets;  // (2k², Ho, Wo) of this image
  const float* masks;    // (k², Ho, Wo) of this image
  float* columns;        // one row of k² * C samples per output cell of the band
  std::int64_t channels, height, width, k, stride, padding, out_width, out_cells, first_cell;
};

// Rows [begin, end) of the band's column buffer: for output cell p, columns
// t * C to t * C + C - 1 hold every channel sampled at tap t, scaled by the
// tap's mask. A point at or beyond -1 or the far edge on either axis reads 0
// (written so that a NaN coordinate does too); inside, the four neighbours
// are read from the bordered image, whose border supplies the zeros of
// neighbours outside the image. The channel loop is contiguous on both sides
// and is compiled for AVX2 as well, picked at run time.
__attribute__((target_clones("arch=haswell", "default"))) void fill_columns(const Band& band, std::int64_t begin,
                                                                            std::int64_t end) {
  const std::int64_t channels = band.channels;
  const std::int64_t taps = band.k * band.k;
  const std::int64_t row_stride = (band.width + 2) * channels;
  const float limit_y = static_cast<float>(band.height);
  const float limit_x = static_cast<float>(band.width);
  for (std::int64_t p = begin; p < end; ++p) {
    const std::int64_t cell = band.first_cell + p;
    const std::int64_t oy = cell / band.out_width;
    const std::int64_t ox = cell % band.out_width;
    float* const row = band.columns + p * taps * channels;
    for (std::int64_t t = 0; t < taps; ++t) {
      float* __restrict const destination = row + t * channels;
      const float py = static_cast<float>(oy * band.stride - band.padding + t / band.k) +
                       band.offsets[2 * t * band.out_cells + cell];
      const float px = static_cast<float>(ox * band.stride - band.padding + t % band.k) +
                       band.offsets[(2 * t + 1) * band.out_cells + cell];
      if (!(py > -1.0F && py < limit_y && px > -1.0F && px < limit_x)) {
        for (std::int64_t c = 0; c < channels; ++c) destination[c] = 0.0F;
        continue;
      }
      const float m = band.masks[t * band.out_cells + cell];
      const float fy = std::floor(py);
      const float fx = std::floor(px);
      const float ly = py - fy;
      const float lx = px - fx;
      const float w00 = (1.0F - ly) * (1.0F - lx) * m;
      const float w01 = (1.0F - ly) * lx * m;
      const float w10 = ly * (1.0F - lx) * m;
      const float w11 = ly * lx * m;
      // Cell (y, x) of the image is cell (y + 1, x + 1) of the bordered one.
      const float* __restrict const a = band.padded + (static_cast<std::int64_t>(fy) + 1) * row_stride +
                                        (static_cast<std::int64_t>(fx) + 1) * channels;
      const float* __restrict const b = a + channels;
      const float* __restrict const c_ = a + row_stride;
      const float* __restrict const d = c_ + channels;
      for (std::int64_t c = 0; c < channels; ++c) {
        destination[c] = w00 * a[c] + w01 * b[c] + w10 * c_[c] + w11 * d[c];
      }
    }
  }
}

}  // namespace

at::Tensor modulated_deform_conv2d(const at::Tensor& input, const at::Tensor& offset_in, const at::Tensor& mask_in,
                                   const at::Tensor& weight, std::int64_t stride, std::int64_t padding) {
  check_shapes(input, offset_in, mask_in, weight, stride, padding);
  const at::Tensor offset = offset_in.contiguous();
  const at::Tensor mask = mask_in.contiguous();

  const std::int64_t batch = input.size(0);
  const std::int64_t channels = input.size(1);
  const std::int64_t height = input.size(2);
  const std::int64_t width = input.size(3);
  const std::int64_t outputs = weight.size(0);
  const std::int64_t k = weight.size(2);
  const std::int64_t taps = k * k;
  const std::int64_t out_height = offset.size(2);
  const std::int64_t out_width = offset.size(3);
  const std::int64_t out_cells = out_height * out_width;
  const std::int64_t depth = taps * channels;

  // Channels last with a border of one zero cell on every side.
  const at::Tensor padded = at::constant_pad_nd(input.permute({0, 2, 3, 1}), {0, 0, 1, 1, 1, 1}).contiguous();
  // Column t * C + c of a sample row meets weight[o][c][i][j], t = i * k + j.
  const at::Tensor weight_rows = weight.permute({0, 2, 3, 1}).reshape({outputs, depth}).contiguous();
  at::Tensor output = at::empty({batch, outputs, out_height, out_width}, input.options());

  const std::int64_t band_height = std::clamp<std::int64_t>(COLUMN_BUDGET / (depth * out_width), 1, out_height);
  at::Tensor columns = at::empty({band_height * out_width * depth}, input.options());
  const std::int64_t padded_plane = (height + 2) * (width + 2) * channels;

  for (std::int64_t b = 0; b < batch; ++b) {
    const at::Tensor output_rows = output[b].view({outputs, out_cells});
    for (std::int64_t first_row = 0; first_row < out_height; first_row += band_height) {
      const std::int64_t cells = std::min(band_height, out_height - first_row) * out_width;
      const Band band{padded.data_ptr<float>() + b * padded_plane,
                      offset.data_ptr<float>() + b * 2 * taps * out_cells,
                      mask.data_ptr<float>() + b * taps * out_cells,
                      columns.data_ptr<float>(),
                      channels,
                      height,
                      width,
                      k,
                      stride,
                      padding,
                      out_width,
                      out_cells,
                      first_row * out_width};
      parallel_for_as_caller(0, cells, 16,
                             [&](std::int64_t begin, std::int64_t end) { fill_columns(band, begin, end); });
      // (cells, C k²) times (C k², O), written straight into the output
      // rows of the band, seen transposed. The BLAS runs a product on its
      // calling thread (inference_threads.hpp), so the cells are cut into
      // runs that libtorch's team multiplies side by side.
      const at::Tensor band_output = output_rows.narrow(1, first_row * out_width, cells).t();
      const at::Tensor band_columns = columns.narrow(0, 0, cells * depth).view({cells, depth});
      const at::Tensor weight_columns = weight_rows.t();
      parallel_for_as_caller(0, cells, PRODUCT_CELLS, [&](std::int64_t begin, std::int64_t end) {
        at::Tensor run = band_output.narrow(0, begin, end - begin);
        at::mm_out(run, band_columns.narrow(0, begin, end - begin), weight_columns);
      });
    }
  }
  return output;
}

}  // namespace tessary::models
