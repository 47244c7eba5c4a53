#include "models/internal/deformable_conv.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <ATen/Parallel.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/mm.h>

#include "core/error.hpp"

namespace tessary::models {

namespace {

// One bilinear sample: four cells of an input plane and their weights, the
// tap's mask already folded in. A corner outside the image has weight 0 and
// cell 0, so the sampling loop reads without branching.
struct Sample {
  std::int32_t cell[4];
  float weight[4];
};

// Floats of the column buffer per band: large enough that the matrix product
// of a band runs at full speed, small enough to stay near the caches.
constexpr std::int64_t kColumnBudget = std::int64_t{1} << 22;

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
  if (input.size(2) * input.size(3) > std::numeric_limits<std::int32_t>::max()) {
    throw RuntimeError("The deformable convolution's input plane is too large.");
  }
}

}  // namespace

at::Tensor modulated_deform_conv2d(const at::Tensor& input_in, const at::Tensor& offset_in, const at::Tensor& mask_in,
                                   const at::Tensor& weight, std::int64_t stride, std::int64_t padding) {
  check_shapes(input_in, offset_in, mask_in, weight, stride, padding);
  const at::Tensor input = input_in.contiguous();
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
  const std::int64_t rows = channels * taps;

  // Row c * k² + t of the column buffer meets weight[o][c][i][j] here.
  const at::Tensor weight_rows = weight.reshape({outputs, rows}).contiguous();
  at::Tensor output = at::empty({batch, outputs, out_height, out_width}, input.options());

  const std::int64_t band_height = std::clamp<std::int64_t>(kColumnBudget / (rows * out_width), 1, out_height);
  at::Tensor columns = at::empty({rows * band_height * out_width}, input.options());
  std::vector<Sample> samples(static_cast<std::size_t>(taps * band_height * out_width));
  float* const column_data = columns.data_ptr<float>();
  Sample* const sample_data = samples.data();

  const float limit_y = static_cast<float>(height);
  const float limit_x = static_cast<float>(width);
  const std::int64_t plane = height * width;

  for (std::int64_t b = 0; b < batch; ++b) {
    const float* const image = input.data_ptr<float>() + b * channels * plane;
    const float* const offsets = offset.data_ptr<float>() + b * 2 * taps * out_cells;
    const float* const masks = mask.data_ptr<float>() + b * taps * out_cells;
    const at::Tensor output_rows = output[b].view({outputs, out_cells});

    for (std::int64_t first_row = 0; first_row < out_height; first_row += band_height) {
      const std::int64_t band_rows = std::min(band_height, out_height - first_row);
      const std::int64_t cells = band_rows * out_width;
      const std::int64_t first_cell = first_row * out_width;

      // Where every tap of every output cell of the band samples.
      at::parallel_for(0, taps * cells, 2048, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t e = begin; e < end; ++e) {
          const std::int64_t t = e / cells;
          const std::int64_t cell = first_cell + e % cells;
          const std::int64_t oy = cell / out_width;
          const std::int64_t ox = cell % out_width;
          const float py = static_cast<float>(oy * stride - padding + t / k) + offsets[2 * t * out_cells + cell];
          const float px = static_cast<float>(ox * stride - padding + t % k) + offsets[(2 * t + 1) * out_cells + cell];
          const float m = masks[t * out_cells + cell];
          Sample s{{0, 0, 0, 0}, {0.0F, 0.0F, 0.0F, 0.0F}};
          // Written so that a NaN coordinate also reads 0.
          if (py > -1.0F && py < limit_y && px > -1.0F && px < limit_x) {
            const float fy = std::floor(py);
            const float fx = std::floor(px);
            const auto y0 = static_cast<std::int64_t>(fy);
            const auto x0 = static_cast<std::int64_t>(fx);
            const float ly = py - fy;
            const float lx = px - fx;
            const bool top = y0 >= 0;
            const bool bottom = y0 + 1 < height;
            const bool left = x0 >= 0;
            const bool right = x0 + 1 < width;
            if (top && left) {
              s.cell[0] = static_cast<std::int32_t>(y0 * width + x0);
              s.weight[0] = (1.0F - ly) * (1.0F - lx) * m;
            }
            if (top && right) {
              s.cell[1] = static_cast<std::int32_t>(y0 * width + x0 + 1);
              s.weight[1] = (1.0F - ly) * lx * m;
            }
            if (bottom && left) {
              s.cell[2] = static_cast<std::int32_t>((y0 + 1) * width + x0);
              s.weight[2] = ly * (1.0F - lx) * m;
            }
            if (bottom && right) {
              s.cell[3] = static_cast<std::int32_t>((y0 + 1) * width + x0 + 1);
              s.weight[3] = ly * lx * m;
            }
          }
          sample_data[e] = s;
        }
      });

      // The column buffer: row c * k² + t holds channel c sampled at tap t.
      at::parallel_for(0, rows, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
          const float* const source = image + (row / taps) * plane;
          const Sample* const tap = sample_data + (row % taps) * cells;
          float* const destination = column_data + row * cells;
          for (std::int64_t p = 0; p < cells; ++p) {
            const Sample& s = tap[p];
            destination[p] = s.weight[0] * source[s.cell[0]] + s.weight[1] * source[s.cell[1]] +
                             s.weight[2] * source[s.cell[2]] + s.weight[3] * source[s.cell[3]];
          }
        }
      });

      at::Tensor band_output = output_rows.narrow(1, first_cell, cells);
      at::mm_out(band_output, weight_rows, columns.narrow(0, 0, rows * cells).view({rows, cells}));
    }
  }
  return output;
}

}  // namespace tessary::models
