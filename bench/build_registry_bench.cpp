// Building the node catalogue's registry, packaged documents included, against
// parsing the registry's own public schema text with the project's JSON
// reader: the registry is built once per start-up, so it should cost no more
// than reading back what it publishes.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "core/json_text.hpp"
#include "nodes/catalogue.hpp"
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

void BM_ParsePublicSchema(benchmark::State& state) {
  const std::string text = nodes::build_registry()->to_json();
  for (auto _ : state) benchmark::DoNotOptimize(core::parse_json(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParsePublicSchema)->Unit(benchmark::kMicrosecond);

// Reports the ratio of the two, measured side by side in this run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.benchmark_name() == "BM_BuildRegistry") build_ = run.GetAdjustedRealTime();
      if (run.benchmark_name() == "BM_ParsePublicSchema") parse_ = run.GetAdjustedRealTime();
      if (run.benchmark_name() == "BM_BuildRegistry") types_ = run.counters.at("types").value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (build_ > 0 && parse_ > 0) {
      std::printf("build_registry / parse(public schema) = %.2f  (%d types, build %.1f us)\n", build_ / parse_,
                  static_cast<int>(types_), build_);
    }
  }

 private:
  double build_ = 0;
  double parse_ = 0;
  double types_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
