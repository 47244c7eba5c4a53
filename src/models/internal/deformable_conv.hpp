// deformable_conv.hpp — the modulated deformable convolution (Deformable
// ConvNets version 2) on the processor.
//
// For output cell (oy, ox) and kernel tap t = i * k + j the input is sampled
// at py = oy * stride - padding + i + offset[2t][oy][ox] and
// px = ox * stride - padding + j + offset[2t + 1][oy][ox] (the even channel
// of a tap moves it down, the odd one right), bilinearly, with every cell
// outside the image counting 0, so a point at or beyond -1 or the far edge
// reads 0. Each sample is scaled by mask[t][oy][ox], and the output is
// sum over channels c and taps t of weight[o][c][i][j] * mask * sample.
// Dilation is 1, there is one offset group and no bias.
//
// The kernel works a band of output rows at a time: in parallel, it writes
// for every output cell of the band its masked samples of every tap and
// channel into a column buffer (one row per cell, the input read channels
// last, so the channel loop is contiguous), then multiplies the band by the
// weight with one matrix product written straight into the output. The band
// is sized so the buffer stays near 64 MB. Pure function of its arguments;
// any thread may call it.
#pragma once

#include <cstdint>

#include <ATen/core/Tensor.h>

namespace tessary::models {

// input (B, C, H, W), offset (B, 2k², Ho, Wo), mask (B, k², Ho, Wo) and
// weight (O, C, k, k), all 32-bit floats on the processor; returns
// (B, O, Ho, Wo) with Ho = (H + 2 * padding - k) / stride + 1, likewise Wo.
at::Tensor modulated_deform_conv2d(const at::Tensor& input, const at::Tensor& offset, const at::Tensor& mask,
                                   const at::Tensor& weight, std::int64_t stride, std::int64_t padding);

}  // namespace tessary::models
