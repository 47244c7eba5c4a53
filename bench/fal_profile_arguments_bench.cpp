// The canonical settings and the request arguments of a fal profile route with
// 30 fields against parsing that route's JSON text with the project's reader.
// Both run for every submitted item and in every price estimate, so building
// a request should cost about as much as reading its route once.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/json_text.hpp"
#include "core/value_json.hpp"
#include "providers/fal_profiles.hpp"
#include "providers/fal_request.hpp"

namespace {

using namespace tessary;

// One text route: a prompt, an output size, and 28 fields of every kind.
core::Json route_document() {
  core::Json properties = core::Json::object();
  properties["prompt"] = core::parse_json(R"({"type": "string"})");
  properties["image_size"] = core::parse_json(
      R"({"anyOf": [{"type": "string", "enum": ["square_hd", "landscape_4_3"]}, {"type": "object", "properties": {"width": {"type": "integer"}, "height": {"type": "integer"}}}], "default": "square_hd"})");
  for (int i = 0; i < 28; ++i) {
    const std::string name = "field_" + std::to_string(i);
    switch (i % 4) {
      case 0:
        properties[name] = core::parse_json(R"({"type": "integer", "minimum": 0, "maximum": 100, "default": 10})");
        break;
      case 1:
        properties[name] =
            core::parse_json(R"({"type": "string", "enum": ["low", "medium", "high"], "default": "low"})");
        break;
      case 2:
        properties[name] = core::parse_json(R"({"type": "number", "minimum": 0.0, "maximum": 20.0, "default": 3.5})");
        break;
      default:
        properties[name] = core::parse_json(R"({"anyOf": [{"type": "boolean"}, {"type": "null"}], "default": false})");
    }
  }
  core::Json route = core::Json::object();
  route["endpoint"] = "fal-ai/bench-model";
  route["input"] = core::Json::object({{"properties", properties}, {"required", core::Json::array({"prompt"})}});
  route["batch_one"] = core::parse_json(R"({"task": "text_to_image", "operation_id": "fal_bench_v1",
    "operation_schema_version": 1, "defaults": {}, "constants": {}, "private_fields": ["prompt"],
    "auxiliary_settings": {}, "media": {"minimum_images": 0, "maximum_images": 0, "content_types": ["image/png"]},
    "media_bindings": [], "billing": {"kind": "output_quality_tier", "setting": "field_1",
    "tiers": ["low", "medium", "high"], "nano_usd_per_output": [1, 2, 3]}})");
  return route;
}

struct Bench {
  core::Json route = route_document();
  std::string route_text = core::to_compact_json(route);
  providers::FalProfiles profiles{core::Json::object(
      {{"models",
        core::Json::object(
            {{"bench-model", core::Json::object({{"routes", core::Json::object({{"text_to_image", route}})}})}})}})};
  core::Mapping params =
      core::value_from_json(core::parse_json(
                                R"({"field_0": 42, "field_1": "high", "field_2": 7.25, "field_3": true,
        "field_8": 3, "field_9": "medium", "fal_image_size": "landscape_4_3", "seed": -1})"))
          .as_mapping();
};

double& ratio() {
  static double value = 0;
  return value;
}

const Bench& bench() {
  static const Bench instance;
  return instance;
}

// Both sides alternate in every iteration, so a busy machine slows them alike.
void BM_SettingsAndArgumentsVsParse(benchmark::State& state) {
  const Bench& b = bench();
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.ours([&] {
      benchmark::DoNotOptimize(b.profiles.settings("bench-model", "text_to_image", b.params));
      benchmark::DoNotOptimize(b.profiles.arguments("bench-model", "text_to_image", b.params, "a lighthouse at dusk"));
    });
    timer.reference([&] { benchmark::DoNotOptimize(core::parse_json(b.route_text)); });
  }
  timer.report(state);
  ratio() = timer.ratio();
}
BENCHMARK(BM_SettingsAndArgumentsVsParse)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (ratio() > 0) {
    std::printf("settings + arguments of a 30-field route / parse the route's JSON text = %.3f  (target at most 1.5)\n",
                ratio());
  }
  benchmark::Shutdown();
  return 0;
}
