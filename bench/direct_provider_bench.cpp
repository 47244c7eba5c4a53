// The direct provider nodes against their anchors, side by side in the same
// run, on HTTPS fakes on loopback that answer at once:
// - an OpenAI edit through the handler, of a stored 4096 x 4096 16-bit
//   ICC-tagged source with a mask (both read from the store, brought to 8
//   bits, prepared losslessly, the mask's alpha made, the multipart POST sent
//   once, the small answer decoded and stored), against reading and
//   preparing that pair the same way and one bare libcurl POST of the same
//   bytes;
// - the SAM 3 node finishing three masks fal returned inline at 2048 x 2048
//   for a 4096 x 4096 source (decoded, turned into planes, resized and
//   stored), against decoding the three PNGs and one linear resize each.
// Everything the fakes do is inside our figures. Prints each ratio beside
// its goal.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bare_curl_post.hpp"
#include "bench_support.hpp"
#include "core/byte_encoding.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "nodes/openai_image_nodes.hpp"
#include "nodes/sam3_mask_node.hpp"
#include "providers/provider_input_preparation.hpp"
#include "support/graph_run_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/provider_models_support.hpp"

namespace {

using tessary::core::Json;

constexpr int SIDE = 4096;
constexpr int MASK_SIDE = 2048;

std::string png_bytes(const cv::Mat& pixels) {
  std::vector<unsigned char> encoded;
  if (!cv::imencode(".png", pixels, encoded)) std::abort();
  return std::string(encoded.begin(), encoded.end());
}

// Stands in for an embedded colour profile: the store keeps it and it marks
// the source as one that must never pass a lossy encoding.
std::string profile_bytes() {
  std::string bytes(3144, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  return bytes;
}

// A three-colour mask of a disc, as SAM 3 returns masks.
cv::Mat mask_picture(int side, int shift) {
  cv::Mat mask(side, side, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::circle(mask, cv::Point(side / 2 + shift, side / 2), side / 3, cv::Scalar(255, 255, 255), cv::FILLED);
  return mask;
}

struct Fixture {
  tessary::test::TempDir dir{"bench-direct"};
  tessary::test::TestAuthority authority{dir.path()};
  tessary::test::TlsFake fake{authority};
  tessary::net::HttpClient client{fake.endpoints()};
  tessary::executor::testing::TestServices stores;
  tessary::executor::testing::RecordingContext run{stores.services()};
  tessary::image_io::ImageResult source;
  tessary::image_io::ImageResult mask;
  std::vector<std::string> sam3_masks;

  Fixture() {
    ::setenv("OPENAI_API_KEY", "bench-key", 1);
    const std::string answer =
        R"({"data":[{"b64_json":")" + tessary::core::base64_encode(png_bytes(cv::Mat(64, 64, CV_8UC3))) + R"("}]})";
    auto& server = fake.server();
    server.Post("/v1/images/edits", [answer](const httplib::Request&, httplib::Response& response) {
      response.set_content(answer, "application/json");
    });
    for (int i = 0; i < 3; ++i) sam3_masks.push_back(png_bytes(mask_picture(MASK_SIDE, 40 * i)));
    cv::Mat deep;
    tessary::image_io::mat_view(tessary::bench::test_picture(SIDE)).convertTo(deep, CV_16U, 257.0);
    source =
        stores.image_store.persist(deep, {.space = "srgb", .icc = profile_bytes(), .has_alpha = false, .name = "big"});
    // A soft mask over the whole frame (every sample edited a little), so the
    // shrink that fits the pair into the input limit keeps all of it.
    cv::Mat grey(SIDE, SIDE, CV_8UC1);
    for (int x = 0; x < SIDE; ++x) grey.col(x).setTo(1 + x * 254 / (SIDE - 1));
    cv::Mat bgra;
    cv::cvtColor(grey, bgra, cv::COLOR_GRAY2BGRA);
    mask = stores.image_store.persist(bgra, {.space = "srgb", .has_alpha = false, .name = "mask"});
  }

  tessary::executor::NodeContext context() {
    tessary::executor::NodeContext::Setup setup;
    setup.job_context = &run;
    return tessary::executor::NodeContext(std::move(setup));
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_OpenAiEditVsPreparedPost(benchmark::State& state) {
  Fixture& f = fixture();
  tessary::core::Mapping inputs;
  inputs.set("image", f.source.to_value());
  inputs.set("mask", f.mask.to_value());
  inputs.set("prompt", tessary::core::Value("a fox"));
  tessary::core::Mapping params;
  params.set("model", tessary::core::Value("gpt-image-2"));
  const auto& gpt = *tessary::test::packaged_provider_models()->gpt_image25;
  tessary::bench::alternate_pair(
      state,
      [&] {
        auto context = f.context();
        benchmark::DoNotOptimize(tessary::nodes::skin_openai_handler(f.client, gpt, context, params, inputs));
      },
      [&] {
        const auto image = tessary::image_io::split_bgr_alpha_u8(f.stores.image_store.load(f.source));
        const auto mask = tessary::image_io::split_bgr_alpha_u8(f.stores.image_store.load(f.mask));
        cv::Mat grey;
        cv::cvtColor(mask.bgr, grey, cv::COLOR_BGR2GRAY);
        tessary::providers::PrepareOptions options;
        options.aligned = true;
        options.adaptive = true;
        const auto pair = tessary::providers::prepare_provider_images({image.bgr, grey}, options);
        const std::string image_bytes = pair[0].content();
        const std::string mask_png = tessary::nodes::openai_mask_png(pair[1].content());
        tessary::bench::BareRequest request{.url = "https://api.openai.com/v1/images/edits",
                                            .headers = {"Authorization: Bearer bench-key"},
                                            .fields = {{"model", "gpt-image-2"},
                                                       {"prompt", "a fox"},
                                                       {"size", "auto"},
                                                       {"quality", "medium"},
                                                       {"output_format", "jpeg"}},
                                            .files = {{"image", "kiv-input.png", "image/png", &image_bytes},
                                                      {"mask", "kiv-mask.png", "image/png", &mask_png}}};
        benchmark::DoNotOptimize(tessary::bench::bare_curl_exchange(f.fake.endpoints(), request));
      });
}
BENCHMARK(BM_OpenAiEditVsPreparedPost)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

void BM_Sam3FinishVsDecodeResize(benchmark::State& state) {
  Fixture& f = fixture();
  // The masks inline, as fal returns them with "Return Inline" on: the
  // figure is the finishing alone, no transfer.
  Json masks = Json::array();
  for (const std::string& bytes : f.sam3_masks) {
    masks.push_back(Json{{"url", "data:image/png;base64," + tessary::core::base64_encode(bytes)}});
  }
  const Json response = Json{{"masks", masks}, {"scores", Json::array({0.9, 0.8, 0.7})}};
  const cv::Mat alpha(SIDE, SIDE, CV_8UC1, cv::Scalar(255));
  const tessary::core::Mapping params;
  tessary::bench::alternate_pair(
      state,
      [&] {
        auto context = f.context();
        benchmark::DoNotOptimize(
            tessary::nodes::fal_sam3_finish(f.client, context, f.source, alpha, params, response));
      },
      [&] {
        for (const std::string& bytes : f.sam3_masks) {
          const cv::Mat decoded =
              cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data())),
                           cv::IMREAD_UNCHANGED);
          cv::Mat resized;
          cv::resize(decoded, resized, cv::Size(SIDE, SIDE), 0, 0, cv::INTER_LINEAR);
          benchmark::DoNotOptimize(resized.data);
        }
      });
}
BENCHMARK(BM_Sam3FinishVsDecodeResize)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  tessary::bench::print_pair_ratio(reporter, "BM_OpenAiEditVsPreparedPost",
                                   "OpenAI edit 4096x4096 16-bit ICC with mask", 1.15);
  tessary::bench::print_pair_ratio(reporter, "BM_Sam3FinishVsDecodeResize", "SAM 3 finishing three 4096x4096 masks",
                                   1.50);
  return 0;
}
