/*
 * Decodes four feature maps, x4 to x1 from coarse to fine, into a one-channel map at the image's
 * size. At each stage the feature is joined with tiles cut from the image, run through a decoder
 * block and, except at the last stage, weighted by a gate. The result is enlarged to the next
 * finer feature, whose lateral projection is added to it. The constructor fixes the channel counts
 * that these concatenations in forward must produce, so the two have to change together.
 */
#include "models/internal/birefnet_decoder.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"

namespace tessary::models::birefnet {

namespace {

// Channels of the gates' inner map.
constexpr std::int64_t GATE_CHANNELS = 16;

std::shared_ptr<Conv2dLayer> pointwise(std::int64_t in, std::int64_t out) {
  return std::make_shared<Conv2dLayer>(ConvShape{.in = in, .out = out});
}

}  // namespace

// Moves spatial detail into channels: the reference supplies only a grid size, and its channels
// are not read. For a 1024 x 1024 image and a 32 x 32 reference the grid is 32 x 32, each tile is
// 32 x 32, and three colours become 3 * 32 * 32 = 3072 channels.
at::Tensor image2patches(const at::Tensor& image, const at::Tensor& reference) {
  const std::int64_t batch = image.size(0);
  const std::int64_t colours = image.size(1);
  const std::int64_t height = image.size(2);
  const std::int64_t width = image.size(3);
  const std::int64_t rows = height / reference.size(-2);
  const std::int64_t columns = width / reference.size(-1);
  // The tests for zero come first because the remainders divide by these counts. A height of 1000
  // against a reference of 32 gives 31 rows, and 1000 % 31 leaves 8, so it is refused.
  if (rows < 1 || columns < 1 || height % rows != 0 || width % columns != 0) {
    throw ValueError(fmt::format("An image of {} x {} cannot be cut into tiles for a map of {} x {}.", width, height,
                                 reference.size(-1), reference.size(-2)));
  }
  const std::int64_t tile_height = height / rows;
  const std::int64_t tile_width = width / columns;
  // The permutation puts both grid axes next to the colours before they merge, giving channel
  // (colour * rows + row) * columns + column. Another order would keep the shape but hand the
  // learned convolutions different channels.
  return image.reshape({batch, colours, rows, tile_height, columns, tile_width})
      .permute({0, 1, 2, 4, 3, 5})
      .reshape({batch, colours * rows * columns, tile_height, tile_width});
}

// The attention layer yields one channel, which the sigmoid maps to between 0 and 1 and which
// broadcasts over the channels of p. The gate therefore scales whole positions and leaves the
// shape of p unchanged.
at::Tensor Decoder::Gate::apply(const at::Tensor& p) const {
  return p * at::sigmoid(attention->forward(at::relu(bn->forward(conv->forward(p)))));
}

// The counts run from the coarsest map, c0 for x4, to the finest, c3 for x1. With c0 = 1536,
// ipt_blk5 emits 192 channels and decoder_block4 takes 1536 + 192 = 1728.
Decoder::Decoder(const std::array<std::int64_t, 4>& channels) {
  const auto [c0, c1, c2, c3] = channels;
  // Tile stacks of the three colour channels at grids 32, 16, 8, 4 and 1.
  const std::array<std::int64_t, 5> stack_channels{3 * 32 * 32, 3 * 16 * 16, 3 * 8 * 8, 3 * 4 * 4, 3};
  // Ordered from block 5 down to block 1, as the tile stacks are, hence the index 5 - n below.
  // Each entry must equal the second term of the input width of the layer that consumes it.
  const std::array<std::int64_t, 5> image_block_out{c0 / 8, c0 / 8, c1 / 8, c2 / 8, c3 / 8};
  for (int n = 5; n >= 1; --n) {
    ipt_blks_[n - 1] = register_module("ipt_blk" + std::to_string(n),
                                       std::make_shared<SimpleConvs>(stack_channels[5 - n], image_block_out[5 - n]));
  }
  decoder_blocks_[3] = register_module("decoder_block4", std::make_shared<BasicDecBlk>(c0 + c0 / 8, c1));
  decoder_blocks_[2] = register_module("decoder_block3", std::make_shared<BasicDecBlk>(c1 + c0 / 8, c2));
  decoder_blocks_[1] = register_module("decoder_block2", std::make_shared<BasicDecBlk>(c2 + c1 / 8, c3));
  decoder_blocks_[0] = register_module("decoder_block1", std::make_shared<BasicDecBlk>(c3 + c2 / 8, c3 / 2));
  conv_out1_ = register_module("conv_out1", std::make_shared<OrderedLayers>())->append(pointwise(c3 / 2 + c3 / 8, 1));

  // Stages 4, 3 and 2 work at c1, c2 and c3 channels.
  const std::array<std::int64_t, 3> stage_channels{c3, c2, c1};
  // Stage 1 has no lateral block or gate, so these arrays start at stage 2 and use index n - 2.
  for (int n = 4; n >= 2; --n) {
    const std::int64_t width = stage_channels[n - 2];
    lateral_blocks_[n - 2] =
        register_module("lateral_block" + std::to_string(n), std::make_shared<BasicLatBlk>(width, width));
  }
  for (int n = 4; n >= 2; --n)
    register_module("conv_ms_spvn_" + std::to_string(n), pointwise(stage_channels[n - 2], 1));
  for (int n = 4; n >= 2; --n) {
    auto convs = register_module("gdt_convs_" + std::to_string(n), std::make_shared<OrderedLayers>());
    // The gate keeps handles to the same layers that the registered container holds, so parameters
    // loaded by module name are the ones Gate::apply uses.
    gates_[n - 2].conv = convs->append(std::make_shared<Conv2dLayer>(
        ConvShape{.in = stage_channels[n - 2], .out = GATE_CHANNELS, .kernel = 3, .padding = 1}));
    gates_[n - 2].bn = convs->append(std::make_shared<BatchNormLayer>(GATE_CHANNELS));
  }
  for (int n = 4; n >= 2; --n) {
    register_module("gdt_convs_pred_" + std::to_string(n), std::make_shared<OrderedLayers>())
        ->append(pointwise(GATE_CHANNELS, 1));
  }
  for (int n = 4; n >= 2; --n) {
    gates_[n - 2].attention = register_module("gdt_convs_attn_" + std::to_string(n), std::make_shared<OrderedLayers>())
                                  ->append(pointwise(GATE_CHANNELS, 1));
  }
}

// The stack's channel count follows from the grid, so the block has to be the one built for this
// feature's scale. Resizing covers tiles that differ from the feature: a height of 96 against 33
// gives two rows of 48, brought to 33 before the concatenation.
at::Tensor Decoder::with_image(const at::Tensor& feature, const at::Tensor& image, const SimpleConvs& block) const {
  const at::Tensor stack = resize_like(image2patches(image, feature), feature);
  return at::cat({feature, block.forward(stack)}, 1);
}

std::vector<at::Tensor> Decoder::forward(const at::Tensor& image, const at::Tensor& x1, const at::Tensor& x2,
                                         const at::Tensor& x3, const at::Tensor& x4) const {
  // The coarsest stage starts from x4 alone, with nothing to add from above. Index 2 of the gates
  // and index 3 of the decoder blocks both belong to stage 4.
  const at::Tensor p4 = gates_[2].apply(decoder_blocks_[3]->forward(with_image(x4, image, *ipt_blks_[4])));

  at::Tensor q3 = resize_like(p4, x3) + lateral_blocks_[2]->forward(x3);
  const at::Tensor p3 = gates_[1].apply(decoder_blocks_[2]->forward(with_image(q3, image, *ipt_blks_[3])));

  at::Tensor q2 = resize_like(p3, x2) + lateral_blocks_[1]->forward(x2);
  const at::Tensor p2 = gates_[0].apply(decoder_blocks_[1]->forward(with_image(q2, image, *ipt_blks_[2])));

  at::Tensor q1 = resize_like(p2, x1) + lateral_blocks_[0]->forward(x1);
  const at::Tensor p1 = decoder_blocks_[0]->forward(with_image(q1, image, *ipt_blks_[1]));

  // At the image's own size the grid is 1 x 1, so the last image block sees the three colour
  // channels uncut. No sigmoid follows the final convolution here, so its values are not confined
  // to 0 to 1.
  const at::Tensor r = resize_like(p1, image);
  return {conv_out1_->forward(with_image(r, image, *ipt_blks_[0]))};
}

}  // namespace tessary::models::birefnet
