// Image Expand of a 4096 x 4096 16-bit BGRA source as the handler runs it
// (the source as a PNG data URL, the queued request on a fal fake that
// completes at once, the generated canvas downloaded and decoded, the source
// put back, the result stored) against its anchor measured side by side: one
// PNG encode of the source, one decode of the generated PNG and the copy of
// the source into the canvas. Everything the fake does to receive the request
// and send the answer is inside our figure. Prints the ratio beside the goal.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "nodes/cloud_image_tools.hpp"
#include "support/graph_run_support.hpp"
#include "support/provider_fakes.hpp"

namespace {

constexpr int SIDE = 4096;
constexpr int CANVAS_WIDTH = 7282;  // 16:9 around a 4096 x 4096 source

cv::Mat source_pixels() {
  static const cv::Mat pixels = [] {
    const tessary::image_io::PixelArray picture = tessary::bench::test_picture(SIDE);
    cv::Mat deep;
    tessary::image_io::mat_view(picture).convertTo(deep, CV_16U, 257.0);
    return deep;
  }();
  return pixels;
}

const std::string& generated_png() {
  static const std::string bytes = [] {
    cv::Mat canvas;
    cv::resize(source_pixels(), canvas, cv::Size(CANVAS_WIDTH, SIDE));
    cv::Mat colour;
    cv::cvtColor(canvas, colour, cv::COLOR_BGRA2BGR);
    colour.convertTo(colour, CV_8U, 1.0 / 257.0);
    std::vector<unsigned char> encoded;
    cv::imencode(".png", colour, encoded);
    return std::string(encoded.begin(), encoded.end());
  }();
  return bytes;
}

struct Fixture {
  tessary::test::TempDir dir{"bench-expand"};
  tessary::test::TestAuthority authority{dir.path()};
  tessary::test::TlsFake fake{authority};
  tessary::net::HttpClient client{fake.endpoints()};
  tessary::executor::testing::TestServices stores;
  tessary::executor::testing::RecordingContext run{stores.services()};
  tessary::image_io::ImageResult source;

  Fixture() {
    ::setenv("FAL_KEY", "bench-key", 1);
    auto& server = fake.server();
    server.Post("/fal-ai/flux-2-pro/outpaint", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"request_id":"req-1"})", "application/json");
    });
    server.Get("/fal-ai/flux-2-pro/requests/req-1/status", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"status":"COMPLETED"})", "application/json");
    });
    server.Get("/fal-ai/flux-2-pro/requests/req-1", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"images":[{"url":"https://fal.media/generated.png"}]})", "application/json");
    });
    server.Get("/generated.png", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(generated_png(), "image/png");
    });
    source = stores.image_store.persist(source_pixels(), {.space = "srgb", .has_alpha = false, .name = "big"});
  }
};

void BM_ImageExpandVsEncodeDecodeCopy(benchmark::State& state) {
  static Fixture f;
  tessary::core::Mapping inputs;
  inputs.set("image", f.source.to_value());
  tessary::core::Mapping params;
  params.set("model", tessary::core::Value("flux_2_pro"));
  const auto reference = [] {
    std::vector<unsigned char> encoded;
    cv::imencode(".png", source_pixels(), encoded);
    benchmark::DoNotOptimize(encoded.data());
    const std::string& bytes = generated_png();
    const cv::Mat decoded = cv::imdecode(
        cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data())), cv::IMREAD_COLOR);
    cv::Mat canvas;
    decoded.convertTo(canvas, CV_16U, 257.0);
    cv::cvtColor(canvas, canvas, cv::COLOR_BGR2BGRA);
    source_pixels().copyTo(canvas(cv::Rect(1593, 0, SIDE, SIDE)));
    benchmark::DoNotOptimize(canvas.data);
  };
  const auto ours = [&] {
    tessary::executor::NodeContext::Setup setup;
    setup.job_context = &f.run;
    tessary::executor::NodeContext context(std::move(setup));
    benchmark::DoNotOptimize(tessary::nodes::image_expand_handler(f.client, context, params, inputs));
  };
  tessary::bench::alternate_pair(state, ours, reference);
}
BENCHMARK(BM_ImageExpandVsEncodeDecodeCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  if (const auto* c = reporter.counters("BM_ImageExpandVsEncodeDecodeCopy")) {
    const double ratio = c->at("ratio");
    std::printf("%-44s %8.1f ms vs %8.1f ms  ratio %.2f (goal <= 1.30)%s\n", "Image Expand 4096x4096 16-bit",
                c->at("ours_ms"), c->at("reference_ms"), ratio, ratio <= 1.30 ? "" : "  ABOVE GOAL");
  }
  return 0;
}
