// The public reference download against bare libcurl, side by side in the
// same run: 16 MiB served by the HTTPS fake on loopback under a public host
// name (the resolver seam answers a public address, the connect-to seam
// sends the pinned connection to the fake), written to a file on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp). Ours adds the address rules,
// IDNA, the address check, the exclusive private file and the limit; the
// reference is one GET with the same trust store and mapping written with
// fwrite. Goal: ratio at most 1.1.
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "bare_curl_post.hpp"
#include "bench_support.hpp"
#include "managed/public_reference.hpp"
#include "support/provider_fakes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary;

constexpr std::size_t BYTES = 16u << 20;
const std::string HOST = "media.example.com";

std::size_t write_to(char* data, std::size_t size, std::size_t count, void* user) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(user)) * size;
}

void BM_PublicReference(benchmark::State& state) {
  const fs::path folder = bench::work_folder(bench::disk_root(), "tessary-public-reference");
  test::TempDir certificates{"reference-bench"};
  test::TestAuthority authority(certificates.path());
  test::TlsFake fake(authority, {HOST});
  std::string bytes(BYTES, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  fake.server().Get("/reference.png", [&bytes](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(bytes.size(), "image/png",
                                  [&bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    sink.write(bytes.data() + offset, std::min<std::size_t>(length, 1 << 20));
                                    return true;
                                  });
  });
  net::PinnedHttpsSession session(authority.pem_file());
  session.resolver = [](const std::string&) { return std::vector<std::string>{"93.184.216.34"}; };
  session.connect_to = net::ConnectTo{.host = HOST, .port = 443, .address = "127.0.0.1", .to_port = fake.port()};
  const std::string url = "https://" + HOST + "/reference.png";
  const fs::path ours_file = folder / "ours.png";
  const fs::path reference_file = folder / "reference.png";

  bench::PairTimer timer;
  for (auto _ : state) {
    fs::remove(ours_file);
    fs::remove(reference_file);
    timer.alternate(
        state,
        [&] {
          benchmark::DoNotOptimize(managed::download_expanded_reference(
              url, {.destination = ours_file, .accepted_types = {"image/png"}, .maximum = BYTES, .check_cancelled = {}},
              session));
        },
        [&] {
          CURL* curl = curl_easy_init();
          std::FILE* out = std::fopen(reference_file.c_str(), "wb");
          curl_slist* connect_to = bench::bare_connect_to(fake.endpoints());
          curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
          curl_easy_setopt(curl, CURLOPT_CAINFO, authority.pem_file().c_str());
          curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
          curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
          curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_to);
          curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
          if (curl_easy_perform(curl) != CURLE_OK) std::abort();
          std::fclose(out);
          curl_slist_free_all(connect_to);
          curl_easy_cleanup(curl);
        });
  }
  timer.report(state, static_cast<double>(BYTES));
  if (fs::file_size(ours_file) != BYTES || fs::file_size(reference_file) != BYTES) std::abort();
}
BENCHMARK(BM_PublicReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  bench::RecordingReporter reporter;
  if (!bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("\n%s\n", bench::load_average().c_str());
  bench::print_pair_ratio(reporter, "BM_PublicReference", "16 MiB reference / bare libcurl", 1.1);
  benchmark::Shutdown();
  bench::remove_work_folders();
  return 0;
}
