// Building and checking the fal arguments of every route of the fal image
// nodes (placeholder image addresses) against parsing the same argument
// texts with the project's JSON reader. A request is built for every run
// item before anything is sent, so building it should cost no more than
// reading it back.
//
// Each route is one row of `routes()`: the text-to-image routes are here;
// the image-to-image routes join the same table, each as a builder of its
// request from node parameters, so the one ratio covers both nodes.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/json_text.hpp"
#include "core/value_json.hpp"
#include "nodes/fal_text_to_image.hpp"
#include "providers/provider_models.hpp"
#include "storage/packaged_contracts.hpp"
#include "support/test_locations.hpp"

namespace {

using namespace tessary;

struct Route {
  std::string name;
  // Builds and checks the route's arguments.
  std::function<core::Json()> build;
};

core::Mapping params_of(const char* json) { return core::value_from_json(core::parse_json(json)).as_mapping(); }

core::Mapping lora_inputs() {
  core::Mapping lora;
  lora.set("url", core::Value("https://cdn.example.com/adapters/style.safetensors"));
  lora.set("compatibility", core::Value("flux1-dev"));
  lora.set("scale", core::Value(0.8));
  core::Mapping inputs;
  inputs.set("lora", core::Value(core::List{core::Value(lora), core::Value(lora)}));
  return inputs;
}

std::vector<Route> routes(const providers::ProviderModels& models) {
  static const core::Mapping no_inputs;
  static const core::Mapping loras = lora_inputs();
  static const std::vector<std::string> no_urls;
  static const std::vector<std::string> style_urls(10, "https://placeholder.invalid/style-reference.png");
  struct TextCase {
    const char* params;
    const core::Mapping* inputs;
    const std::vector<std::string>* urls;
  };
  const std::vector<TextCase> text_cases = {
      {R"({"model": "nano-banana-2", "aspect_ratio": "16:9", "system_prompt": "warm", "seed": 4})", &no_inputs,
       &no_urls},
      {R"({"model": "nano-banana-pro", "resolution": "2K"})", &no_inputs, &no_urls},
      {R"({"model": "gpt-image-2", "aspect_ratio": "3:2", "resolution": "2K"})", &no_inputs, &no_urls},
      {R"({"model": "gpt-image-1.5", "aspect_ratio": "auto"})", &no_inputs, &no_urls},
      {R"({"model": "gpt-image-2.5-sunburst", "output_format": "png", "background": "transparent",
           "quality": "high"})",
       &no_inputs, &no_urls},
      {R"({"model": "seedream-v5-pro", "output_format": "jpeg"})", &no_inputs, &no_urls},
      {R"({"model": "seedream-v4", "seed": 9})", &no_inputs, &no_urls},
      {R"({"model": "recraft-v4", "recraft_colors": "#E84A5F, #2A363B, #fff", "recraft_background_color": "#000"})",
       &no_inputs, &no_urls},
      {R"({"model": "recraft-v3"})", &no_inputs, &no_urls},
      {R"({"model": "krea-2-large", "style_ids": "a,b,c", "moodboard_id": "m"})", &no_inputs, &style_urls},
      {R"({"model": "krea-2-turbo-open", "seed": 1})", &no_inputs, &no_urls},
      {R"({"model": "muse-image"})", &no_inputs, &no_urls},
      {R"({"model": "fal-ai/flux-lora", "aspect_ratio": "16:9", "seed": 3})", &loras, &no_urls},
  };
  std::vector<Route> out;
  for (const auto& c : text_cases) {
    core::Mapping params = params_of(c.params);
    const std::string model = params.find("model")->as_text();
    out.push_back({"text " + model, [&models, params, model, c] {
                     return nodes::fal_text_to_image_request(models, model, params,
                                                             "a lighthouse on a cliff at dusk, volumetric light",
                                                             *c.inputs, *c.urls)
                         .arguments;
                   }});
  }
  // Image-to-image routes are appended here.
  return out;
}

struct Bench {
  Bench() {
    for (const auto& route : table) texts.push_back(core::to_compact_json(route.build()));
  }
  storage::PackagedContracts contracts{std::filesystem::path(tessary::test::source_root()) / "web"};
  providers::ProviderModelsPtr models = providers::load_provider_models(contracts);
  std::vector<Route> table = routes(*models);
  std::vector<std::string> texts;
};

double& ratio() {
  static double value = 0;
  return value;
}

// Both sides alternate in every iteration, so a busy machine slows them alike.
void BM_EveryRouteVsParse(benchmark::State& state) {
  static const Bench b;
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.ours([&] {
      for (const auto& route : b.table) benchmark::DoNotOptimize(route.build());
    });
    timer.reference([&] {
      for (const auto& text : b.texts) benchmark::DoNotOptimize(core::parse_json(text));
    });
  }
  timer.report(state);
  ratio() = timer.ratio();
}
BENCHMARK(BM_EveryRouteVsParse)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (ratio() > 0) {
    std::printf(
        "build + check the arguments of every fal image route / parse their JSON texts = %.3f  (target at most 1)\n",
        ratio());
  }
  benchmark::Shutdown();
  return 0;
}
