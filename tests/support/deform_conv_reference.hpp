// deform_conv_reference.hpp — the modulated deformable convolution composed
// of plain tensor operations, as the yardstick of the processor kernel.
//
// One corner-aligned bilinear `grid_sample` with zero padding per kernel tap
// reads the input at the tap's shifted points (a point at -1 or at the far
// edge reads 0, as every corner outside the image counts 0), the samples are
// scaled by the tap's mask, and a 1 x 1 convolution with the tap's slice of
// the weight adds them to the output. Slow (k² passes over the input) and
// obviously right. Needs both input sides above 1.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>

namespace tessary::test {

inline at::Tensor deform_conv2d_reference(const at::Tensor& input, const at::Tensor& offset, const at::Tensor& mask,
                                          const at::Tensor& weight, std::int64_t stride, std::int64_t padding) {
  const std::int64_t height = input.size(2);
  const std::int64_t width = input.size(3);
  const std::int64_t k = weight.size(2);
  const std::int64_t out_height = offset.size(2);
  const std::int64_t out_width = offset.size(3);
  const at::Tensor rows = (at::arange(out_height, input.options()) * stride - padding).view({1, out_height, 1});
  const at::Tensor columns = (at::arange(out_width, input.options()) * stride - padding).view({1, 1, out_width});
  at::Tensor output = at::zeros({input.size(0), weight.size(0), out_height, out_width}, input.options());
  for (std::int64_t i = 0; i < k; ++i) {
    for (std::int64_t j = 0; j < k; ++j) {
      const std::int64_t t = i * k + j;
      const at::Tensor py = rows + static_cast<double>(i) + offset.select(1, 2 * t);
      const at::Tensor px = columns + static_cast<double>(j) + offset.select(1, 2 * t + 1);
      // Corner-aligned normalisation: -1 is cell 0 and 1 the last cell.
      const at::Tensor grid = at::stack(
          {px * (2.0 / static_cast<double>(width - 1)) - 1.0, py * (2.0 / static_cast<double>(height - 1)) - 1.0}, -1);
      const at::Tensor sampled = at::grid_sampler(input, grid, /*bilinear*/ 0, /*zeros*/ 0, /*align_corners=*/true);
      const at::Tensor tap_weight = weight.slice(2, i, i + 1).slice(3, j, j + 1);
      output += at::conv2d(sampled * mask.slice(1, t, t + 1), tap_weight);
    }
  }
  return output;
}

}  // namespace tessary::test
