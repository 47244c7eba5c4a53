// A Compositor run over HTTP against what it cannot do without. Three 3840 x
// 2160 Solid Color images are wired into a Compositor of three placed layers
// (one rotated, two half transparent); the graph is posted to POST /api/run
// of the real service, its data root on a real disk ($TESSARY_BENCH_DISK_DIR,
// default /var/tmp), and followed to its terminal event. Beside it, in the
// same iteration, the same state is rendered in-process with
// `render_composite` from the three images already decoded, and the result is
// stored with `ImageStore::persist` in a store on the same disk. Each round
// nudges the bottom layer's opacity so both sides render and store a new
// image; the colours stay cached in the node cache after the warm-up, as they
// would for a user editing the composition. Prints the ratio (goal <= 1.2).
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "creative/compositor_render.hpp"
#include "image_io/image_store.hpp"
#include "service_bench_support.hpp"

namespace {

using namespace tessary;
using core::Json;

constexpr int WIDTH = 3840;
constexpr int HEIGHT = 2160;
const char* const COLOURS[] = {"#3366ccff", "#cc663380", "#22aa44c0"};

Json state_for(int round) {
  Json layers = Json::array();
  layers.push_back({{"layer_id", "a"}, {"kind", "image"}, {"opacity", 0.5 + 0.0001 * round}});
  layers.push_back(
      {{"layer_id", "b"}, {"kind", "image"}, {"scale", 0.7}, {"rotation", 12}, {"blend_mode", "multiply"}});
  layers.push_back({{"layer_id", "c"}, {"kind", "image"}, {"scale", 0.5}, {"x", 0.6}, {"blend_mode", "screen"}});
  return {{"version", 5},
          {"canvas", {{"width", WIDTH}, {"height", HEIGHT}, {"background", {0, 0, 0, 0}}}},
          {"layers", layers},
          {"sources", Json::object()}};
}

Json graph_for(int round) {
  Json nodes = Json::array();
  Json edges = Json::array();
  for (int i = 0; i < 3; ++i) {
    const std::string id = "colour" + std::to_string(i);
    nodes.push_back({{"id", id},
                     {"type", "solid_color"},
                     {"params", {{"color", COLOURS[i]}, {"width", WIDTH}, {"height", HEIGHT}}}});
    edges.push_back({{"id", "e" + std::to_string(i)},
                     {"source", id},
                     {"source_port", "image"},
                     {"target", "comp"},
                     {"target_port", "images::" + std::to_string(i)}});
  }
  nodes.push_back(
      {{"id", "comp"}, {"type", "plugin.compositor.compositor"}, {"params", {{"state", state_for(round)}}}});
  return {{"schema_version", 1}, {"id", "bench"}, {"name", "Compositor"}, {"nodes", nodes}, {"edges", edges}};
}

// The three colours as the render receives them: the topmost layer takes
// the first wired image.
std::vector<image_io::PixelArray> colours() {
  std::vector<image_io::PixelArray> out;
  const std::array<std::array<std::uint8_t, 4>, 3> bgra = {
      {{0xcc, 0x66, 0x33, 0xff}, {0x33, 0x66, 0xcc, 0x80}, {0x44, 0xaa, 0x22, 0xc0}}};
  for (const auto& colour : bgra) {
    image_io::PixelArray pixels(HEIGHT, WIDTH, 8);
    for (std::size_t i = 0; i < pixels.size_bytes(); ++i) pixels.data()[i] = colour[i % 4];
    out.push_back(std::move(pixels));
  }
  return out;
}

void BM_CompositorRunAgainstRenderAndPersist(benchmark::State& state) {
  bench::BenchService service("compositor-node", {}, {}, bench::disk_root());
  httplib::Client poster("127.0.0.1", service.port());
  httplib::Client reader("127.0.0.1", service.port());
  for (httplib::Client* client : {&poster, &reader}) client->set_read_timeout(600, 0);
  const std::filesystem::path store_folder = bench::work_folder(bench::disk_root(), "compositor-node-store");
  const image_io::ImageStore store(store_folder / "images");
  const std::vector<image_io::PixelArray> pixels = colours();
  const creative::LayerSources sources = {{"c", &pixels[0]}, {"b", &pixels[1]}, {"a", &pixels[2]}};

  int round = 0;
  bench::run_to_end(poster, reader, graph_for(++round));  // warm-up: the colours enter the node cache
  bench::PairTimer timer;
  for (auto _ : state) {
    const int now = ++round;
    timer.ours([&] { bench::run_to_end(poster, reader, graph_for(now)); });
    timer.reference([&] {
      const creative::CompositorState composition = creative::CompositorState::from_dict(state_for(now));
      const image_io::PixelArray result = creative::render_composite(composition, sources, {.skip_missing = true});
      benchmark::DoNotOptimize(
          store.persist(result, {.space = "srgb", .icc = std::nullopt, .has_alpha = true, .name = "composite"}));
    });
  }
  timer.report(state);
}
BENCHMARK(BM_CompositorRunAgainstRenderAndPersist)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  for (const auto& [run, values] : reporter.all_counters()) {
    const auto ratio = values.find("ratio");
    if (ratio == values.end()) continue;
    std::printf(
        "Compositor over HTTP / render_composite + persist: ratio %.2f (goal <= 1.2; ours %.1f ms, reference "
        "%.1f ms; %s)\n",
        ratio->second, values.at("ours_ms"), values.at("reference_ms"), tessary::bench::load_average().c_str());
  }
  tessary::bench::remove_work_folders();
  return 0;
}
