// Pricing one item of every paid cloud image node against parsing that
// node's resolved parameters from JSON text with the project's reader. An
// estimate prices every row of every pass and again every submitted item, so
// one price should cost well below reading the parameters it is given.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/json_text.hpp"
#include "core/value_json.hpp"
#include "nodes/catalogue.hpp"

namespace {

using namespace tessary;

struct PricedNode {
  graph::NodeDefinitionPtr definition;
  core::Mapping params;  // resolved
  std::string text;      // the same parameters as compact JSON text
};

// Each paid type with parameters that take its main price rule.
const std::vector<PricedNode>& priced_nodes() {
  static const std::vector<PricedNode> nodes = [] {
    static const auto registry = nodes::build_registry();
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"image_expand", R"({})"},
        {"fal_sam3_mask", R"({"return_multiple_masks": true})"},
        {"magnific_upscale", R"({"scale_factor": "4x"})"},
        {"skin_fal", R"({"model": "nano-banana-2", "resolution": "2K", "num_images": 2})"},
        {"fal_text_to_image", R"({"model": "fal-ai/flux-lora", "aspect_ratio": "16:9"})"},
        {"seedream_image_to_image", R"({"model": "seedream-v5-pro", "seedream_image_size": "auto_1K"})"},
        {"seedream_text_to_image", R"({})"},
        {"skin_openai", R"({"size": "1536x1024"})"},
        {"openai_text_to_image", R"({"model": "gpt-image-2", "quality": "high"})"},
        {"skin_gemini", R"({"image_size": "2K"})"},
        {"gemini_text_to_image", R"({})"},
        {"recraft_text_to_image", R"({"num_images": 3})"},
        {"recraft_image_to_image", R"({})"},
        {"skin_krea", R"({})"},
        {"krea_text_to_image", R"({"has_style_references": true})"},
    };
    std::vector<PricedNode> out;
    for (const auto& [type, given] : rows) {
      PricedNode node;
      node.definition = registry->get(type);
      node.params = node.definition->resolve_params(core::value_from_json(core::parse_json(given)).as_mapping());
      node.text = core::to_compact_json(core::json_ready(core::Value(node.params)));
      out.push_back(std::move(node));
    }
    return out;
  }();
  return nodes;
}

void BM_PriceOneItemEach(benchmark::State& state) {
  const auto& nodes = priced_nodes();
  for (auto _ : state) {
    for (const auto& node : nodes) benchmark::DoNotOptimize(node.definition->estimate_cost(node.params));
  }
  state.counters["types"] = static_cast<double>(nodes.size());
}
BENCHMARK(BM_PriceOneItemEach)->Unit(benchmark::kMicrosecond);

void BM_ParseResolvedParameters(benchmark::State& state) {
  const auto& nodes = priced_nodes();
  for (auto _ : state) {
    for (const auto& node : nodes) benchmark::DoNotOptimize(core::parse_json(node.text));
  }
}
BENCHMARK(BM_ParseResolvedParameters)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tessary::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double price = reporter.real_time("BM_PriceOneItemEach");
  const double parse = reporter.real_time("BM_ParseResolvedParameters");
  if (price > 0 && parse > 0) {
    std::printf("price one item of each paid type / parse its resolved parameters = %.3f  (target at most 0.25)\n",
                price / parse);
  }
  benchmark::Shutdown();
  return 0;
}
