// Parse time per object member, small object against large: `parse_json` of
// an object with 1,000 members, repeated until it has read as many members as
// one parse of an object with 100,000 or 1,000,000 members (about 23 MB,
// within the reader's 64 MiB limit). The two are timed in alternation within
// every iteration, so that a machine busy with other work slows both alike,
// and the ratio of their times per member is printed at the end: a reader
// whose work grows faster than the document shows it here.
//
// BM_FillObjectPerMember times the same comparison for what any reader must
// do at least: putting the same members, their names and values already made,
// into an object of the right size, and freeing it. Its ratio is the part of
// the growth that is the memory of a large document itself (fresh pages,
// caches), not the reader.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/json_text.hpp"

namespace {

using tessary::core::Json;
using tessary::core::parse_json;

// Members named "member_<i>" holding integers, short texts, floats and
// booleans in turn.
std::string object_text(std::size_t members) {
  std::string text = "{";
  text.reserve(members * 24);
  for (std::size_t i = 0; i < members; ++i) {
    if (i) text += ',';
    text += "\"member_" + std::to_string(i) + "\":";
    switch (i % 4) {
      case 0: text += std::to_string(i); break;
      case 1: text += "\"value " + std::to_string(i) + "\""; break;
      case 2: text += std::to_string(i) + ".5"; break;
      default: text += i % 8 == 3 ? "true" : "false"; break;
    }
  }
  text += '}';
  return text;
}

double seconds_of(const auto& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ParseObjectPerMember(benchmark::State& state) {
  const auto small_members = static_cast<std::size_t>(state.range(0));
  const auto large_members = static_cast<std::size_t>(state.range(1));
  const std::string small = object_text(small_members);
  const std::string large = object_text(large_members);
  const std::size_t repeats = large_members / small_members;
  double small_seconds = 0;
  double large_seconds = 0;
  for (auto _ : state) {
    small_seconds += seconds_of([&] {
      for (std::size_t r = 0; r < repeats; ++r) {
        const Json doc = parse_json(small);
        if (doc.size() != small_members) state.SkipWithError("wrong member count");
        benchmark::DoNotOptimize(doc);
      }
    });
    const double one = seconds_of([&] {
      const Json doc = parse_json(large);
      if (doc.size() != large_members) state.SkipWithError("wrong member count");
      benchmark::DoNotOptimize(doc);
    });
    large_seconds += one;
    state.SetIterationTime(one);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["small_ns_per_member"] = small_seconds / n / static_cast<double>(repeats * small_members) * 1e9;
  state.counters["large_ns_per_member"] = large_seconds / n / static_cast<double>(large_members) * 1e9;
  state.counters["large_MBps"] = static_cast<double>(large.size()) * n / large_seconds / 1e6;
  state.counters["ratio"] = large_seconds / small_seconds;
}
BENCHMARK(BM_ParseObjectPerMember)
    ->Args({1000, 100000})
    ->Args({1000, 1000000})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// The members of object_text(members), made before the clock runs.
std::vector<std::pair<std::string, Json>> object_members(std::size_t members) {
  const Json doc = parse_json(object_text(members));
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& [name, value] : doc.items()) out.emplace_back(name, value);
  return out;
}

double seconds_to_fill(const std::vector<std::pair<std::string, Json>>& members) {
  return seconds_of([&] {
    Json doc = Json::object();
    auto& object = doc.get_ref<Json::object_t&>();
    object.reserve(members.size());
    for (const auto& [name, value] : members) object.emplace_back(name, value);
    benchmark::DoNotOptimize(doc);
  });
}

void BM_FillObjectPerMember(benchmark::State& state) {
  const auto small_members = static_cast<std::size_t>(state.range(0));
  const auto large_members = static_cast<std::size_t>(state.range(1));
  const auto small = object_members(small_members);
  const auto large = object_members(large_members);
  const std::size_t repeats = large_members / small_members;
  double small_seconds = 0;
  double large_seconds = 0;
  for (auto _ : state) {
    for (std::size_t r = 0; r < repeats; ++r) small_seconds += seconds_to_fill(small);
    const double one = seconds_to_fill(large);
    large_seconds += one;
    state.SetIterationTime(one);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["small_ns_per_member"] = small_seconds / n / static_cast<double>(repeats * small_members) * 1e9;
  state.counters["large_ns_per_member"] = large_seconds / n / static_cast<double>(large_members) * 1e9;
  state.counters["ratio"] = large_seconds / small_seconds;
}
BENCHMARK(BM_FillObjectPerMember)
    ->Args({1000, 100000})
    ->Args({1000, 1000000})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// Collects the counters of each benchmark for the summary printed at the end.
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tessary::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  constexpr double goal = 1.5;
  for (const auto& [name, c] : reporter.all_counters()) {
    const double ratio = c.at("ratio");
    const bool parse = name.starts_with("BM_Parse");
    std::printf("%s: %.0f ns per member (large) vs %.0f ns (small)  ratio %.2f", name.c_str(),
                c.at("large_ns_per_member"), c.at("small_ns_per_member"), ratio);
    if (parse) {
      std::printf(" (goal <= %.2f)%s\n", goal, ratio <= goal ? "" : "  ABOVE GOAL");
    } else {
      std::printf(" (no reader: what the memory alone costs)\n");
    }
  }
  benchmark::Shutdown();
  return 0;
}
