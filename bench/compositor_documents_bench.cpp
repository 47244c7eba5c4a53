// The compositor's documents against the JSON work they cannot avoid, each
// measured side by side in the same run and printed as a ratio:
// - normalize_paint of a paint document at its caps (2,000 strokes, 250,000
//   points) against parse_json of its text;
// - a 200-layer state (masks, effects, text) read and written against
//   parse_json plus to_compact_json of its text;
// - CompositorPixelCache::get hits on 8 threads against a mutex-guarded
//   unordered_map lookup of the same keys;
// - validate_brainstorm_asset_panel of a 6 MiB, 1,000-item panel against
//   parse_json of its text plus ICU's NFC of every text in it.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/json_text.hpp"
#include "core/unicode_forms.hpp"
#include "creative/brainstorm_panel.hpp"
#include "creative/compositor_state.hpp"
#include "creative/paint_document.hpp"
#include "creative/pixel_cache.hpp"

namespace tessary {
namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs both sides once per iteration and prints their means and ratio.
template <typename Ours, typename Reference>
void side_by_side(benchmark::State& state, const char* reference_name, Ours ours_once, Reference reference_once) {
  // Our side runs first in each iteration. A callback's results are built and destroyed inside its
  // own timed span, so freeing memory counts for the side that allocated it. The library's own
  // time column covers both sides together; the counters below are what separates them.
  double ours = 0.0;
  double reference = 0.0;
  for (auto _ : state) {
    auto start = Clock::now();
    ours_once();
    ours += seconds_since(start);
    start = Clock::now();
    reference_once();
    reference += seconds_since(start);
  }
  state.counters["ours_ms"] = ours / static_cast<double>(state.iterations()) * 1e3;
  state.counters[reference_name] = reference / static_cast<double>(state.iterations()) * 1e3;
  // Taken from the sums, so it does not depend on how many iterations the library chose.
  state.counters["ratio"] = ours / reference;
}

// 2,000 strokes of 125 points each make exactly 250,000 points, so both caps are reached and
// neither is passed. The coordinates stay between 0 and 1: the largest are 0.124 and 0.9995.
std::string capped_paint_text() {
  Json strokes = Json::array();
  for (int s = 0; s < 2000; ++s) {
    Json points = Json::array();
    for (int p = 0; p < 125; ++p) points.push_back(Json::array({0.001 * p, 0.0005 * s, 0.5}));
    // The points are moved, not copied, into the stroke. The array is declared inside the loop, so
    // the next stroke starts with a fresh one.
    strokes.push_back(Json{{"mode", "paint"}, {"color", "#202027"}, {"size", 0.01}, {"points", std::move(points)}});
  }
  return core::to_compact_json(Json{{"width", 2048}, {"height", 1024}, {"strokes", std::move(strokes)}});
}

// Our side receives the document already parsed, while the reference parses the text each time.
// The ratio therefore sets normalising alone against parsing alone.
void BM_NormalizePaintAtCaps(benchmark::State& state) {
  const std::string text = capped_paint_text();
  const Json document = core::parse_json(text);
  side_by_side(
      state, "parse_ms", [&] { benchmark::DoNotOptimize(creative::normalize_paint(document)); },
      [&] { benchmark::DoNotOptimize(core::parse_json(text)); });
}
BENCHMARK(BM_NormalizePaintAtCaps)->Unit(benchmark::kMillisecond);

// Each layer has a mask of 4 strokes with 32 points, so the whole state carries 25,600 mask
// points. Text and image layers alternate, but both kinds carry the text, effects and mask blocks,
// which makes the layers equally heavy to read.
std::string state_text() {
  Json layers = Json::array();
  for (int i = 0; i < 200; ++i) {
    Json mask_strokes = Json::array();
    for (int s = 0; s < 4; ++s) {
      Json points = Json::array();
      for (int p = 0; p < 32; ++p) points.push_back(Json::array({0.03 * p, 0.1 * s, 1.0}));
      mask_strokes.push_back(Json{{"mode", "erase"}, {"points", std::move(points)}});
    }
    layers.push_back(Json{
        {"layer_id", "layer-" + std::to_string(i)},
        {"kind", i % 2 == 0 ? "text" : "image"},
        {"name", "Layer " + std::to_string(i)},
        {"text", {{"content", "Hello world"}, {"font_size", 0.05}, {"color", "#FFAA00"}}},
        {"effects", {{"shadow_enabled", true}, {"glow_enabled", true}, {"glow_radius", 0.1}}},
        {"mask", {{"strokes", std::move(mask_strokes)}, {"feather", 0.02}}},
        {"x", 0.25},
        {"rotation", 45},
        {"blend_mode", "multiply"},
    });
  }
  return core::to_compact_json(Json{{"version", 6}, {"layers", std::move(layers)}});
}

// Our side goes from the parsed document to a state and back to a document. It neither parses nor
// writes text, whereas the reference does both.
void BM_CompositorStateReadWrite(benchmark::State& state) {
  const std::string text = state_text();
  const Json document = core::parse_json(text);
  side_by_side(
      state, "json_ms", [&] { benchmark::DoNotOptimize(creative::CompositorState::from_dict(document).to_dict()); },
      [&] { benchmark::DoNotOptimize(core::to_compact_json(core::parse_json(text))); });
}
BENCHMARK(BM_CompositorStateReadWrite)->Unit(benchmark::kMillisecond);

// LOOKUPS counts per thread, so one timed run makes 8 x 200,000 = 1,600,000 lookups over 64 keys.
constexpr int THREADS = 8;
constexpr int KEYS = 64;
constexpr int LOOKUPS = 200000;

// Both containers are filled before the loop with the same keys, so the threads only read and no
// lookup in the map can miss.
void BM_PixelCacheHits(benchmark::State& state) {
  creative::CompositorPixelCache cache(64u << 20);
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const cv::Mat>> map;
  std::vector<std::string> keys;
  for (int k = 0; k < KEYS; ++k) {
    keys.push_back("paint:" + std::to_string(k) + ":0123456789abcdef");
    // The map keeps the pointer that put returned. The pictures are tiny, 16 x 16 x 4 = 1,024
    // bytes each or 65,536 for all 64 keys, because it is the lookup that is measured and not the
    // pixels.
    auto stored = cache.put(keys.back(), std::make_shared<cv::Mat>(16, 16, CV_8UC4));
    map.emplace(keys.back(), stored);
  }
  // The time includes starting and joining the threads, equally for both sides. The callable is
  // shared by all eight threads, so it must tolerate concurrent calls.
  const auto run_threads = [&](auto lookup) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      // The thread number is captured by value because the loop changes t while earlier threads
      // are still starting. Everything else is captured by reference, which holds because all
      // threads are joined before this function returns.
      threads.emplace_back([&, t] {
        // The offset by t makes the threads begin at different keys: thread 3 starts at key 3 and
        // wraps round to key 0 after key 63.
        for (int i = 0; i < LOOKUPS; ++i) benchmark::DoNotOptimize(lookup(keys[(i + t) % KEYS]));
      });
    }
    for (auto& thread : threads) thread.join();
    return seconds_since(start);
  };
  double ours = 0.0;
  double reference = 0.0;
  const auto ours_once = [&] { ours += run_threads([&](const std::string& key) { return cache.get(key); }); };
  const auto reference_once = [&] {
    reference += run_threads([&](const std::string& key) {
      // The lambda returns the shared_ptr by value, and that copy is made before the lock is
      // released. The result of find is used unchecked since every key was inserted above.
      const std::lock_guard lock(mutex);
      return map.find(key)->second;
    });
  };
  // Alternating which side runs first keeps a warm-up or a neighbour's load
  // from favouring one of them.
  bool ours_first = true;
  for (auto _ : state) {
    if (ours_first) {
      ours_once();
      reference_once();
    } else {
      reference_once();
      ours_once();
    }
    ours_first = !ours_first;
  }
  state.counters["ours_ms"] = ours / static_cast<double>(state.iterations()) * 1e3;
  state.counters["map_ms"] = reference / static_cast<double>(state.iterations()) * 1e3;
  state.counters["ratio"] = ours / reference;
}
// The work happens on other threads, so the main thread's CPU time would be close to nothing; real
// time lets the library choose a sensible number of iterations.
BENCHMARK(BM_PixelCacheHits)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 items: notes and prompts carrying most of the 6 MiB in mixed-script
// text, images and videos with path and result sources.
std::string brainstorm_panel_text() {
  // One sentence is 62 bytes of UTF-8 and is appended whole, so no multi-byte character is cut. A
  // text stops growing once it reaches 11,800 bytes, which takes 191 sentences or 11,842 bytes.
  const std::string sentence =
      "Caf\xc3\xa9 lights at dusk \xe2\x80\x94 warm amber, soft grain; \xe6\x98\xa0\xe7\x94\xbb \xf0\x9f\x8e\xac\r\n";
  Json items = Json::array();
  for (int i = 0; i < 1000; ++i) {
    Json item{{"id", "item-" + std::to_string(i)},
              {"frame", {{"x", 12.5 * i}, {"y", -3 * i}, {"width", 320}, {"height", 180}, {"rotation", 365.5}}},
              {"z", i}};
    // The remainder of i / 4 picks the kind: 0 note, 1 prompt, 2 image, 3 video, 250 items of
    // each. The 500 notes and prompts hold 5,921,000 bytes of text before JSON escaping.
    if (i % 4 < 2) {
      std::string text;
      while (text.size() < 11800) text += sentence;
      item["kind"] = i % 4 == 0 ? "note" : "prompt";
      item["text"] = std::move(text);
    } else if (i % 4 == 2) {
      item["kind"] = "image";
      item["source"] = {
          {"kind", "path"}, {"mode", "linked"}, {"path", "/home/user/Pictures/shot-" + std::to_string(i) + ".png"}};
      item["crop"] = {{"x", 0.1}, {"y", 0.1}, {"width", 0.8}, {"height", 0.8}};
    } else {
      item["kind"] = "video";
      item["source"] = {{"kind", "result"},
                        {"name", "Clip " + std::to_string(i)},
                        {"result",
                         {{"path", "/home/user/.local/share/clip-" + std::to_string(i) + ".mp4"},
                          {"content_sha256", std::string(64, 'A')},
                          {"width", 1920},
                          {"height", 1080},
                          {"source_mtime_ns", "0001700000000000000000"},
                          {"duration_seconds", 12.5},
                          {"has_audio", true}}}};
    }
    items.push_back(std::move(item));
  }
  return core::to_compact_json(Json{{"schema_version", 1},
                                    {"id", "panel-1"},
                                    {"title", "Mood board"},
                                    {"color", "#AABBCC"},
                                    {"bounds", {{"x", 0}, {"y", 0}, {"width", 4000}, {"height", 3000}}},
                                    {"expanded_bounds", {{"x", 0}, {"y", 0}, {"width", 4000}, {"height", 3000}}},
                                    {"shrunk", false},
                                    {"viewport", {{"x", 0}, {"y", 0}, {"zoom", 1}}},
                                    {"items", std::move(items)}});
}

// Walks the document depth first and composes each string value. Iterating a JSON object yields
// its values, so keys are not composed; numbers, booleans and null are passed over.
void compose_texts(const Json& value) {
  if (value.is_string()) {
    benchmark::DoNotOptimize(core::nfc(value.get_ref<const std::string&>()));
  } else if (value.is_structured()) {
    for (const Json& child : value) compose_texts(child);
  }
}

void BM_BrainstormPanelValidation(benchmark::State& state) {
  const std::string text = brainstorm_panel_text();
  const Json panel = core::parse_json(text);
  state.counters["panel_bytes"] = static_cast<double>(text.size());
  side_by_side(
      state, "parse_nfc_ms", [&] { benchmark::DoNotOptimize(creative::validate_brainstorm_asset_panel(panel)); },
      [&] {
        // Parsed anew in each iteration, because the reference stands for the whole path from text
        // to composed strings, while our side starts from the parsed panel.
        const Json parsed = core::parse_json(text);
        compose_texts(parsed);
      });
}
BENCHMARK(BM_BrainstormPanelValidation)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessary

BENCHMARK_MAIN();
