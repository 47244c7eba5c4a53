// Digest of a node-parameter mapping with upstream digests: the shape of a
// node cache key. bench/compare_semantic_digest.py runs the same value through
// a plain Python implementation of the canonical algorithm.
//
// BM_ColdDigestVsSha256 sets the digest of the plain (unfrozen) mapping beside
// OpenSSL's SHA-256 of its canonical text, timed in alternation, and the
// console run ends with the ratios: against the plain one-call EVP_Digest
// (the goal), and against the hashing alone with its context kept, which is
// the floor any digest of this text pays: what is left above it is writing
// the text.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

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

double seconds_of(const auto& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ColdDigestVsSha256(benchmark::State& state) {
  constexpr int BATCH = 500;
  const Value value = cache_key_value(false);
  const std::string text = tessary::core::canonical_json_bytes(value);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  double ours = 0;
  double plain = 0;
  double bare = 0;
  for (auto _ : state) {
    const double batch = seconds_of([&] {
      for (int i = 0; i < BATCH; ++i) benchmark::DoNotOptimize(tessary::core::semantic_digest(value));
    });
    ours += batch;
    state.SetIterationTime(batch);
    // The plain one-call form, as the image-store benchmark uses it.
    plain += seconds_of([&] {
      for (int i = 0; i < BATCH; ++i) {
        EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
      }
    });
    // The hashing alone, with the context and algorithm kept between calls as
    // the digest itself keeps them: the floor under any digest of this text.
    bare += seconds_of([&] {
      for (int i = 0; i < BATCH; ++i) {
        EVP_DigestInit_ex(context, sha256, nullptr);
        EVP_DigestUpdate(context, text.data(), text.size());
        EVP_DigestFinal_ex(context, digest, &length);
        benchmark::DoNotOptimize(digest);
      }
    });
  }
  EVP_MD_free(sha256);
  EVP_MD_CTX_free(context);
  const double digests = static_cast<double>(state.iterations()) * BATCH;
  state.counters["ours_ns"] = ours / digests * 1e9;
  state.counters["sha256_ns"] = plain / digests * 1e9;
  state.counters["bare_sha256_ns"] = bare / digests * 1e9;
  state.counters["ratio"] = ours / plain;
  state.counters["bare_ratio"] = ours / bare;
  state.counters["bytes"] = static_cast<double>(text.size());
}
// One iteration is a batch of 500 digests; its reported time is that batch's.
BENCHMARK(BM_ColdDigestVsSha256)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Keeps the ratios of the side-by-side case for the summary printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      if (run.counters.find("ratio") == run.counters.end()) continue;
      for (const auto& [name, counter] : run.counters) summary_[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print(double goal) const {
    if (summary_.empty()) return;
    const double ratio = summary_.at("ratio");
    std::printf(
        "\nsemantic digest, plain mapping (%.0f bytes of canonical text): %.0f ns\n"
        "  vs EVP_Digest SHA-256 of the text:            %.0f ns  ratio %.2f (goal <= %.2f)%s\n"
        "  vs SHA-256 alone, context kept between calls: %.0f ns  ratio %.2f\n",
        summary_.at("bytes"), summary_.at("ours_ns"), summary_.at("sha256_ns"), ratio, goal,
        ratio <= goal ? "" : "  ABOVE GOAL", summary_.at("bare_sha256_ns"), summary_.at("bare_ratio"));
  }

 private:
  std::map<std::string, double> summary_;
};

}  // namespace

int main(int argc, char** argv) {
  // `--print_digest`: the digest of the benchmarked value, for the comparison
  // script to check against its own.
  if (argc == 2 && std::string_view(argv[1]) == "--print_digest") {
    std::printf("%s\n", tessary::core::semantic_digest(cache_key_value()).c_str());
    return 0;
  }
  // Machine-readable runs (compare_semantic_digest.py asks for JSON) keep the
  // library's own reporter and print nothing else.
  bool console = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--benchmark_format=") && arg != "--benchmark_format=console") console = false;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!console) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print(1.5);
  }
  benchmark::Shutdown();
  return 0;
}
