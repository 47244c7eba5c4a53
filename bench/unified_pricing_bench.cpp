// Pricing one item through each unified provider node against pricing the
// same translated parameters on the per-provider declaration behind it: the
// difference is the cost of choosing the provider and translating the
// parameters, which every estimate pays again for every row. Also the cost of
// building the four merged nodes, beside the registry build it is part of.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/json_text.hpp"
#include "core/value_json.hpp"
#include "nodes/catalogue.hpp"
#include "nodes/unified_provider_nodes.hpp"
#include "providers/minimax_contract.hpp"
#include "storage/interface_contracts.hpp"

namespace {

using namespace tessary;

struct Inputs {
  providers::ProviderModelsPtr models;
  nodes::ProviderPricesPtr prices;
  video::VideoPricesPtr video;
  nodes::ProviderMaps maps;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs out;
    storage::PackagedContracts& contracts = storage::interface_contracts();
    out.models = providers::load_provider_models(contracts);
    out.prices = std::make_shared<const nodes::ProviderPrices>(out.models);
    out.video = std::make_shared<const video::VideoPrices>(
        out.models,
        std::make_shared<const providers::MiniMaxContract>(
            storage::read_contract_file(contracts.folder() / std::string(providers::MINIMAX_CONTRACTS_FILE)).parse()));
    out.maps = nodes::build_provider_maps(out.prices, out.video);
    return out;
  }();
  return in;
}

struct Row {
  graph::NodeDefinitionPtr unified;
  graph::NodeDefinitionPtr direct;
  core::Mapping params;      // the unified node's, resolved
  core::Mapping translated;  // what the direct declaration receives
};

const std::vector<Row>& rows() {
  static const std::vector<Row> out = [] {
    const Inputs& in = inputs();
    const auto registry = in.models->image_model_registry;
    struct Case {
      const char* type;
      const nodes::ProviderMap* map;
      const char* params;
    };
    const std::vector<Case> cases = {
        {"image_to_image", &in.maps.image, R"({})"},
        {"image_to_image", &in.maps.image, R"({"provider": "openai", "model": "gpt-image-2", "size": "1536x1024"})"},
        {"image_to_image", &in.maps.image, R"({"provider": "gemini", "model": "gemini-3.1-flash-image"})"},
        {"image_to_image", &in.maps.image, R"({"provider": "byteplus", "model": "seedream-v5-pro"})"},
        {"text_to_image", &in.maps.text, R"({"model": "nano-banana-2", "resolution": "2K", "num_images": 2})"},
        {"text_to_image", &in.maps.text, R"({"provider": "recraft", "model": "recraftv4_1", "num_images": 3})"},
        {"text_to_image", &in.maps.text, R"({"provider": "krea", "model": "nano-banana-2"})"},
        {"text_to_video", &in.maps.text_video, R"({"model": "kling-o3-pro", "duration": 5})"},
        {"text_to_video", &in.maps.text_video, R"({"provider": "byteplus", "model": "seedance-2"})"},
        {"image_to_video", &in.maps.image_video, R"({"model": "veo-3.1", "duration": 8})"},
    };
    std::vector<Row> rows;
    for (const auto& item : cases) {
      Row row;
      row.unified = nodes::unified_provider_node(item.type, item.type, *item.map, registry);
      row.params = row.unified->resolve_params(core::value_from_json(core::parse_json(item.params)).as_mapping());
      row.direct = nodes::provider_definition(*item.map, row.params).definition;
      row.translated = nodes::provider_params(*row.direct, row.params, *registry);
      rows.push_back(std::move(row));
    }
    return rows;
  }();
  return out;
}

void BM_PriceThroughUnifiedNodes(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& row : rows()) benchmark::DoNotOptimize(row.unified->estimate_cost(row.params));
  }
  state.counters["items"] = static_cast<double>(rows().size());
}
BENCHMARK(BM_PriceThroughUnifiedNodes)->Unit(benchmark::kMicrosecond);

void BM_PriceOnTheirDeclarations(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& row : rows()) benchmark::DoNotOptimize(row.direct->estimate_cost(row.translated));
  }
}
BENCHMARK(BM_PriceOnTheirDeclarations)->Unit(benchmark::kMicrosecond);

void BM_BuildMergedNodes(benchmark::State& state) {
  const Inputs& in = inputs();
  const auto registry = in.models->image_model_registry;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nodes::unified_provider_node("image_to_image", "Image to Image", in.maps.image, registry));
    benchmark::DoNotOptimize(nodes::unified_provider_node("text_to_image", "Text to Image", in.maps.text, registry));
    benchmark::DoNotOptimize(
        nodes::unified_provider_node("image_to_video", "Image to Video", in.maps.image_video, registry));
    benchmark::DoNotOptimize(
        nodes::unified_provider_node("text_to_video", "Text to Video", in.maps.text_video, registry));
  }
}
BENCHMARK(BM_BuildMergedNodes)->Unit(benchmark::kMicrosecond);

void BM_BuildRegistry(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nodes::build_registry());
}
BENCHMARK(BM_BuildRegistry)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tessary::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double unified = reporter.real_time("BM_PriceThroughUnifiedNodes");
  const double direct = reporter.real_time("BM_PriceOnTheirDeclarations");
  if (unified > 0 && direct > 0) {
    std::printf("price through the unified nodes / on their declarations = %.2f  (target at most 1.5)\n",
                unified / direct);
  }
  const double merged = reporter.real_time("BM_BuildMergedNodes");
  const double build = reporter.real_time("BM_BuildRegistry");
  if (merged > 0 && build > 0) {
    std::printf("building the four merged nodes / the whole registry = %.2f  (%.1f us of %.1f us)\n", merged / build,
                merged, build);
  }
  benchmark::Shutdown();
  return 0;
}
