// The compositor editor's routes against the work they come down to, in
// alternating turns in one run (the service's data root on a real disk):
// - an unchanged draft answered from its file (the route's own function on
//   the running service) against SHA-256 of the state's canonical JSON and
//   one `stat` per source (goal: at most 2);
// - a new 4096 x 4096 draft of five image layers whose sources the preview
//   cache holds, against `render_composite` and `write_proxy_png` on the
//   same decoded sources (goal: at most 1.15);
// - a cold text tile against `render_text_layer`, our PNG encoder and Base64
//   (goal: at most 1.1);
// - WOFF of DejaVu Sans against zlib's `compress2` on each of its tables
//   (goal: at most 1.2).
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "bench_support.hpp"
#include "core/byte_encoding.hpp"
#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "creative/compositor_render.hpp"
#include "creative/compositor_state.hpp"
#include "creative/font_faces.hpp"
#include "creative/text_layers.hpp"
#include "image_io/encoder_options.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/image_export.hpp"
#include "image_io/image_store.hpp"
#include "image_io/npy_format.hpp"
#include "server/app_state.hpp"
#include "server/compositor_previews.hpp"
#include "server/compositor_text_tiles.hpp"
#include "server/route_services.hpp"
#include "service_bench_support.hpp"

namespace {

using namespace tessary;
using core::Json;
namespace fs = std::filesystem;

constexpr int CANVAS = 4096;
constexpr int SOURCE_SIDE = 1024;
constexpr int LAYERS = 5;
constexpr const char* SESSION = "0b8e4c1e5d7a4f3b9c2d1a2b3c4d5e6f";
// The WOFF benchmark reads this file directly, so the font has to be installed at this path; the
// text tiles ask for the same face by its family name.
constexpr const char* DEJA_VU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// What the two draft benchmarks share: a running service, the preview services taken from its
// state, and five stored pictures both as paths and as decoded pixels. The service is declared
// first and so is destroyed last, after the services derived from it.
struct Fixture {
  std::unique_ptr<bench::BenchService> service;
  std::unique_ptr<server::CompositorPreviewServices> services;
  server::DraftPreviewTokens tokens;
  server::DraftRenders renders;
  std::vector<fs::path> paths;
  std::vector<image_io::PixelArray> pixels;

  Fixture() {
    service = std::make_unique<bench::BenchService>("compositor-editor", nullptr, server::HttpServerOptions{},
                                                    bench::disk_root());
    services = std::make_unique<server::CompositorPreviewServices>(
        server::compositor_preview_services_of(service->app().state()));
    // The store works on the service's own image folder, so the drafts can refer to these pictures
    // by path.
    const image_io::ImageStore store(service->app().state().paths->images);
    image_io::PixelArray picture = bench::test_picture(SOURCE_SIDE, SOURCE_SIDE);
    for (int i = 0; i < LAYERS; ++i) {
      picture.row(0)[0] = static_cast<std::uint8_t>(i);  // a record of its own
      paths.push_back(store.persist(picture).path);
      // Read back from the stored file, so the reference composes the same pixels that the service
      // finds behind the path.
      pixels.push_back(image_io::read_npy_bgra(paths.back()));
    }
  }

  // Five image layers, each placed a little differently by `variant`.
  Json state(int variant) const {
    // Variants differ only in x, by a millionth per step: layer 2 of variant 3 lies at 0.500003.
    // That changes the state's JSON, and with it the draft, while the work of drawing it stays
    // practically the same.
    Json layers = Json::array();
    Json sources = Json::object();
    for (int i = 0; i < LAYERS; ++i) {
      const std::string id = "layer" + std::to_string(i);
      layers.push_back({{"layer_id", id},
                        {"kind", "image"},
                        {"x", 0.2 + 0.15 * i + 1e-6 * variant},
                        {"y", 0.5},
                        {"scale", 0.6},
                        {"opacity", 0.9}});
      // Sources are found by layer id, so this key must equal the layer_id above. The reference in
      // the new-draft benchmark builds the same names again.
      sources[id] = {{"kind", "linked"}, {"path", paths[static_cast<std::size_t>(i)].string()}};
    }
    return {{"version", 4},
            {"canvas", {{"width", CANVAS}, {"height", CANVAS}, {"background", Json::array({0, 0, 0, 255})}}},
            {"layers", layers},
            {"sources", sources}};
  }
  Json body(int variant) const { return {{"state", state(variant)}, {"session_id", SESSION}}; }
};

Fixture& fixture() {
  // Built on the first call, so the service is not started when only the text tile or WOFF
  // benchmark is selected. Later callers get the same instance, including the drafts that earlier
  // benchmarks left in it.
  static Fixture instance;
  return instance;
}

void BM_UnchangedDraft(benchmark::State& state) {
  Fixture& f = fixture();
  const Json body = f.body(0);
  server::compositor_draft_preview(*f.services, f.tokens, f.renders, body);  // the file now exists
  bench::PairTimer timer;
  for (auto _ : state) {
    // Both closures run in each iteration, and the timer receives the state because the benchmark
    // uses manual time. The same pattern serves all four benchmarks of this program.
    timer.alternate(
        state,
        [&] { benchmark::DoNotOptimize(server::compositor_draft_preview(*f.services, f.tokens, f.renders, body)); },
        [&] {
          // Only the state is hashed, not the session id around it. The loop then asks the file
          // system about each of the five sources.
          benchmark::DoNotOptimize(core::sha256_hex(core::to_canonical_json(body.at("state"))));
          for (const fs::path& path : f.paths) {
            struct stat info {};
            benchmark::DoNotOptimize(::stat(path.c_str(), &info));
          }
        });
  }
  timer.report(state);
}
BENCHMARK(BM_UnchangedDraft)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(2000);

void BM_NewDraft(benchmark::State& state) {
  Fixture& f = fixture();
  server::compositor_draft_preview(*f.services, f.tokens, f.renders, f.body(1));  // the sources are now cached
  // The reference writes its PNG under the same disk root as the service's data, so both sides pay
  // for the same kind of storage.
  const fs::path anchor = bench::work_folder(bench::disk_root(), "compositor-editor-anchor") / "anchor.png";
  // Variant 0 belongs to the unchanged-draft benchmark and 1 was just used to warm the source
  // cache, so counting starts at 2 and each iteration asks for a draft not yet rendered.
  int variant = 2;
  bench::PairTimer timer;
  for (auto _ : state) {
    const Json body = f.body(variant++);
    // Prepared outside the timer: the reference gets a finished composition, while the route has
    // to read the state from the body itself.
    const creative::CompositorState composition = creative::CompositorState::from_dict(body.at("state"));
    timer.alternate(
        state,
        [&] { benchmark::DoNotOptimize(server::compositor_draft_preview(*f.services, f.tokens, f.renders, body)); },
        [&] {
          creative::LayerSources sources;
          for (int i = 0; i < LAYERS; ++i) {
            // The map holds pointers into the fixture's decoded pictures, not copies, so that
            // vector must not grow while a render uses them.
            sources.emplace("layer" + std::to_string(i), &f.pixels[static_cast<std::size_t>(i)]);
          }
          creative::RenderOptions options;
          options.skip_missing = true;
          const image_io::PixelArray composite = creative::render_composite(composition, sources, options);
          image_io::write_proxy_png(composite, anchor, CANVAS);
        });
  }
  timer.report(state);
}
BENCHMARK(BM_NewDraft)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

// The number in the caption makes each request's text unique, so a tile cached for one request
// cannot answer another. The size must match the 1920 x 1080 that the reference renders.
Json tile_request(int i) {
  return {{"text",
           {{"content", "Draft caption number " + std::to_string(i) + " wrapped over a few lines of the tile"},
            {"font_family", "DejaVu Sans"},
            {"font_size", 0.06}}},
          {"width", 1920},
          {"height", 1080}};
}

void BM_ColdTextTile(benchmark::State& state) {
  server::FontFaceCache faces;
  server::TextTileCache tiles(faces);
  // The loop counts from 0, so the caption with -1 is never asked for again: this call warms the
  // font face without warming any measured tile.
  tiles.render_text_tile(tile_request(-1));  // the face is re-encoded once, not per tile
  int i = 0;
  bench::PairTimer timer;
  for (auto _ : state) {
    const Json request = tile_request(i++);
    timer.alternate(
        state, [&] { benchmark::DoNotOptimize(tiles.render_text_tile(request)); },
        [&] {
          creative::Layer layer = creative::Layer::with_id("live-text");
          layer.kind = "text";
          // Reading the text settings is part of the reference's time, because the tile function
          // too starts from the raw request.
          layer.text = creative::TextSettings::from_dict(request.at("text"));
          const image_io::PixelArray tile = creative::render_text_layer(layer, 1920, 1080);
          const std::string png = image_io::encode_image_bytes(image_io::CodecImage::view(tile), "png", {});
          benchmark::DoNotOptimize("data:image/png;base64," + core::base64_encode(png));
        });
  }
  timer.report(state);
}
BENCHMARK(BM_ColdTextTile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

void BM_WoffDejaVuSans(benchmark::State& state) {
  const std::string font = core::read_file(DEJA_VU);
  // Reads a big-endian number of up to four bytes: 0x01 0x02 gives 258. The cast to unsigned char
  // keeps bytes above 127 from being sign-extended. There is no range check, so the caller must
  // stay within the font.
  const auto be = [&](std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int b = 0; b < bytes; ++b)
      value = (value << 8) | static_cast<unsigned char>(font[at + static_cast<std::size_t>(b)]);
    return value;
  };
  // An sfnt font file stores its number of tables as two bytes at offset 4.
  const std::uint32_t tables = be(4, 2);
  bench::PairTimer timer;
  std::vector<Bytef> packed;
  for (auto _ : state) {
    timer.alternate(
        state, [&] { benchmark::DoNotOptimize(creative::woff_font(font)); },
        [&] {
          std::size_t total = 0;
          for (std::uint32_t t = 0; t < tables; ++t) {
            // The table directory starts at byte 12 with 16 bytes per entry: tag, checksum, offset
            // and length, four bytes each. For table 2 the entry starts at 44, so its offset is
            // read at 52 and its length at 56.
            const std::uint32_t offset = be(12 + 16 * t + 8, 4);
            const std::uint32_t length = be(12 + 16 * t + 12, 4);
            // The size goes in as the room available and comes back as the compressed length.
            // compressBound gives the worst case, so compress2 cannot run out of room. The buffer
            // lives outside the loop and keeps its capacity, so it soon stops allocating.
            uLongf size = compressBound(length);
            packed.resize(size);
            compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(font.data() + offset), length,
                      Z_DEFAULT_COMPRESSION);
            total += size;
          }
          benchmark::DoNotOptimize(total);
        });
  }
  timer.report(state);
}
BENCHMARK(BM_WoffDejaVuSans)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace

// Runs the benchmarks first and prints the ratios afterwards from what the reporter recorded, so
// each name given below must match its benchmark function. The last argument is the goal from the
// head of the file; the exit code does not depend on whether it was met.
int main(int argc, char** argv) {
  bench::RecordingReporter reporter;
  if (!bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("compositor editor routes (%s)\n", bench::load_average().c_str());
  bench::print_pair_ratio(reporter, "BM_UnchangedDraft", "unchanged draft vs state hash + a stat per source", 2.0);
  bench::print_pair_ratio(reporter, "BM_NewDraft", "new 4096^2 draft of 5 layers vs render + proxy PNG", 1.15);
  bench::print_pair_ratio(reporter, "BM_ColdTextTile", "cold text tile vs render + PNG + Base64", 1.1);
  bench::print_pair_ratio(reporter, "BM_WoffDejaVuSans", "WOFF of DejaVu Sans vs zlib on its tables", 1.2);
  bench::remove_work_folders();
  return 0;
}
