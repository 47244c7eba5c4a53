// Digest of a node-parameter mapping with upstream digests: the shape of a
// node cache key. bench/compare_semantic_digest.py runs the same value through
// a plain Python implementation of the canonical algorithm.
#include <benchmark/benchmark.h>

#include <string>

#include "core/canonical.hpp"

namespace {

using tessary::core::FrozenDict;
using tessary::core::List;
using tessary::core::Mapping;
using tessary::core::Tuple;
using tessary::core::Value;

// With `frozen_params` the parameters are a FrozenDict, as in a graph node:
// its text is made once and reused. Without, they are a plain mapping that is
// written out on every digest (the cold path).
Value cache_key_value(bool frozen_params = true) {
  Mapping params;
  for (int i = 0; i < 30; ++i) {
    const std::string key = "param_" + std::to_string(i);
    switch (i % 5) {
      case 0: params.set(key, Value("value text " + std::to_string(i))); break;
      case 1: params.set(key, Value(i * 7)); break;
      case 2: params.set(key, Value(i * 0.25)); break;
      case 3: params.set(key, Value(i % 2 == 0)); break;
      default: params.set(key, Value(List{Value(i), Value("x"), Value(nullptr)})); break;
    }
  }
  Tuple upstream;
  for (int i = 0; i < 4; ++i) {
    upstream.items.push_back(Value(std::string(64, static_cast<char>('a' + i))));
  }
  Mapping key;
  key.set("node_type", Value("image_resize"));
  key.set("params", frozen_params ? Value(FrozenDict(params)) : Value(params));
  key.set("upstream", Value(upstream));
  key.set("version", Value(3));
  return Value(key);
}

void BM_SemanticDigest(benchmark::State& state) {
  const Value value = cache_key_value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessary::core::semantic_digest(value));
  }
}
BENCHMARK(BM_SemanticDigest);

void BM_SemanticDigestCold(benchmark::State& state) {
  const Value value = cache_key_value(false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessary::core::semantic_digest(value));
  }
}
BENCHMARK(BM_SemanticDigestCold);

void BM_CanonicalBytes(benchmark::State& state) {
  const Value value = cache_key_value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessary::core::canonical_json_bytes(value));
  }
  state.counters["bytes"] = static_cast<double>(tessary::core::canonical_json_bytes(value).size());
}
BENCHMARK(BM_CanonicalBytes);

}  // namespace

BENCHMARK_MAIN();
