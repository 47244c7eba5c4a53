#include "models/internal/birefnet.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "models/internal/birefnet_blocks.hpp"
#include "models/internal/birefnet_decoder.hpp"
#include "models/internal/deformable_conv.hpp"
#include "models/internal/swin_transformer.hpp"
#include "support/deform_conv_reference.hpp"
#include "support/test_support.hpp"

namespace tessary::models::birefnet {
namespace {

using NamedTensors = std::map<std::string, at::Tensor>;

// One intra-op thread: the tests run beside other test programs, where
// threads that wait for each other at every operation cost more than they
// give (OpenBLAS's own pool is held to the calling thread by the test
// entries' environment). Set on libtorch directly, not through the local
// networks' module, so a copy of this program without the module still
// starts. The banded deformable case below runs with four on purpose.
class OneIntraOpThread : public ::testing::Environment {
 public:
  void SetUp() override { at::set_num_threads(1); }
};
[[maybe_unused]] const auto* const one_thread = ::testing::AddGlobalTestEnvironment(new OneIntraOpThread);

// Every parameter and buffer by its path, as a weights file names them.
NamedTensors tensors_of(const torch::nn::Module& module) {
  NamedTensors out;
  for (const auto& item : module.named_parameters()) out.emplace(item.key(), item.value());
  for (const auto& item : module.named_buffers()) out.emplace(item.key(), item.value());
  return out;
}

std::size_t count_under(const NamedTensors& tensors, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& [name, tensor] : tensors) n += name.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

std::set<std::string> names_under(const NamedTensors& tensors, const std::string& prefix) {
  std::set<std::string> out;
  for (const auto& [name, tensor] : tensors) {
    if (name.rfind(prefix, 0) == 0) out.insert(name);
  }
  return out;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Weights a trained network could have: matrices and kernels scaled by their
// fan-in, small biases, normalisations near identity, positive variances.
// The relative position index stays as built.
void randomise(torch::nn::Module& module, std::uint64_t seed) {
  at::manual_seed(seed);
  for (auto& [name, tensor] : tensors_of(module)) {
    if (tensor.scalar_type() != at::kFloat) continue;
    if (ends_with(name, "running_var")) {
      tensor.uniform_(0.5, 1.5);
    } else if (ends_with(name, "relative_position_bias_table") || ends_with(name, "running_mean")) {
      tensor.normal_(0.0, 0.1);
    } else if (tensor.dim() >= 2) {
      tensor.normal_(0.0, 1.0 / std::sqrt(static_cast<double>(tensor[0].numel())));
    } else if (ends_with(name, "weight")) {  // the scale of a normalisation
      tensor.normal_(1.0, 0.1);
    } else {
      tensor.normal_(0.0, 0.1);
    }
  }
}

void expect_close(const at::Tensor& actual, const at::Tensor& expected, double tolerance) {
  ASSERT_EQ(actual.sizes(), expected.sizes());
  const double worst = (actual - expected).abs().max().item<double>();
  EXPECT_LE(worst, tolerance) << "largest difference " << worst;
}

// ---------------------------------------------------------------------------
// Names and shapes

TEST(BiRefNetNames, CountsAndSampleNamesOfBothArchitectures) {
  const auto fast = tensors_of(BiRefNet(BiRefNetConfig{}, Architecture::fast));
  const auto high = tensors_of(BiRefNet(BiRefNetConfig{}));  // high unless told otherwise
  EXPECT_EQ(fast.size(), 586u);
  EXPECT_EQ(count_under(fast, "bb."), 189u);
  EXPECT_EQ(count_under(fast, "squeeze_module.0."), 66u);
  EXPECT_EQ(count_under(fast, "decoder."), 331u);
  EXPECT_EQ(high.size(), 754u);
  EXPECT_EQ(count_under(high, "bb."), 357u);
  EXPECT_EQ(count_under(high, "squeeze_module.0."), 66u);
  EXPECT_EQ(count_under(high, "decoder."), 331u);
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(count_under(fast, "decoder.decoder_block" + std::to_string(n) + "."), 66u) << n;
  }
  // Below the squeeze block and the decoder the names agree; only shapes differ.
  EXPECT_EQ(names_under(fast, "squeeze_module."), names_under(high, "squeeze_module."));
  EXPECT_EQ(names_under(fast, "decoder."), names_under(high, "decoder."));

  const struct {
    const char* name;
    std::vector<std::int64_t> fast_shape;
    std::vector<std::int64_t> high_shape;
  } samples[] = {
      {"bb.patch_embed.proj.weight", {96, 3, 4, 4}, {192, 3, 4, 4}},
      {"bb.layers.0.blocks.1.attn.relative_position_bias_table", {169, 3}, {529, 6}},
      {"bb.layers.0.blocks.1.attn.relative_position_index", {49, 49}, {144, 144}},
      {"bb.layers.2.blocks.5.mlp.fc2.weight", {384, 1536}, {768, 3072}},
      {"bb.layers.2.downsample.reduction.weight", {768, 1536}, {1536, 3072}},
      {"bb.layers.1.downsample.norm.bias", {768}, {1536}},
      {"bb.norm3.weight", {768}, {1536}},
      {"squeeze_module.0.conv_in.weight", {64, 2880, 3, 3}, {64, 5760, 3, 3}},
      {"squeeze_module.0.conv_out.weight", {1536, 64, 3, 3}, {3072, 64, 3, 3}},
      {"squeeze_module.0.dec_att.aspp_deforms.2.atrous_conv.offset_conv.weight", {98, 64, 7, 7}, {98, 64, 7, 7}},
      {"squeeze_module.0.dec_att.aspp_deforms.2.atrous_conv.modulator_conv.bias", {49}, {49}},
      {"squeeze_module.0.dec_att.aspp1.atrous_conv.regular_conv.weight", {256, 64, 1, 1}, {256, 64, 1, 1}},
      {"squeeze_module.0.dec_att.global_avg_pool.1.weight", {256, 64, 1, 1}, {256, 64, 1, 1}},
      {"squeeze_module.0.dec_att.global_avg_pool.2.num_batches_tracked", {}, {}},
      {"squeeze_module.0.dec_att.conv1.weight", {64, 1280, 1, 1}, {64, 1280, 1, 1}},
      {"decoder.ipt_blk5.conv1.weight", {64, 3072, 3, 3}, {64, 3072, 3, 3}},
      {"decoder.ipt_blk1.conv_out.weight", {24, 64, 3, 3}, {48, 64, 3, 3}},
      {"decoder.decoder_block4.conv_in.weight", {64, 1728, 3, 3}, {64, 3456, 3, 3}},
      {"decoder.decoder_block1.conv_out.bias", {96}, {192}},
      {"decoder.decoder_block4.dec_att.conv1.weight", {64, 1280, 1, 1}, {64, 1280, 1, 1}},
      {"decoder.conv_out1.0.weight", {1, 120, 1, 1}, {1, 240, 1, 1}},
      {"decoder.lateral_block4.conv.bias", {768}, {1536}},
      {"decoder.conv_ms_spvn_4.weight", {1, 768, 1, 1}, {1, 1536, 1, 1}},
      {"decoder.gdt_convs_4.0.weight", {16, 768, 3, 3}, {16, 1536, 3, 3}},
      {"decoder.gdt_convs_4.1.running_var", {16}, {16}},
      {"decoder.gdt_convs_pred_3.0.weight", {1, 16, 1, 1}, {1, 16, 1, 1}},
      {"decoder.gdt_convs_attn_2.0.bias", {1}, {1}},
  };
  for (const auto& sample : samples) {
    ASSERT_TRUE(fast.count(sample.name)) << sample.name;
    ASSERT_TRUE(high.count(sample.name)) << sample.name;
    EXPECT_EQ(fast.at(sample.name).sizes().vec(), sample.fast_shape) << sample.name;
    EXPECT_EQ(high.at(sample.name).sizes().vec(), sample.high_shape) << sample.name;
  }

  // 64-bit integers: the position index and the batch counters; floats otherwise.
  for (const auto& [name, tensor] : fast) {
    const bool integer = ends_with(name, "relative_position_index") || ends_with(name, "num_batches_tracked");
    EXPECT_EQ(tensor.scalar_type(), integer ? at::kLong : at::kFloat) << name;
  }
  // A block without bias has no bias tensor.
  EXPECT_FALSE(fast.count("bb.layers.0.downsample.reduction.bias"));
  EXPECT_FALSE(fast.count("decoder.decoder_block1.dec_att.aspp1.atrous_conv.regular_conv.bias"));
}

TEST(BiRefNetNames, TheVariantPicksTheArchitecture) {
  const struct {
    const char* variant;
    Architecture architecture;
  } cases[] = {
      {"fast", Architecture::fast},  {" FAST ", Architecture::fast}, {"\tFast\n", Architecture::fast},
      {"ultra", Architecture::high}, {"HIGH", Architecture::high},   {"", Architecture::high},
      {"fast!", Architecture::high}, {"fa st", Architecture::high},
  };
  for (const auto& c : cases) EXPECT_EQ(architecture_from_variant(c.variant), c.architecture) << c.variant;
  const auto network = build_birefnet(" Fast", BiRefNetConfig{});
  EXPECT_EQ(network->config().bb, "swin_v1_t");
  EXPECT_EQ(tensors_of(*network).size(), 586u);
  EXPECT_FALSE(network->is_training());
}

TEST(BiRefNetNames, RefusalsComeInOrder) {
  const auto fast = [] { return Config(Architecture::fast); };
  const auto with = [&](const std::function<void(Config&)>& change) {
    Config config = fast();
    change(config);
    return config;
  };
  const struct {
    BiRefNetConfig record;
    Config config;
    const char* message;
  } cases[] = {
      {{.bb_pretrained = true},
       with([](Config& c) {
         c.bb = "resnet50";
         c.refine = "RefUNet";
       }),
       "Kiv BiRefNet does not load separate executable backbone weights"},
      {{},
       with([](Config& c) {
         c.bb = "swin_v1_b";
         c.squeeze_block = "ResBlk_x4";
       }),
       "Unsupported Kiv BiRefNet backbone: swin_v1_b"},
      {{},
       with([](Config& c) {
         c.squeeze_block = "ResBlk_x4";
         c.dec_blk = "ResBlk";
       }),
       "Unsupported Kiv BiRefNet squeeze block"},
      {{},
       with([](Config& c) {
         c.dec_blk = "ResBlk";
         c.refine = "RefUNet";
       }),
       "Unsupported Kiv BiRefNet decoder configuration"},
      {{}, with([](Config& c) { c.lat_blk = "ResBlk"; }), "Unsupported Kiv BiRefNet decoder configuration"},
      {{}, with([](Config& c) { c.refine = "Refiner"; }), "Kiv BiRefNet does not enable executable refiners"},
      {{.bb_pretrained = true}, fast(), "Kiv BiRefNet does not load separate executable backbone weights"},
      {{.bb_pretrained = true}, Config(), "Kiv BiRefNet does not load separate executable backbone weights"},
  };
  for (const auto& c : cases) {
    test::expect_error<RuntimeError>([&] { BiRefNet network(c.record, c.config); }, c.message);
  }
  test::expect_error<RuntimeError>([] { build_birefnet("fast", BiRefNetConfig{.bb_pretrained = true}); },
                                   "Kiv BiRefNet does not load separate executable backbone weights");
  test::expect_error<RuntimeError>([] { build_backbone("swin_v2_t", false); },
                                   "Unsupported Kiv BiRefNet backbone: swin_v2_t");
  test::expect_error<RuntimeError>([] { build_backbone("swin_v1_t", true); },
                                   "Kiv BiRefNet does not load separate executable backbone weights");
  EXPECT_EQ(tensors_of(*build_backbone("swin_v1_t", false)).size(), 189u);
}

// ---------------------------------------------------------------------------
// Swin backbone

TEST(SwinBackbone, RelativePositionIndex) {
  const at::Tensor index = relative_position_index(7);
  ASSERT_EQ(index.sizes().vec(), (std::vector<std::int64_t>{49, 49}));
  const auto at_ = [&](int a, int b) { return index[a][b].item<std::int64_t>(); };
  EXPECT_EQ(at_(0, 0), 6 * 13 + 6);  // same cell: the centre of the table
  EXPECT_EQ(at_(0, 48), 0);          // key 6 rows below and 6 columns right
  EXPECT_EQ(at_(48, 0), 168);        // the opposite corner
  EXPECT_EQ(at_(8, 1), 7 * 13 + 6);  // one row below, same column: (1, 1) against (0, 1)
  EXPECT_EQ(at_(1, 8), 5 * 13 + 6);
  EXPECT_EQ(at_(2, 0), 6 * 13 + 8);  // two columns right
  EXPECT_EQ(index.min().item<std::int64_t>(), 0);
  EXPECT_EQ(index.max().item<std::int64_t>(), 168);
  EXPECT_EQ(relative_position_index(12).max().item<std::int64_t>(), 23 * 23 - 1);
  // The buffer of every block holds the same table.
  const WindowAttention attention(96, 7, 3);
  EXPECT_TRUE(attention.relative_position_index.equal(index));
}

TEST(SwinBackbone, MaskBandsOfPaddedGrids) {
  // 16 x 16 with w = 12: padded to 24, 2 x 2 windows, bands 0-11, 12-17, 18-23.
  const at::Tensor mask = shifted_window_mask(16, 16, 12, at::kFloat);
  ASSERT_EQ(mask.sizes().vec(), (std::vector<std::int64_t>{4, 144, 144}));
  const auto value = [&](int window, int ay, int ax, int by, int bx) {
    return mask[window][ay * 12 + ax][by * 12 + bx].item<float>();
  };
  EXPECT_TRUE(mask[0].eq(0).all().item<bool>());  // one region only
  // Window 3 (rows and columns 12-23): cells 0-5 and 6-11 of each side apart.
  EXPECT_EQ(value(3, 0, 0, 5, 5), 0.0F);
  EXPECT_EQ(value(3, 0, 0, 0, 6), -100.0F);
  EXPECT_EQ(value(3, 0, 0, 6, 0), -100.0F);
  EXPECT_EQ(value(3, 6, 6, 11, 11), 0.0F);
  EXPECT_EQ(value(3, 6, 0, 6, 11), -100.0F);
  // Window 1 (rows 0-11, columns 12-23): split by column only.
  EXPECT_EQ(value(1, 0, 0, 11, 5), 0.0F);
  EXPECT_EQ(value(1, 0, 0, 0, 6), -100.0F);
  // Only 0 and -100, symmetric.
  EXPECT_TRUE((mask.eq(0) | mask.eq(-100)).all().item<bool>());
  EXPECT_TRUE(mask.equal(mask.transpose(1, 2)));

  // A grid smaller than one window: one window, its first band empty.
  const at::Tensor small = shifted_window_mask(8, 8, 12, at::kFloat);
  ASSERT_EQ(small.sizes().vec(), (std::vector<std::int64_t>{1, 144, 144}));
  EXPECT_EQ(small[0][0][5 * 12 + 5].item<float>(), 0.0F);
  EXPECT_EQ(small[0][0][6].item<float>(), -100.0F);
  EXPECT_EQ(small[0][0][6 * 12].item<float>(), -100.0F);
  EXPECT_EQ(small[0][11 * 12 + 11][6 * 12 + 6].item<float>(), 0.0F);

  // w = 7 on a 256 grid: padded to 259, 37 windows a side.
  EXPECT_EQ(shifted_window_mask(256, 256, 7, at::kFloat).size(0), 37 * 37);
}

TEST(SwinBackbone, WindowsAreNumberedImageByImageRowMajor) {
  const at::Tensor x = at::arange(2 * 14 * 21, at::kFloat).view({2, 14, 21, 1});
  const at::Tensor windows = window_partition(x, 7);
  ASSERT_EQ(windows.sizes().vec(), (std::vector<std::int64_t>{12, 7, 7, 1}));
  EXPECT_TRUE(windows[1].equal(x[0].slice(0, 0, 7).slice(1, 7, 14)));  // second window of the first row
  EXPECT_TRUE(windows[3].equal(x[0].slice(0, 7, 14).slice(1, 0, 7)));  // first window of the second row
  EXPECT_TRUE(windows[6].equal(x[1].slice(0, 0, 7).slice(1, 0, 7)));   // the second image starts at 6
  EXPECT_TRUE(window_reverse(windows, 7, 14, 21).equal(x));
}

TEST(SwinBackbone, MergingOrderAndOddSides) {
  // Channel 0 of cell (r, c) is 10 r + c + 1; a 3 x 3 grid gains a zero row and column.
  at::Tensor tokens = at::empty({1, 9, 1});
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) tokens[0][r * 3 + c][0] = 10 * r + c + 1;
  }
  const at::Tensor merged = PatchMerging::gather_quads(tokens, 3, 3);
  ASSERT_EQ(merged.sizes().vec(), (std::vector<std::int64_t>{1, 4, 4}));
  const auto cell = [&](int index) {
    std::vector<float> values;
    for (int k = 0; k < 4; ++k) values.push_back(merged[0][index][k].item<float>());
    return values;
  };
  // [x0, x1 = odd rows, x2 = odd columns, x3].
  EXPECT_EQ(cell(0), (std::vector<float>{1, 11, 2, 12}));
  EXPECT_EQ(cell(1), (std::vector<float>{3, 13, 0, 0}));
  EXPECT_EQ(cell(2), (std::vector<float>{21, 0, 22, 0}));
  EXPECT_EQ(cell(3), (std::vector<float>{23, 0, 0, 0}));

  const PatchMerging merging(8);
  EXPECT_EQ(merging.forward(at::ones({2, 33 * 33, 8}), 33, 33).sizes().vec(),
            (std::vector<std::int64_t>{2, 17 * 17, 16}));
}

TEST(SwinBackbone, StageGridsOfAHundredSquareImage) {
  auto backbone = swin_v1_t();
  randomise(*backbone, 7);
  c10::InferenceMode inference;
  const auto features = backbone->forward(at::randn({1, 3, 100, 100}));
  ASSERT_EQ(features.size(), 4u);
  const std::int64_t sides[] = {25, 13, 7, 4};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(features[i].sizes().vec(), (std::vector<std::int64_t>{1, 96 << i, sides[i], sides[i]})) << i;
    EXPECT_TRUE(features[i].isfinite().all().item<bool>()) << i;
  }
}

TEST(SwinBackbone, ShiftedAttentionKeepsRegionsApart) {
  // One shifted block on a grid of exactly one window (7 x 7, shift 3). The
  // cyclic shift moves rows and columns 0-2 behind 3-6, so the window holds
  // four regions: rows 0-2 or 3-6 by columns 0-2 or 3-6. Changing the tokens
  // of rows and columns 0-2 must leave every other cell's output as it was.
  SwinTransformerBlock block(32, 1, 7, 3);
  randomise(block, 11);
  c10::InferenceMode inference;
  const at::Tensor mask = shifted_window_mask(7, 7, 7, at::kFloat);
  const at::Tensor tokens = at::randn({1, 49, 32});
  at::Tensor changed = tokens.clone();
  // A random change per cell: a constant one would vanish in the normalisation.
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) changed[0][r * 7 + c] += at::randn({32}) * 3.0;
  }
  const at::Tensor before = block.forward(tokens, 7, 7, mask);
  const at::Tensor after = block.forward(changed, 7, 7, mask);
  for (int r = 0; r < 7; ++r) {
    for (int c = 0; c < 7; ++c) {
      const double difference = (before[0][r * 7 + c] - after[0][r * 7 + c]).abs().max().item<double>();
      if (r < 3 && c < 3) {
        EXPECT_GT(difference, 1e-3) << r << "," << c;
      } else {
        EXPECT_LT(difference, 1e-4) << r << "," << c;
      }
    }
  }
  // Unshifted, the same window mixes everything.
  SwinTransformerBlock regular(32, 1, 7, 0);
  randomise(regular, 11);
  const double spread =
      (regular.forward(tokens, 7, 7, mask) - regular.forward(changed, 7, 7, mask))[0][48].abs().max().item<double>();
  EXPECT_GT(spread, 1e-4);
}

TEST(SwinBackbone, ManyWindowsAreAttendedInGroups) {
  // 1,800 masked windows of 49 cells are more than one group of scores
  // (4 M floats, 1,746 windows at one head): the groups must read the mask
  // rows of their own windows and give what each window gives alone.
  WindowAttention attention(32, 7, 1);
  randomise(attention, 19);
  c10::InferenceMode inference;
  const at::Tensor windows = at::randn({1800, 49, 32});
  const at::Tensor mask = at::where(at::rand({1800, 49, 49}) < 0.5, at::zeros({}), at::full({}, -100.0));
  // On four threads the groups are smaller and run side by side.
  for (const int threads : {1, 4}) {
    at::set_num_threads(threads);
    const at::Tensor all = attention.forward(windows, mask);
    at::set_num_threads(1);
    for (const std::int64_t first : {0, 430, 1740, 1750}) {
      expect_close(all.narrow(0, first, 10),
                   attention.forward(windows.narrow(0, first, 10), mask.narrow(0, first, 10)), 1e-5);
    }
  }
}

// ---------------------------------------------------------------------------
// Deformable convolution

struct DeformCase {
  std::int64_t batch, channels, height, width, outputs, kernel, stride;
};

TEST(DeformableConvolution, MatchesTheGridSampleComposition) {
  const DeformCase cases[] = {
      {2, 6, 17, 23, 5, 1, 1},
      {2, 6, 17, 23, 5, 3, 1},
      {1, 6, 17, 23, 5, 7, 1},
      {1, 4, 9, 12, 3, 3, 2},
      {1, 3, 2, 2, 2, 3, 1},
      // 64 channels at k 7, 256 wide: the column buffer holds 20 rows, so
      // the output is made in four bands, the last one short.
      {1, 64, 64, 256, 8, 7, 1},
  };
  at::manual_seed(3);
  for (const auto& c : cases) {
    const std::int64_t padding = c.kernel / 2;
    const std::int64_t out_height = (c.height + 2 * padding - c.kernel) / c.stride + 1;
    const std::int64_t out_width = (c.width + 2 * padding - c.kernel) / c.stride + 1;
    const std::int64_t taps = c.kernel * c.kernel;
    const at::Tensor input = at::randn({c.batch, c.channels, c.height, c.width});
    // Offsets wide enough to leave the image on every side.
    const at::Tensor offset = at::randn({c.batch, 2 * taps, out_height, out_width}) * 3.0;
    const at::Tensor mask = at::rand({c.batch, taps, out_height, out_width}) * 2.0;
    // Scaled by the fan-in, as trained weights are, so outputs stay near 1.
    const at::Tensor weight = at::randn({c.outputs, c.channels, c.kernel, c.kernel}) / std::sqrt(taps * c.channels);
    // The bands are filled in parallel where there is enough work.
    at::set_num_threads(c.channels == 64 ? 4 : 1);
    const at::Tensor ours = modulated_deform_conv2d(input, offset, mask, weight, c.stride, padding);
    at::set_num_threads(1);
    expect_close(ours, test::deform_conv2d_reference(input, offset, mask, weight, c.stride, padding), 1e-4);
  }
}

TEST(DeformableConvolution, ZeroOffsetsAndUnitMaskAreAPlainConvolution) {
  at::manual_seed(5);
  for (const std::int64_t k : {1, 3, 7}) {
    const at::Tensor input = at::randn({2, 5, 13, 11});
    const at::Tensor weight = at::randn({4, 5, k, k});
    const at::Tensor ours = modulated_deform_conv2d(input, at::zeros({2, 2 * k * k, 13, 11}),
                                                    at::ones({2, k * k, 13, 11}), weight, 1, k / 2);
    expect_close(ours, at::conv2d(input, weight, {}, 1, k / 2), 1e-4);
  }
  // The module: all-zero offset and modulator tensors give 2 * sigmoid(0) = 1.
  DeformableConv2d module(6, 8, 7, 1, 3);
  randomise(module, 9);
  for (auto& [name, tensor] : tensors_of(module)) {
    if (name.rfind("regular_conv", 0) != 0) tensor.zero_();
  }
  const at::Tensor input = at::randn({1, 6, 20, 16});
  expect_close(module.forward(input), at::conv2d(input, module.weight(), {}, 1, 3), 1e-4);
}

TEST(DeformableConvolution, SamplingPointsAtAndBeyondTheEdges) {
  // One channel, a 1 x 1 kernel of weight 1, mask 1: the output is the input
  // read at the shifted points.
  const at::Tensor input = at::arange(1, 13, at::kFloat).view({1, 1, 3, 4});
  const at::Tensor weight = at::ones({1, 1, 1, 1});
  const at::Tensor unit = at::ones({1, 1, 3, 4});
  const auto shifted = [&](double dy, double dx) {
    at::Tensor offset = at::empty({1, 2, 3, 4});
    offset[0][0].fill_(dy);
    offset[0][1].fill_(dx);
    return modulated_deform_conv2d(input, offset, unit, weight, 1, 0)[0][0];
  };
  const at::Tensor image = input[0][0];
  // Half a cell above: the top row gives half its values.
  EXPECT_TRUE(shifted(-0.5, 0)[0].allclose(image[0] * 0.5));
  EXPECT_TRUE(shifted(-0.5, 0)[1].allclose((image[0] + image[1]) * 0.5));
  // +1 down reads the row below, and 0 below the last row; +1 right likewise.
  EXPECT_TRUE(shifted(1, 0).slice(0, 0, 2).allclose(image.slice(0, 1, 3)));
  EXPECT_TRUE(shifted(1, 0)[2].eq(0).all().item<bool>());
  EXPECT_TRUE(shifted(0, 1).slice(1, 0, 3).allclose(image.slice(1, 1, 4)));
  EXPECT_TRUE(shifted(0, 1).select(1, 3).eq(0).all().item<bool>());
  // Points at exactly -1 or H read 0; just inside, a sliver of the edge row.
  EXPECT_TRUE(shifted(-1, 0)[0].eq(0).all().item<bool>());
  EXPECT_TRUE(shifted(3, 0)[0].eq(0).all().item<bool>());  // row 0 + 3 = H
  EXPECT_TRUE(shifted(0, -1).select(1, 0).eq(0).all().item<bool>());
  EXPECT_TRUE(shifted(0, 4).select(1, 0).eq(0).all().item<bool>());  // column 0 + 4 = W
  EXPECT_TRUE(shifted(-0.75, 0)[0].allclose(image[0] * 0.25));
  EXPECT_TRUE(shifted(2.75, 0)[0].allclose(image[2] * 0.25));  // 0.25 of the way past the last row
  // A point that is not a number reads 0.
  EXPECT_TRUE(shifted(std::nan(""), 0).eq(0).all().item<bool>());
  // The mask scales each tap.
  at::Tensor offset = at::zeros({1, 2, 3, 4});
  EXPECT_TRUE(modulated_deform_conv2d(input, offset, unit * 1.5, weight, 1, 0)[0][0].allclose(image * 1.5));
}

TEST(DeformableConvolution, RefusesMismatchedTensors) {
  const at::Tensor input = at::zeros({1, 2, 5, 5});
  const at::Tensor weight = at::zeros({3, 2, 3, 3});
  const auto outcome = [&](const at::Tensor& offset, const at::Tensor& mask, const at::Tensor& w) {
    return test::outcome_of([&] { modulated_deform_conv2d(input, offset, mask, w, 1, 1); }).kind;
  };
  EXPECT_EQ(outcome(at::zeros({1, 18, 5, 5}), at::zeros({1, 9, 5, 5}), weight), "");
  EXPECT_EQ(outcome(at::zeros({1, 18, 5, 4}), at::zeros({1, 9, 5, 5}), weight), "RuntimeError");
  EXPECT_EQ(outcome(at::zeros({1, 18, 5, 5}), at::zeros({1, 8, 5, 5}), weight), "RuntimeError");
  EXPECT_EQ(outcome(at::zeros({1, 18, 5, 5}), at::zeros({1, 9, 5, 5}), at::zeros({3, 4, 3, 3})), "RuntimeError");
  EXPECT_EQ(outcome(at::zeros({1, 18, 5, 5}, at::kDouble), at::zeros({1, 9, 5, 5}), weight), "RuntimeError");
}

// ---------------------------------------------------------------------------
// Decoder blocks and decoder

TEST(DecoderBlocks, TensorCountsAndBehaviour) {
  BasicDecBlk block(40, 12);
  EXPECT_EQ(tensors_of(block).size(), 66u);
  EXPECT_EQ(tensors_of(SimpleConvs(48, 48)).size(), 4u);
  EXPECT_EQ(tensors_of(BasicLatBlk(8, 8)).size(), 2u);

  // BasicDecBlk has no activation after its last normalisation.
  for (auto& [name, tensor] : tensors_of(block)) {
    if (tensor.is_floating_point() && name.find("running_var") == std::string::npos) tensor.zero_();
  }
  tensors_of(block).at("bn_out.bias").fill_(-1.5);
  c10::InferenceMode inference;
  EXPECT_TRUE(block.forward(at::randn({1, 40, 6, 5})).eq(-1.5).all().item<bool>());

  // SimpleConvs is linear in its input when its biases are zero.
  SimpleConvs convs(3, 5);
  randomise(convs, 13);
  for (auto& [name, tensor] : tensors_of(convs)) {
    if (ends_with(name, "bias")) tensor.zero_();
  }
  const at::Tensor a = at::randn({1, 3, 8, 8});
  const at::Tensor b = at::randn({1, 3, 8, 8});
  expect_close(convs.forward(a * 2.0 - b * 3.0), convs.forward(a) * 2.0 - convs.forward(b) * 3.0, 1e-4);
}

TEST(DecoderBlocks, PooledBranchIsTheSameInEveryCell) {
  // With every branch but the pooled one silenced (their batch norms zero),
  // the pyramid's output is one vector repeated in every cell.
  ASPPDeformable pyramid(64);
  randomise(pyramid, 17);
  for (auto& [name, tensor] : tensors_of(pyramid)) {
    if ((name.rfind("aspp", 0) == 0) && (ends_with(name, "bn.weight") || ends_with(name, "bn.bias"))) tensor.zero_();
  }
  c10::InferenceMode inference;
  const at::Tensor out = pyramid.forward(at::randn({1, 64, 9, 7}));
  ASSERT_EQ(out.sizes().vec(), (std::vector<std::int64_t>{1, 64, 9, 7}));
  expect_close(out, out.select(2, 0).select(2, 0).view({1, 64, 1, 1}).expand_as(out), 1e-6);
  EXPECT_GT(out.abs().max().item<double>(), 0.0);
}

TEST(DecoderTiles, Image2PatchesStacksTilesChannelByChannel) {
  const at::Tensor image = at::randn({1, 3, 128, 96});
  const at::Tensor stack = image2patches(image, at::empty({1, 1, 32, 32}));  // 4 x 3 tiles of 32 x 32
  ASSERT_EQ(stack.sizes().vec(), (std::vector<std::int64_t>{1, 36, 32, 32}));
  const auto tile = [&](int colour, int a, int b) {
    return image[0][colour].slice(0, a * 32, a * 32 + 32).slice(1, b * 32, b * 32 + 32);
  };
  EXPECT_TRUE(stack[0][0].equal(tile(0, 0, 0)));   // top-left tile of red
  EXPECT_TRUE(stack[0][1].equal(tile(0, 0, 1)));   // the tile to its right
  EXPECT_TRUE(stack[0][3].equal(tile(0, 1, 0)));   // first tile of the second row
  EXPECT_TRUE(stack[0][12].equal(tile(1, 0, 0)));  // top-left tile of green
  EXPECT_TRUE(stack[0][35].equal(tile(2, 3, 2)));
  // A 1 x 1 grid is the image itself.
  EXPECT_TRUE(image2patches(image, image).equal(image));
  test::expect_error<ValueError>(
      [&] {
        image2patches(image, at::empty({1, 1, 5, 3}));
      },
      "An image of 96 x 128 cannot be cut into tiles for a map of 3 x 5.");
}

// ---------------------------------------------------------------------------
// The network

class FastNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    network_ = new std::shared_ptr<BiRefNet>(build_birefnet("fast", BiRefNetConfig{}));
    randomise(**network_, 21);
  }
  static void TearDownTestSuite() {
    delete network_;
    network_ = nullptr;
  }
  static BiRefNet& network() { return **network_; }
  static std::shared_ptr<BiRefNet>* network_;
};
std::shared_ptr<BiRefNet>* FastNetwork::network_ = nullptr;

TEST_F(FastNetwork, ZeroWeightsGiveTheOutputBiasEverywhere) {
  BiRefNet zero(BiRefNetConfig{}, Architecture::fast);
  for (auto& [name, tensor] : tensors_of(zero)) {
    if (tensor.is_floating_point()) tensor.zero_();
  }
  tensors_of(zero).at("decoder.conv_out1.0.bias").fill_(0.75);
  const std::vector<at::Tensor> out = zero.forward(at::randn({1, 3, 128, 96}));
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].sizes().vec(), (std::vector<std::int64_t>{1, 1, 128, 96}));
  EXPECT_TRUE(out[0].eq(0.75F).all().item<bool>());
}

TEST_F(FastNetwork, BatchOfTwoEqualsTwoPassesAndNothingIsWritten) {
  const NamedTensors before = [] {
    NamedTensors copy;
    for (const auto& [name, tensor] : tensors_of(network())) copy.emplace(name, tensor.clone());
    return copy;
  }();
  at::manual_seed(1);
  const at::Tensor images = at::randn({2, 3, 128, 96});
  const at::Tensor both = network().forward(images).back();
  ASSERT_EQ(both.sizes().vec(), (std::vector<std::int64_t>{2, 1, 128, 96}));
  EXPECT_TRUE(both.isfinite().all().item<bool>());
  EXPECT_GT(both.std().item<double>(), 1e-3);  // the random weights give a picture, not a constant
  const double scale = both.abs().max().item<double>();
  for (int i = 0; i < 2; ++i) {
    expect_close(network().forward(images.slice(0, i, i + 1)).back(), both.slice(0, i, i + 1), 1e-4 * scale + 1e-5);
  }
  EXPECT_FALSE(both.requires_grad());
  // A pass changes no tensor of the network: statistics and counters included.
  for (const auto& [name, tensor] : tensors_of(network())) EXPECT_TRUE(tensor.equal(before.at(name))) << name;
}

TEST_F(FastNetwork, FourThreadsAgree) {
  at::manual_seed(2);
  const at::Tensor images = at::randn({4, 3, 64, 96});
  std::vector<at::Tensor> alone;
  for (int i = 0; i < 4; ++i) alone.push_back(network().forward(images.slice(0, i, i + 1)).back());
  std::vector<at::Tensor> together(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { together[i] = network().forward(images.slice(0, i, i + 1)).back(); });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 4; ++i) {
    const double scale = alone[i].abs().max().item<double>();
    expect_close(together[i], alone[i], 1e-5 * scale + 1e-6);
  }
}

TEST_F(FastNetwork, SideHeadsDoNotRunAndGatesDo) {
  const at::Tensor image = at::randn({1, 3, 64, 64});
  const at::Tensor reference = network().forward(image).back();
  NamedTensors tensors = tensors_of(network());
  std::vector<std::pair<at::Tensor, at::Tensor>> saved;
  const auto change = [&](const std::string& name) {
    saved.emplace_back(tensors.at(name), tensors.at(name).clone());
    tensors.at(name).normal_(0.0, 5.0);
  };
  const auto restore = [&] {
    for (auto& [tensor, copy] : saved) tensor.copy_(copy);
    saved.clear();
  };
  for (const char* head : {"conv_ms_spvn_4", "conv_ms_spvn_3", "conv_ms_spvn_2"}) {
    change(std::string("decoder.") + head + ".weight");
  }
  for (const char* head : {"gdt_convs_pred_4", "gdt_convs_pred_3", "gdt_convs_pred_2"}) {
    change(std::string("decoder.") + head + ".0.weight");
  }
  EXPECT_TRUE(network().forward(image).back().equal(reference));
  restore();
  change("decoder.gdt_convs_attn_4.0.weight");
  EXPECT_FALSE(network().forward(image).back().allclose(reference));
  restore();
  EXPECT_TRUE(network().forward(image).back().equal(reference));
}

TEST_F(FastNetwork, RefusesImagesOutsideItsDomain) {
  const struct {
    at::Tensor image;
    const char* message;
  } cases[] = {
      {at::zeros({1, 3, 100, 96}), "BiRefNet needs image sides that are multiples of 32, not 96 x 100."},
      {at::zeros({1, 3, 64, 48}), "BiRefNet needs image sides that are multiples of 32, not 48 x 64."},
      {at::zeros({1, 3, 0, 64}), "BiRefNet needs image sides that are multiples of 32, not 64 x 0."},
      {at::zeros({1, 4, 64, 64}), "BiRefNet takes a batch of RGB images (B, 3, H, W) as 32-bit floats."},
      {at::zeros({3, 64, 64}), "BiRefNet takes a batch of RGB images (B, 3, H, W) as 32-bit floats."},
      {at::zeros({1, 3, 64, 64}, at::kDouble), "BiRefNet takes a batch of RGB images (B, 3, H, W) as 32-bit floats."},
  };
  for (const auto& c : cases) test::expect_error<ValueError>([&] { network().forward(c.image); }, c.message);
}

TEST_F(FastNetwork, RegularGridSamplingIsAPlainConvolution) {
  // The benchmarks' anchor: every deformable convolution replaced by an
  // ordinary one of its weight, switched on and back off.
  std::shared_ptr<BiRefNet> copy = build_birefnet("fast", BiRefNetConfig{});
  randomise(*copy, 21);
  const at::Tensor image = at::randn({1, 3, 64, 64});
  const at::Tensor deformable = copy->forward(image).back();
  set_deformable_sampling(*copy, DeformableSampling::regular_grid);
  const at::Tensor regular = copy->forward(image).back();
  EXPECT_FALSE(regular.allclose(deformable));
  // With zero offsets and unit masks the two agree.
  for (auto& [name, tensor] : tensors_of(*copy)) {
    if (name.find("offset_conv") != std::string::npos || name.find("modulator_conv") != std::string::npos) {
      tensor.zero_();
    }
  }
  const at::Tensor regular_zero = copy->forward(image).back();
  set_deformable_sampling(*copy, DeformableSampling::deformable);
  const double scale = regular_zero.abs().max().item<double>();
  expect_close(copy->forward(image).back(), regular_zero, 1e-4 * scale + 1e-5);
}

}  // namespace
}  // namespace tessary::models::birefnet
