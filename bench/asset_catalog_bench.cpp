// The reusable asset catalogue against the JSON and file work it comes down
// to, measured in alternation in the same run on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp), page cache warm for both, over
// a catalogue of 10,000 assets (about 20 MB):
// - `save` (one revision of an existing asset) against reading and parsing
//   the document and writing it twice with the same atomic write (goal 1.4x);
// - `list` against reading and parsing the document (1.5x);
// - `owned_image_hashes` against the same read and parse (1.3x);
// - `replace_presets` of nine lists of 100 entries into 9,100 other assets
//   (the cap of 10,000 once they are in) against the `save` anchor (1.5x).
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "prompt_catalogue.hpp"
#include "workflows/asset_catalog.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = tessary::workflows;
using tessary::core::Json;

struct Catalogue {
  fs::path file;
  fs::path presets_file;  // 9,100 assets, so the 900 presets fill it to the cap
  Json lists = Json::object();
};

const Catalogue& catalogue() {
  static const Catalogue built = [] {
    Catalogue c;
    const fs::path folder = tessary::bench::work_folder(tessary::bench::disk_root(), "asset_catalog");
    c.file = folder / "reusable-assets.json";
    Json document = tessary::bench::prompt_catalogue(10'000);
    tessary::core::write_file_atomic(c.file, tessary::core::to_indented_json(document, {.trailing_newline = true}));
    c.presets_file = folder / "presets" / "reusable-assets.json";
    fs::create_directories(c.presets_file.parent_path());
    document["assets"].erase(document["assets"].begin() + 9'100, document["assets"].end());
    tessary::core::write_file_atomic(c.presets_file,
                                     tessary::core::to_indented_json(document, {.trailing_newline = true}));
    for (const auto tool : lib::PRESET_TOOLS) {
      Json list = Json::array();
      for (int i = 0; i < 100; ++i) list.push_back({{"name", "Preset " + std::to_string(i)}, {"value", {{"i", i}}}});
      c.lists[std::string(tool)] = list;
    }
    return c;
  }();
  return built;
}

Json parsed(const fs::path& file) { return tessary::core::parse_json(tessary::core::read_file(file), {1u << 30, 512}); }

void parse_and_write_twice(const fs::path& file) {
  const Json document = parsed(file);
  const std::string text = tessary::core::to_indented_json(document, {.trailing_newline = true});
  tessary::core::write_file_atomic(fs::path(file.string() + ".anchor.backup"), text);
  tessary::core::write_file_atomic(fs::path(file.string() + ".anchor"), text);
}

void BM_SaveVsParseAndTwoWrites(benchmark::State& state) {
  const Catalogue& c = catalogue();
  lib::ReusableAssetCatalog catalog(c.file);
  int n = 0;
  tessary::bench::alternate_pair(
      state,
      [&] {
        benchmark::DoNotOptimize(
            catalog.save({{"type", "prompt"}, {"name", "Prompt 5"}, {"value", {{"n", ++n}}}}, std::string("asset-5")));
      },
      [&] { parse_and_write_twice(c.file); });
}
BENCHMARK(BM_SaveVsParseAndTwoWrites)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_ListVsParse(benchmark::State& state) {
  const Catalogue& c = catalogue();
  lib::ReusableAssetCatalog catalog(c.file);
  tessary::bench::alternate_pair(
      state, [&] { benchmark::DoNotOptimize(catalog.list()); }, [&] { benchmark::DoNotOptimize(parsed(c.file)); });
}
BENCHMARK(BM_ListVsParse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_OwnedHashesVsParse(benchmark::State& state) {
  const Catalogue& c = catalogue();
  lib::ReusableAssetCatalog catalog(c.file);
  tessary::bench::alternate_pair(
      state, [&] { benchmark::DoNotOptimize(catalog.owned_image_hashes()); },
      [&] { benchmark::DoNotOptimize(parsed(c.file)); });
}
BENCHMARK(BM_OwnedHashesVsParse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_ReplacePresetsVsParseAndTwoWrites(benchmark::State& state) {
  const Catalogue& c = catalogue();
  lib::ReusableAssetCatalog catalog(c.presets_file);
  tessary::bench::alternate_pair(
      state, [&] { benchmark::DoNotOptimize(catalog.replace_presets(c.lists)); },
      [&] { parse_and_write_twice(c.presets_file); });
}
BENCHMARK(BM_ReplacePresetsVsParseAndTwoWrites)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("\n%s\n", tessary::bench::load_average().c_str());
  tessary::bench::print_pair_ratio(reporter, "BM_SaveVsParseAndTwoWrites", "save / parse + two writes", 1.4);
  tessary::bench::print_pair_ratio(reporter, "BM_ListVsParse", "list / parse", 1.5);
  tessary::bench::print_pair_ratio(reporter, "BM_OwnedHashesVsParse", "owned hashes / parse", 1.3);
  tessary::bench::print_pair_ratio(reporter, "BM_ReplacePresetsVsParseAndTwoWrites",
                                   "replace presets / parse + two writes", 1.5);
  benchmark::Shutdown();
  tessary::bench::remove_work_folders();
  return 0;
}
