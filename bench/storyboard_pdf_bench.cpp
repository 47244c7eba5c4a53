// A 16-page storyboard PDF of 2000 x 1000 renders over HTTP (the shipped
// service, its previews and export folder on a real disk) against the work it
// comes down to done bare in this process: decoding the same 16 PNG files
// and deflating their RGB bytes with zlib's default level, in alternating
// turns (goal: at most 1.3). The route also writes the PDF, copies it into
// the export folder and answers over HTTP; those are its overheads.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

#include "bench_support.hpp"
#include "core/json_text.hpp"
#include "image_io/image_decode.hpp"
#include "server/app_state.hpp"
#include "server/preview_proxy.hpp"
#include "service_bench_support.hpp"
#include "settings/config_store.hpp"
#include "support/loopback_client.hpp"

namespace {

using namespace tessary;
using core::Json;
namespace fs = std::filesystem;

constexpr int WIDTH = 2000;
constexpr int HEIGHT = 1000;
constexpr int PAGES = 16;

struct Fixture {
  std::unique_ptr<bench::BenchService> service;
  std::vector<fs::path> files;
  Json pages = Json::array();
  fs::path exports;

  Fixture() {
    service = std::make_unique<bench::BenchService>("storyboard-pdf", nullptr, server::HttpServerOptions{},
                                                    bench::disk_root());
    server::AppState& state = service->app().state();
    exports = service->data_root().parent_path() / "exports";
    fs::create_directories(exports);
    state.config_store->patch(Json{{"default_output_dir", exports.string()}});
    fs::create_directories(state.paths->previews);
    image_io::PixelArray pixels = bench::test_picture(WIDTH, HEIGHT);
    for (int i = 0; i < PAGES; ++i) {
      pixels.row(0)[0] = static_cast<std::uint8_t>(i);
      const fs::path file = state.paths->previews / ("compositor_live_bench_" + std::to_string(i) + ".png");
      const cv::Mat view(HEIGHT, WIDTH, CV_8UC4, pixels.data());
      cv::imwrite(file.string(), view, {cv::IMWRITE_PNG_COMPRESSION, 1});
      files.push_back(file);
      pages.push_back("/api/proxy/" + state.proxies->add(file));
    }
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void post_pdf(httplib::Client& client, const Json& pages) {
  const auto answer = client.Post(
      "/api/storyboard/pdf", core::to_compact_json(Json{{"pages", pages}, {"title", "Bench"}}), "application/json");
  if (!answer || answer->status != 200) {
    std::fprintf(stderr, "PDF failed: %s\n", answer ? answer->body.c_str() : "no answer");
    std::abort();
  }
  // The published copy and the preview would pile up; the next round makes new ones.
  const Json body = core::parse_json(answer->body);
  fs::remove(body.at("path").get<std::string>());
}

std::size_t decode_and_deflate(const std::vector<fs::path>& files) {
  std::size_t total = 0;
  for (const fs::path& file : files) {
    const image_io::DecodedSource decoded = image_io::read_source(file);
    const cv::Mat bgra(decoded.pixels.height(), decoded.pixels.width(), CV_8UC4,
                       const_cast<std::uint8_t*>(decoded.pixels.data()));
    cv::Mat rgb;
    cv::cvtColor(bgra, rgb, cv::COLOR_BGRA2RGB);
    const uLong size = static_cast<uLong>(rgb.total() * rgb.elemSize());
    std::vector<Bytef> out(compressBound(size));
    uLongf written = out.size();
    compress2(out.data(), &written, rgb.data, size, Z_DEFAULT_COMPRESSION);
    total += written;
  }
  return total;
}

void BM_StoryboardPdf(benchmark::State& state) {
  Fixture& f = fixture();
  auto client = test::loopback_client(f.service->port());
  client.set_keep_alive(true);
  bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state, [&] { post_pdf(client, f.pages); }, [&] { benchmark::DoNotOptimize(decode_and_deflate(f.files)); });
  }
  timer.report(state);
}
BENCHMARK(BM_StoryboardPdf)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  bench::RecordingReporter reporter;
  if (!bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("storyboard PDF of %d pages of %d x %d (%s)\n", PAGES, WIDTH, HEIGHT, bench::load_average().c_str());
  bench::print_pair_ratio(reporter, "BM_StoryboardPdf", "PDF route vs decode + deflate RGB", 1.3);
  return 0;
}
