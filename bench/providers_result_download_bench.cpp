// A provider result downloaded and decoded by the cloud handler frame
// (`download_generated_item`: the HTTP client with its checks, the declared
// size read before the decode, the decode to BGRA) against bare libcurl
// fetching the same bytes plus one cv::imdecode, side by side in the same run,
// from the same HTTPS fake on loopback under a compiled-in media host name.
// The result is a 20 MB PNG. Prints the ratio and the 1.1x goal.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "bare_curl_post.hpp"
#include "bench_support.hpp"
#include "net/http_client.hpp"
#include "providers/cloud_handler_frame.hpp"
#include "support/provider_fakes.hpp"

namespace {

// A noisy photograph-sized PNG of about 20 MB (noise does not compress).
const std::string& result_png() {
  static const std::string bytes = [] {
    cv::Mat pixels(2560, 2600, CV_8UC3);
    cv::randu(pixels, cv::Scalar::all(0), cv::Scalar::all(256));
    std::vector<unsigned char> encoded;
    cv::imencode(".png", pixels, encoded);
    return std::string(encoded.begin(), encoded.end());
  }();
  return bytes;
}

struct Fixture {
  tessary::test::TempDir dir{"bench-download"};
  tessary::test::TestAuthority authority{dir.path()};
  tessary::test::TlsFake fake{authority};
  tessary::net::HttpClient client{fake.endpoints()};

  Fixture() {
    fake.server().Get("/result.png", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(result_png(), "image/png");
    });
  }
};

std::size_t append(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The reference: one libcurl GET with the same trust store, mapping and
// receive buffer into a string reserved for the body, then one decode.
cv::Mat bare_download(const Fixture& fixture, const std::string& url) {
  CURL* curl = curl_easy_init();
  std::string body;
  body.reserve(result_png().size());
  curl_slist* connect_to = tessary::bench::bare_connect_to(fixture.fake.endpoints());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, fixture.authority.pem_file().c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl) != CURLE_OK) std::abort();
  curl_slist_free_all(connect_to);
  curl_easy_cleanup(curl);
  const cv::Mat buffer(1, static_cast<int>(body.size()), CV_8UC1, body.data());
  return cv::imdecode(buffer, cv::IMREAD_UNCHANGED);
}

void BM_DownloadGeneratedItemVsBareCurl(benchmark::State& state) {
  static Fixture fixture;
  const std::string url = "https://fal.media/result.png";
  const nlohmann::ordered_json item{{"url", url}};
  tessary::bench::PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state,
        [&] { benchmark::DoNotOptimize(tessary::providers::download_generated_item(fixture.client, item, "FAL")); },
        [&] { benchmark::DoNotOptimize(bare_download(fixture, url)); });
  }
  timer.report(state, static_cast<double>(result_png().size()));
}
BENCHMARK(BM_DownloadGeneratedItemVsBareCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  std::printf("result PNG: %.1f MB\n", static_cast<double>(result_png().size()) / 1e6);
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  if (const auto* c = reporter.counters("BM_DownloadGeneratedItemVsBareCurl")) {
    const double ratio = c->at("ratio");
    std::printf("%-36s %8.1f ms vs %8.1f ms  ratio %.2f (goal <= 1.10)%s\n", "_download_generated_item 20 MB PNG",
                c->at("ours_ms"), c->at("reference_ms"), ratio, ratio <= 1.10 ? "" : "  ABOVE GOAL");
  }
  return 0;
}
