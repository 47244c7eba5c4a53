// The line-art generator and the depth network: their module trees against
// the published checkpoints' names and shapes, their outputs over weights the
// tests write, and one loaded network serving several threads.
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <ATen/ops/allclose.h>
#include <ATen/ops/equal.h>
#include <ATen/ops/full.h>
#include <ATen/ops/isfinite.h>
#include <ATen/ops/rand.h>
#include <ATen/ops/randn.h>
#include <ATen/ops/zeros_like.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "models/internal/depth_anything_v2.hpp"
#include "models/internal/lineart_generator.hpp"
#include "models/internal/torch_weights.hpp"
#include "support/test_support.hpp"
#include "support/weight_files.hpp"

namespace tessary::models {
namespace {

using Weights = std::vector<std::pair<std::string, at::Tensor>>;

// Test programs run side by side: two threads inside each pass are plenty.
const bool FEW_THREADS = [] {
  // This runs while the program's globals are initialised, before any test starts. The constant
  // exists only to give the call a place to run.
  at::set_num_threads(2);
  return true;
}();

// Shapes are keyed by the dotted parameter name, the same name a checkpoint uses. Undefined
// parameters are left out, as they have no shape and no entry in a file.
std::map<std::string, std::vector<std::int64_t>> shapes_of(torch::nn::Module& network) {
  std::map<std::string, std::vector<std::int64_t>> shapes;
  for (const auto& item : network.named_parameters(true)) {
    if (item.value().defined()) shapes[item.key()] = item.value().sizes().vec();
  }
  return shapes;
}

// The tests expect zero here, which shows that all the tensors a network holds are among its
// parameters and so in shapes_of.
std::size_t defined_buffers(torch::nn::Module& network) {
  std::size_t count = 0;
  for (const auto& buffer : network.buffers(true)) count += buffer.defined() ? 1 : 0;
  return count;
}

// Weights in the network's own names: small random values, or zeros.
Weights weights_for(torch::nn::Module& network, bool random, std::uint64_t seed = 1) {
  // Seeds the global generator, so the same network and seed give the same values on every run.
  // The values depend on the order in which the parameters are visited.
  at::manual_seed(seed);
  Weights weights;
  for (const auto& item : network.named_parameters(true)) {
    if (!item.value().defined()) continue;
    // Normal values scaled by 0.2 have a standard deviation of 0.2.
    weights.emplace_back(item.key(), random ? at::randn(item.value().sizes()) * 0.2 : at::zeros(item.value().sizes()));
  }
  return weights;
}

// Lets load_strict take weights straight from memory, with no file in between.
NamedTensors weight_table(const Weights& weights) {
  NamedTensors tensors;
  for (const auto& [name, tensor] : weights) tensors.add(name, tensor);
  return tensors;
}

template <typename Network>
at::Tensor pass(Network& network, const at::Tensor& input) {
  // Inference mode belongs to the calling thread. Entering it here, and not once in the test,
  // covers each worker thread that calls pass.
  c10::InferenceMode inference;
  return network->forward(input);
}

// Four threads run the same loaded network at once and all agree with one
// pass made alone; the network is left as it was.
template <typename Network>
void expect_concurrent_passes_agree(Network& network, const at::Tensor& input) {
  // The copies must be clones: a plain tensor copy shares its storage with the parameter, and the
  // comparison at the end would then compare the parameter with itself.
  std::vector<at::Tensor> before;
  for (const auto& parameter : network->parameters()) before.push_back(parameter.clone());
  const auto alone = pass(network, input);
  EXPECT_FALSE(alone.requires_grad());
  // Sized before any thread starts, so the vector never reallocates and each thread writes to its
  // own element without a lock.
  std::vector<at::Tensor> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] {
      // Each thread makes two passes and keeps the second result, giving eight passes that can
      // overlap.
      for (int i = 0; i < 2; ++i) result = pass(network, input);
    });
  }
  for (auto& thread : threads) thread.join();
  // The comparison is exact, with no tolerance: any state shared between passes that altered even
  // one value would show.
  for (const auto& result : results) EXPECT_TRUE(at::equal(result, alone));
  const auto parameters = network->parameters();
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    EXPECT_TRUE(at::equal(parameters[i], before[i]));
    // No pass may leave a gradient behind on the shared parameters.
    EXPECT_FALSE(parameters[i].grad().defined());
  }
  EXPECT_FALSE(network->is_training());
}

// ---- line-art generator ---------------------------------------------------

TEST(LineartGenerator, HoldsTheCheckpointsTwentyFourTensors) {
  Generator generator;
  // The model3 weights belong to transposed convolutions, which store input channels first: {256,
  // 128, 3, 3} goes with a bias of 128. The ordinary convolutions store output channels first, as
  // in {64, 3, 7, 7} with a bias of 64.
  std::map<std::string, std::vector<std::int64_t>> expected = {
      {"model0.1.weight", {64, 3, 7, 7}},    {"model0.1.bias", {64}},
      {"model1.0.weight", {128, 64, 3, 3}},  {"model1.0.bias", {128}},
      {"model1.3.weight", {256, 128, 3, 3}}, {"model1.3.bias", {256}},
      {"model3.0.weight", {256, 128, 3, 3}}, {"model3.0.bias", {128}},
      {"model3.3.weight", {128, 64, 3, 3}},  {"model3.3.bias", {64}},
      {"model4.1.weight", {1, 64, 7, 7}},    {"model4.1.bias", {1}},
  };
  for (int k = 0; k < 3; ++k) {
    // Only positions 1 and 5 of a block hold weights. Three blocks with two convolutions of two
    // tensors each add 12 entries to the 12 above.
    for (const auto* conv : {"1", "5"}) {
      const auto prefix = "model2." + std::to_string(k) + ".conv_block." + conv;
      expected[prefix + ".weight"] = {256, 256, 3, 3};
      expected[prefix + ".bias"] = {256};
    }
  }
  // Comparing whole maps catches an extra tensor as well as a missing or misshapen one.
  EXPECT_EQ(shapes_of(*generator), expected);
  EXPECT_EQ(expected.size(), 24u);
  EXPECT_EQ(defined_buffers(*generator), 0u);
}

TEST(LineartGenerator, ZeroWeightsGiveOneHalfAtTheRoundedUpSize) {
  test::TempDir dir;
  Generator shape;
  // The first network only supplies names and shapes; the one under test is built by the loader
  // from the file.
  test::write_torch_checkpoint(dir.path() / "sk_model.pth", weights_for(*shape, false));
  auto generator = load_lineart_generator(dir.path() / "sk_model.pth");
  // Sides are rounded up to a multiple of four: 62 becomes 64, 66 becomes 68 and 61 becomes 64.
  // Two halvings that round up, then two doublings, give this: 66 goes to 33, 17, 34 and 68.
  const struct {
    std::int64_t rows, columns, out_rows, out_columns;
  } cases[] = {{64, 128, 64, 128}, {62, 62, 64, 64}, {66, 61, 68, 64}};
  for (const auto& c : cases) {
    const auto out = pass(generator, at::rand({2, 3, c.rows, c.columns}));
    EXPECT_EQ(out.sizes().vec(), (std::vector<std::int64_t>{2, 1, c.out_rows, c.out_columns}));
    // With every weight and bias zero the input has no influence, and 0.5 is exactly the sigmoid
    // of zero.
    EXPECT_TRUE(at::equal(out, at::full_like(out, 0.5)));
  }
}

TEST(LineartGenerator, CheckpointThatDoesNotFitIsRefused) {
  test::TempDir dir;
  Generator shape;
  auto weights = weights_for(*shape, false);
  // Parameters come in module order, each weight before its bias, so index 3 is model1.0.bias, the
  // name the message must give.
  weights.erase(weights.begin() + 3);
  test::write_torch_checkpoint(dir.path() / "sk_model.pth", weights);
  try {
    load_lineart_generator(dir.path() / "sk_model.pth");
    FAIL() << "loaded";
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()), "The weights do not fit the line-art generator: missing model1.0.bias.");
  }
}

TEST(LineartGenerator, ServesConcurrentPasses) {
  test::TempDir dir;
  Generator shape;
  test::write_torch_checkpoint(dir.path() / "sk_model.pth", weights_for(*shape, true));
  auto generator = load_lineart_generator(dir.path() / "sk_model.pth");
  const auto out = pass(generator, at::rand({1, 3, 64, 64}));
  // Makes sure the output varies. A constant image would let the concurrent passes agree without
  // proving anything.
  EXPECT_GT(out.max().item<float>() - out.min().item<float>(), 1e-3);
  expect_concurrent_passes_agree(generator, at::rand({1, 3, 64, 64}));
}

// ---- depth network --------------------------------------------------------

// Two layers, 32 wide: the whole architecture at a size a test can run.
DepthAnythingConfig tiny_depth() {
  DepthAnythingConfig config;
  config.hidden_size = 32;
  config.layers = 2;
  config.heads = 2;
  // The neck takes four feature maps but there are only two layers, so each layer is used twice.
  config.out_indices = {1, 1, 2, 2};
  config.neck_hidden_sizes = {8, 16, 32, 32};
  config.fusion_hidden_size = 16;
  config.head_hidden_size = 8;
  return config;
}

// Brings a network to the state that expect_concurrent_passes_agree checks for: weights loaded,
// gradients off and evaluation mode on.
DepthAnythingV2 loaded_depth(const DepthAnythingConfig& config, const Weights& weights) {
  DepthAnythingV2 network(config);
  load_strict(*network, weight_table(weights), "depth network");
  for (auto& parameter : network->parameters()) parameter.requires_grad_(false);
  network->eval();
  return network;
}

TEST(DepthAnythingV2, SmallHoldsThePublishedTensors) {
  DepthAnythingV2 network(DepthAnythingConfig{});
  const auto shapes = shapes_of(*network);
  std::map<std::string, int> per_part;
  for (const auto& [name, shape] : shapes) {
    // The prefix is 23 characters long, so the layer number starts at index 23 and runs to the
    // next dot. In "backbone.encoder.layer.11.mlp.fc1.weight" that dot is at 25, which gives the
    // two characters "11".
    if (name.rfind("backbone.encoder.layer.", 0) == 0) {
      const auto layer = name.substr(23, name.find('.', 23) - 23);
      ++per_part["layer " + layer];
    } else {
      ++per_part[name.substr(0, name.find('.'))];
    }
  }
  // A layer's 18 are weights and biases for query, key, value and the attention output (8), two
  // norms (4) and two linear layers (4), plus two layer scales.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(per_part["layer " + std::to_string(i)], 18) << i;
  // The reassemble stage has four projections and three resizes with biases (14), the convolutions
  // four weights without (4), and each of the four fusion layers a projection and four
  // convolutions with biases (40).
  EXPECT_EQ(per_part["neck"], 58);
  EXPECT_EQ(per_part["head"], 6);
  EXPECT_EQ(per_part["backbone"], 7);  // embeddings (5) and the final norm (2)
  EXPECT_EQ(shapes.size(), 12u * 18 + 58 + 6 + 7);
  // The position embeddings have 1370 entries: a side of 518 holds 37 patches of 14, and 37 times
  // 37 is 1369, plus one for the class token.
  const std::map<std::string, std::vector<std::int64_t>> samples = {
      {"backbone.embeddings.cls_token", {1, 1, 384}},
      {"backbone.embeddings.mask_token", {1, 384}},
      {"backbone.embeddings.position_embeddings", {1, 1370, 384}},
      {"backbone.embeddings.patch_embeddings.projection.weight", {384, 3, 14, 14}},
      {"backbone.encoder.layer.0.attention.attention.query.weight", {384, 384}},
      {"backbone.encoder.layer.0.attention.output.dense.bias", {384}},
      {"backbone.encoder.layer.11.layer_scale1.lambda1", {384}},
      {"backbone.encoder.layer.11.mlp.fc1.weight", {1536, 384}},
      {"backbone.encoder.layer.11.mlp.fc2.weight", {384, 1536}},
      {"backbone.layernorm.weight", {384}},
      {"neck.reassemble_stage.layers.0.projection.weight", {48, 384, 1, 1}},
      {"neck.reassemble_stage.layers.0.resize.weight", {48, 48, 4, 4}},
      {"neck.reassemble_stage.layers.1.resize.weight", {96, 96, 2, 2}},
      {"neck.reassemble_stage.layers.3.resize.weight", {384, 384, 3, 3}},
      {"neck.convs.0.weight", {64, 48, 3, 3}},
      {"neck.fusion_stage.layers.0.projection.weight", {64, 64, 1, 1}},
      {"neck.fusion_stage.layers.3.residual_layer1.convolution2.weight", {64, 64, 3, 3}},
      {"head.conv1.weight", {32, 64, 3, 3}},
      {"head.conv2.weight", {32, 32, 3, 3}},
      {"head.conv3.weight", {1, 32, 1, 1}},
  };
  for (const auto& [name, shape] : samples) {
    ASSERT_EQ(shapes.count(name), 1u) << name;
    EXPECT_EQ(shapes.at(name), shape) << name;
  }
  // The third reassemble factor is 1, so that map keeps its size and has no resize weights. The
  // factors 4, 2 and 0.5 each need them.
  EXPECT_EQ(shapes.count("neck.reassemble_stage.layers.2.resize.weight"), 0u);
  EXPECT_EQ(shapes.count("neck.convs.0.bias"), 0u);
  EXPECT_EQ(defined_buffers(*network), 0u);
}

TEST(DepthAnythingV2, RandomWeightsAtBothGrids) {
  DepthAnythingV2 shape(tiny_depth());
  auto network = loaded_depth(tiny_depth(), weights_for(*shape, true));
  // The 37 by 37 grid matches the stored position embeddings. The 20 by 30 one does not, so the
  // embeddings have to be fitted to it.
  for (const auto& [rows, columns] : {std::pair{37, 37}, std::pair{20, 30}}) {
    const auto pixels = at::randn({2, 3, rows * 14, columns * 14});
    const auto depth = pass(network, pixels);
    ASSERT_EQ(depth.sizes().vec(), (std::vector<std::int64_t>{2, rows * 14, columns * 14}));
    EXPECT_TRUE(at::isfinite(depth).all().item<bool>());
    EXPECT_GE(depth.min().item<float>(), 0.0f);
    // Guards against an output that is zero everywhere, which would pass the checks above.
    EXPECT_GT(depth.max().item<float>(), 0.0f);
    // A batch of two is two passes of one.
    const auto single = pass(network, pixels.narrow(0, 1, 1))[0];
    // The absolute tolerance is tied to the largest depth, because a relative one alone would be
    // too strict for values near zero.
    const auto scale = single.abs().max().item<double>();
    EXPECT_TRUE(at::allclose(depth[1], single, 1e-4, 1e-5 * scale))
        << (depth[1] - single).abs().max().item<float>() << " of " << scale;
  }
}

TEST(DepthAnythingV2, HeadBiasOverZeroWeightsIsTheDepth) {
  DepthAnythingV2 shape(tiny_depth());
  auto weights = weights_for(*shape, false);
  for (auto& [name, tensor] : weights) {
    // The loop binds by reference and fill_ writes in place, so the change reaches the weights
    // loaded below.
    if (name == "head.conv3.bias") tensor.fill_(0.5);
  }
  auto network = loaded_depth(tiny_depth(), weights);
  const auto depth = pass(network, at::randn({1, 3, 280, 420}));
  // The last convolution multiplies its input by zero and adds 0.5, so each pixel is exactly the
  // bias whatever the noise. The result has no channel dimension.
  EXPECT_TRUE(at::equal(depth, at::full({1, 280, 420}, 0.5)));
}

TEST(DepthAnythingV2, HalfPrecisionFileGivesTheFloatFilesResults) {
  test::TempDir dir;
  DepthAnythingV2 shape(tiny_depth());
  auto weights = weights_for(*shape, true);
  // Values a half can hold exactly, so both files carry the same numbers.
  for (auto& [name, tensor] : weights) tensor = tensor.to(at::kHalf).to(at::kFloat);
  test::write_safetensors(dir.path() / "f32.safetensors", weights);
  test::write_safetensors(dir.path() / "f16.safetensors", weights, at::kHalf);
  DepthAnythingV2 from_float(tiny_depth());
  DepthAnythingV2 from_half(tiny_depth());
  load_strict(*from_float, read_safetensors(dir.path() / "f32.safetensors"), "depth network");
  load_strict(*from_half, read_safetensors(dir.path() / "f16.safetensors"), "depth network");
  const auto pixels = at::randn({1, 3, 280, 420});
  // Exact equality needs the half values widened to float when loaded; a pass computed in halves
  // would round differently.
  EXPECT_TRUE(at::equal(pass(from_float, pixels), pass(from_half, pixels)));
}

TEST(DepthAnythingV2, ServesConcurrentPasses) {
  DepthAnythingV2 shape(tiny_depth());
  auto network = loaded_depth(tiny_depth(), weights_for(*shape, true));
  expect_concurrent_passes_agree(network, at::randn({1, 3, 280, 420}));
}

TEST(DepthAnythingV2, RefusesSidesThatAreNotMultiplesOfThePatch) {
  DepthAnythingV2 network(tiny_depth());
  // 280 is 20 patches of 14, but 421 is 30 patches and one pixel over.
  EXPECT_THROW(pass(network, at::zeros({1, 3, 280, 421})), ValueError);
  // Both sides fit here; the refusal is for one channel in place of three.
  EXPECT_THROW(pass(network, at::zeros({1, 1, 280, 420})), ValueError);
}

// Both arguments are bare lists of JSON members without braces. The first goes inside
// backbone_config, the second after it at the top level.
std::string config_json(const std::string& backbone, const std::string& top) {
  return R"({"model_type":"depth_anything","patch_size":14,"reassemble_factors":[4,2,1,0.5],"head_in_index":-1,)"
         R"("head_hidden_size":32,"backbone_config":{"model_type":"dinov2","image_size":518,"patch_size":14,)" +
         backbone + "}," + top + "}";
}

TEST(DepthAnythingV2, ConfigurationNamesSmallBaseOrLarge) {
  // Small and base leave out num_hidden_layers; the large configuration states its 24.
  const auto small = config_json(R"("hidden_size":384,"num_attention_heads":6,"out_indices":[3,6,9,12])",
                                 R"("neck_hidden_sizes":[48,96,192,384],"fusion_hidden_size":64)");
  EXPECT_EQ(depth_anything_config(small).hidden_size, 384);
  const auto base =
      depth_anything_config(config_json(R"("hidden_size":768,"num_attention_heads":12,"out_indices":[3,6,9,12])",
                                        R"("neck_hidden_sizes":[96,192,384,768],"fusion_hidden_size":128)"));
  EXPECT_EQ(base.heads, 12);
  EXPECT_EQ(base.neck_hidden_sizes, (std::array<std::int64_t, 4>{96, 192, 384, 768}));
  const auto large = depth_anything_config(
      config_json(R"("hidden_size":1024,"num_hidden_layers":24,"num_attention_heads":16,"out_indices":[5,12,18,24])",
                  R"("neck_hidden_sizes":[256,512,1024,1024],"fusion_hidden_size":256)"));
  EXPECT_EQ(large.layers, 24);
  EXPECT_EQ(large.out_indices, (std::array<std::int64_t, 4>{5, 12, 18, 24}));

  // An extra must begin with a comma, since it is joined to the end of a member list.
  const auto small_with = [](const std::string& backbone_extra, const std::string& top_extra) {
    return config_json(R"("hidden_size":384,"num_attention_heads":6,"out_indices":[3,6,9,12])" + backbone_extra,
                       R"("neck_hidden_sizes":[48,96,192,384],"fusion_hidden_size":64)" + top_extra);
  };
  const auto patched = [](std::string text, const std::string& from, const std::string& to) {
    // The text is this lambda's own copy. `from` must occur in it, because replace throws when
    // find returns no position.
    return text.replace(text.find(from), from.size(), to);
  };
  // Each case departs from a usable configuration, and `reason` is the middle of the expected
  // message. In "other head" head_hidden_size appears twice and the later value, 64, takes effect.
  // "patch 16" matches from image_size on so that it changes the backbone's patch_size and not the
  // top-level one.
  const struct {
    const char* what;
    std::string text;
    std::string reason;
  } cases[] = {
      {"wider",
       config_json(R"("hidden_size":512,"num_attention_heads":6,"out_indices":[3,6,9,12])",
                   R"("neck_hidden_sizes":[48,96,192,384],"fusion_hidden_size":64)"),
       "it describes none of the small, base and large models"},
      {"deeper", small_with(R"(,"num_hidden_layers":13)", ""), "it describes none of the small, base and large models"},
      {"other layers used",
       config_json(R"("hidden_size":384,"num_attention_heads":6,"out_indices":[2,5,8,11])",
                   R"("neck_hidden_sizes":[48,96,192,384],"fusion_hidden_size":64)"),
       "it describes none of the small, base and large models"},
      {"other head", small_with("", R"(,"head_hidden_size":64)"),
       "it describes none of the small, base and large models"},
      {"metric depth", small_with("", R"(,"depth_estimation_type":"metric")"),
       "its depth_estimation_type is not \"relative\""},
      {"swiglu", small_with(R"(,"use_swiglu_ffn":true)", ""), "its use_swiglu_ffn is not false"},
      {"patch 16",
       patched(small_with("", ""), R"("image_size":518,"patch_size":14)", R"("image_size":518,"patch_size":16)"),
       "its patch_size is not 14"},
      {"no heads",
       config_json(R"("hidden_size":384,"out_indices":[3,6,9,12])",
                   R"("neck_hidden_sizes":[48,96,192,384],"fusion_hidden_size":64)"),
       "it lacks num_attention_heads"},
      {"three indices",
       config_json(R"("hidden_size":384,"num_attention_heads":6,"out_indices":[3,6,9])",
                   R"("neck_hidden_sizes":[48,96,192,384],"fusion_hidden_size":64)"),
       "its out_indices is not a list of four"},
      {"not JSON", "{", "it is not valid JSON"},
      {"no backbone", "{}", "it lacks backbone_config"},
  };
  for (const auto& c : cases) {
    try {
      depth_anything_config(c.text);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.what;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), "The depth model's configuration cannot be used: " + c.reason + ".")
          << c.what;
    }
  }
}

}  // namespace
}  // namespace tessary::models
