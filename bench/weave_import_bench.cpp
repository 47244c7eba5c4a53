// A Weave paste of 20 PNGs of 8 MB imported by `import_weave_media` (the
// address checks, the downloads through the HTTP client, the image checks,
// the SHA-256, the write-once store with its sidecars) against bare libcurl
// fetching the same 20 addresses into memory plus one SHA-256 of each, side
// by side in the same run, from the same HTTPS fake on loopback under the
// compiled-in Weave media host. The import writes into a fresh uploads
// folder each time, once on a real disk and once in /dev/shm. Prints the
// ratios and the 1.3x goal.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "bare_curl_post.hpp"
#include "bench_support.hpp"
#include "core/digest.hpp"
#include "net/http_client.hpp"
#include "providers/remote_media_import.hpp"
#include "support/png_chunks.hpp"
#include "support/provider_fakes.hpp"

namespace {

constexpr int IMAGES = 20;

// Twenty different noisy PNGs of about 8 MB (noise does not compress): one
// image, each copy marked by a small chunk of its own.
const std::vector<std::string>& images() {
  static const std::vector<std::string> all = [] {
    cv::Mat pixels(1650, 1650, CV_8UC3);
    cv::randu(pixels, cv::Scalar::all(0), cv::Scalar::all(256));
    std::vector<unsigned char> encoded;
    cv::imencode(".png", pixels, encoded);
    const std::string png(encoded.begin(), encoded.end());
    std::vector<std::string> out;
    for (int i = 0; i < IMAGES; ++i) {
      out.push_back(png.substr(0, 33) + tessary::test::png_chunk("prVt", std::to_string(i)) + png.substr(33));
    }
    return out;
  }();
  return all;
}

std::string url_of(int i) { return tessary::net::Origins{}.weave_media + "/media/" + std::to_string(i) + ".png"; }

struct Fixture {
  tessary::test::TempDir dir{"bench-weave"};
  tessary::test::TestAuthority authority{dir.path()};
  tessary::test::TlsFake fake{authority};
  tessary::net::HttpClient client{fake.endpoints()};
  nlohmann::ordered_json items = nlohmann::ordered_json::array();

  Fixture() {
    fake.server().Get("/media/(\\d+).png", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(images().at(std::stoul(request.matches[1].str())), "image/png");
    });
    for (int i = 0; i < IMAGES; ++i) {
      items.push_back({{"source_id", "node-" + std::to_string(i)}, {"url", url_of(i)}, {"name", "paste.png"}});
    }
  }
};

// The reference: per image one bare libcurl GET (a fresh connection, as
// each of ours is) with the same trust store and mapping, then its SHA-256.
void bare_downloads(const Fixture& fixture) {
  const tessary::net::Endpoints endpoints = fixture.fake.endpoints();
  for (int i = 0; i < IMAGES; ++i) {
    const std::string body = tessary::bench::bare_curl_exchange(endpoints, {.url = url_of(i), .headers = {}});
    if (body != images()[static_cast<std::size_t>(i)]) std::abort();
    benchmark::DoNotOptimize(tessary::core::sha256_hex(body));
  }
}

void BM_WeaveImportVsBareCurl(benchmark::State& state, const char* root_label) {
  static Fixture fixture;
  const std::filesystem::path root =
      tessary::bench::work_folder(tessary::bench::data_root_folder(root_label), "bench-weave-uploads");
  tessary::bench::PairTimer timer;
  int round = 0;
  for (auto _ : state) {
    const std::filesystem::path uploads = root / std::to_string(round++);
    timer.alternate(
        state,
        [&] {
          const auto result = tessary::providers::import_weave_media(fixture.items, uploads, &fixture.client);
          if (result["imported"].size() != IMAGES) std::abort();
        },
        [&] { bare_downloads(fixture); });
    std::filesystem::remove_all(uploads);
  }
  double bytes = 0;
  for (const auto& image : images()) bytes += static_cast<double>(image.size());
  timer.report(state, bytes);
}
BENCHMARK_CAPTURE(BM_WeaveImportVsBareCurl, disk, "disk")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(8);
BENCHMARK_CAPTURE(BM_WeaveImportVsBareCurl, shm, "shm")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  std::printf("%d PNGs of %.1f MB; %s\n", IMAGES, static_cast<double>(images()[0].size()) / 1e6,
              tessary::bench::load_average().c_str());
  tessary::bench::RecordingReporter reporter;
  const bool ran = tessary::bench::run_benchmarks(&argc, argv, reporter);
  tessary::bench::remove_work_folders();
  if (!ran) return 1;
  for (const char* label : {"disk", "shm"}) {
    const std::string name = std::string("BM_WeaveImportVsBareCurl/") + label;
    if (const auto* c = reporter.counters(name)) {
      const double ratio = c->at("ratio");
      std::printf("%-40s %8.1f ms vs %8.1f ms  ratio %.2f (goal <= 1.30)%s\n",
                  ("import_weave_media 20 x 8 MB, " + std::string(label)).c_str(), c->at("ours_ms"),
                  c->at("reference_ms"), ratio, ratio <= 1.30 ? "" : "  ABOVE GOAL");
    }
  }
  std::printf("%s\n", tessary::bench::load_average().c_str());
  return 0;
}
