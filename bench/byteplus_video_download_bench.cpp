// A BytePlus result video streamed into the provider video store
// (`byteplus_download_video`: the result-host check, the capped GET, SHA-256
// while writing in 1 MiB pieces, publication under the digest) against bare
// libcurl writing the same 256,000,000 bytes to a file on the same disk, side
// by side in the same run, from one HTTPS fake on loopback under a BytePlus
// media host name. Prints the ratio and the 1.1x goal.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "bench_support.hpp"
#include "core/durability_batch.hpp"
#include "net/http_client.hpp"
#include "providers/byteplus_provider.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"

namespace {

constexpr std::size_t VIDEO_BYTES = tessary::providers::BYTEPLUS_MAX_VIDEO_BYTES;

const std::string& video() {
  static const std::string bytes = [] {
    std::string out(VIDEO_BYTES, '\0');
    std::uint64_t state = 88172645463325252ull;
    for (std::size_t i = 0; i < out.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(out.data() + i, &state, std::min<std::size_t>(8, out.size() - i));
    }
    return out;
  }();
  return bytes;
}

std::vector<std::string> hosts() {
  auto all = tessary::test::compiled_in_hosts();
  all.emplace_back("media.bytepluses.com");
  return all;
}

struct Fixture {
  tessary::test::TempDir dir{"bench-byteplus-video"};
  tessary::test::TestAuthority authority{dir.path()};
  tessary::test::TlsFake fake{authority, hosts()};
  tessary::net::HttpClient client{fake.endpoints()};
  tessary::test::PaidNodeRun run;

  Fixture() {
    fake.server().Get("/video.mp4", [](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(VIDEO_BYTES, "video/mp4",
                                    [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      sink.write(video().data() + offset, std::min<std::size_t>(length, 1 << 20));
                                      return true;
                                    });
    });
  }
};

std::size_t write_out(char* data, std::size_t size, std::size_t count, void* user) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(user)) * size;
}

// The reference: one libcurl GET with the same trust store and mapping,
// written to a file as it arrives.
void bare_download(const Fixture& fixture, const std::string& url, const std::filesystem::path& file) {
  CURL* curl = curl_easy_init();
  std::FILE* out = std::fopen(file.c_str(), "wb");
  curl_slist* connect_to = nullptr;
  for (const auto& entry : fixture.fake.endpoints().connect_to) {
    connect_to =
        curl_slist_append(connect_to, (entry.host + ":443:127.0.0.1:" + std::to_string(entry.to_port)).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, fixture.authority.pem_file().c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_out);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
  if (curl_easy_perform(curl) != CURLE_OK) std::abort();
  std::fclose(out);
  curl_slist_free_all(connect_to);
  curl_easy_cleanup(curl);
}

// `batched`: as inside a graph run, whose durability batch syncs the stored
// file when the run's writes are committed rather than before publication.
void download_pairs(benchmark::State& state, bool batched) {
  static Fixture fixture;
  const std::string url = "https://media.bytepluses.com/video.mp4";
  const auto reference_file = fixture.dir.path() / "reference.mp4";
  tessary::bench::PairTimer timer;
  bool reference_first = true;
  for (auto _ : state) {
    const auto reference = [&] {
      timer.reference([&] { bare_download(fixture, url, reference_file); });
      std::filesystem::remove(reference_file);
    };
    const auto ours = [&] {
      std::filesystem::path stored;
      tessary::core::DurabilityBatch batch;
      const tessary::core::DurabilityBatchScope scope(batched ? &batch : nullptr);
      timer.ours(
          [&] { stored = tessary::providers::byteplus_download_video(fixture.run.context(), fixture.client, url); });
      batch.commit();
      std::filesystem::remove(stored);
    };
    if (reference_first) reference();
    ours();
    const double ours_time = timer.last_ours();
    if (!reference_first) reference();
    reference_first = !reference_first;
    state.SetIterationTime(ours_time);
  }
  timer.report(state, static_cast<double>(VIDEO_BYTES));
}
void BM_DownloadVideoVsBareCurl(benchmark::State& state) { download_pairs(state, false); }
void BM_DownloadVideoInRunVsBareCurl(benchmark::State& state) { download_pairs(state, true); }
BENCHMARK(BM_DownloadVideoVsBareCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
BENCHMARK(BM_DownloadVideoInRunVsBareCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  (void)video();
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  for (const auto& [name, label] : {std::pair{"BM_DownloadVideoVsBareCurl", "byteplus_download_video 256 MB"},
                                    {"BM_DownloadVideoInRunVsBareCurl", "  the same within a run's batch"}}) {
    if (const auto* c = reporter.counters(name)) {
      const double ratio = c->at("ratio");
      std::printf("%-36s %8.1f ms vs %8.1f ms  ratio %.2f (goal <= 1.10)%s\n", label, c->at("ours_ms"),
                  c->at("reference_ms"), ratio, ratio <= 1.10 ? "" : "  ABOVE GOAL");
    }
  }
  return 0;
}
