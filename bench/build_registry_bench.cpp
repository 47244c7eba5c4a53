// Building the node catalogue's registry, packaged documents included, against
// parsing the registry's own public schema text with the project's JSON
// reader: the registry is built once per start-up, so it should cost no more
// than reading back what it publishes.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/json_text.hpp"
#include "nodes/catalogue.hpp"
#include "providers/provider_models.hpp"
#include "storage/interface_contracts.hpp"
#include "storage/packaged_contracts.hpp"

namespace {

using namespace tessary;

void BM_BuildRegistry(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh reader per build, so every build reads its documents again.
    storage::PackagedContracts contracts(storage::interface_data_folder());
    auto registry = nodes::build_registry({.contracts = &contracts});
    benchmark::DoNotOptimize(registry);
    state.counters["types"] = static_cast<double>(registry->size());
  }
}
BENCHMARK(BM_BuildRegistry)->Unit(benchmark::kMicrosecond);

// The part of a build that reads and checks the provider documents.
void BM_LoadProviderModels(benchmark::State& state) {
  for (auto _ : state) {
    storage::PackagedContracts contracts(storage::interface_data_folder());
    benchmark::DoNotOptimize(providers::load_provider_models(contracts));
  }
}
BENCHMARK(BM_LoadProviderModels)->Unit(benchmark::kMicrosecond);

void BM_ParsePublicSchema(benchmark::State& state) {
  const std::string text = nodes::build_registry()->to_json();
  for (auto _ : state) benchmark::DoNotOptimize(core::parse_json(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParsePublicSchema)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tessary::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double build = reporter.real_time("BM_BuildRegistry");
  const double parse = reporter.real_time("BM_ParsePublicSchema");
  if (build > 0 && parse > 0) {
    std::printf("build_registry / parse(public schema) = %.2f  (%d types, build %.1f us)\n", build / parse,
                static_cast<int>(reporter.counters("BM_BuildRegistry")->at("types")), build);
  }
  benchmark::Shutdown();
  return 0;
}
