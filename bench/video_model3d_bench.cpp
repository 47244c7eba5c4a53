// The 3D model path as shipped, side by side with its plain counterpart in
// the same run, on a real disk:
// - `validate_glb_file` of a 1 GiB GLB (a 64 KiB JSON chunk and one BIN
//   chunk) against OpenSSL's SHA-256 of the same file read in 1 MiB blocks
//   (goal: at most 1.1x);
// - `download_model` of a 512 MiB GLB from the loopback TLS fake under
//   fal's media host name, with the GLB check and the store, against a bare
//   libcurl GET of the same URL into a file (goal: at most 1.5x).
// Prints each ratio with the load average.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include "bare_curl_post.hpp"
#include "bench_support.hpp"
#include "executor/node_context.hpp"
#include "media/glb_validation.hpp"
#include "net/http_client.hpp"
#include "support/glb_fixtures.hpp"
#include "support/graph_run_support.hpp"
#include "support/provider_fakes.hpp"
#include "video/model3d_download.hpp"

namespace {

namespace fs = std::filesystem;
using tessary::bench::PairTimer;

// A GLB of `size` bytes: a JSON chunk of 64 KiB and one BIN chunk of noise.
std::string glb_of(std::size_t size) {
  std::string json = R"({"asset":{"version":"2.0"},"extras":")";
  json += std::string(65536 - json.size() - 2, 'x') + "\"}";
  std::string bin(size - 12 - 8 - json.size() - 8, '\0');
  std::uint64_t state = 88172645463325252ull;
  for (std::size_t i = 0; i + 8 <= bin.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(bin.data() + i, &state, 8);
  }
  return tessary::test::glb_bytes({{0x4E4F534A, json}, {0x004E4942, std::move(bin)}});
}

std::string sha256_of_file(const fs::path& path) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(1 << 20);
  for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return std::string(reinterpret_cast<char*>(digest), length);
}

void BM_ValidateGlbVsSha256(benchmark::State& state) {
  const fs::path folder = tessary::bench::work_folder(tessary::bench::disk_root(), "bench-glb");
  const fs::path file = folder / "model.glb";
  if (!fs::exists(file)) {
    std::ofstream(file, std::ios::binary) << glb_of(std::size_t{1} << 30);
  }
  PairTimer timer;
  for (auto _ : state) {
    timer.alternate(
        state,
        [&] { benchmark::DoNotOptimize(tessary::media::validate_glb_file(file, tessary::media::MAX_GLB_BYTES)); },
        [&] { benchmark::DoNotOptimize(sha256_of_file(file)); });
  }
  timer.report(state, static_cast<double>(std::size_t{1} << 30));
}
BENCHMARK(BM_ValidateGlbVsSha256)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

struct DownloadFixture {
  tessary::test::TempDir dir{"bench-model3d"};
  tessary::test::TestAuthority authority{dir.path()};
  tessary::test::TlsFake fake{authority};
  tessary::net::HttpClient client{fake.endpoints()};
  std::string model = glb_of(std::size_t{512} << 20);

  DownloadFixture() {
    fake.server().Get("/files/model.glb", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(model.size(), "model/gltf-binary",
                                    [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      return sink.write(model.data() + offset, std::min<std::size_t>(length, 1 << 20));
                                    });
    });
  }
};

std::size_t to_file(char* data, std::size_t size, std::size_t count, void* user) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(user)) * size;
}

// The reference: one libcurl GET with the same trust store, mapping and
// receive buffer, written to a file in the same folder.
void bare_download(const DownloadFixture& fixture, const std::string& url, const fs::path& target) {
  CURL* curl = curl_easy_init();
  curl_slist* connect_to = tessary::bench::bare_connect_to(fixture.fake.endpoints());
  std::FILE* out = std::fopen(target.c_str(), "wbe");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, fixture.authority.pem_file().c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &to_file);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
  if (curl_easy_perform(curl) != CURLE_OK) std::abort();
  std::fclose(out);
  curl_slist_free_all(connect_to);
  curl_easy_cleanup(curl);
}

void BM_DownloadModelVsBareCurl(benchmark::State& state) {
  static DownloadFixture fixture;
  tessary::executor::testing::TestServices stores;
  tessary::executor::testing::RecordingContext run{stores.services()};
  const std::string url = "https://v3.fal.media/files/model.glb";
  const fs::path bare_file = stores.work_dir.parent_path() / "bare.glb";
  PairTimer timer;
  for (auto _ : state) {
    // Each round stores the model afresh.
    fs::remove_all(stores.paths.cache / "model3d");
    fs::remove(bare_file);
    tessary::executor::NodeContext::Setup setup;
    setup.job_context = &run;
    setup.item = tessary::executor::EventItem{.node_id = "gen", .index = 0, .count = 1};
    tessary::executor::NodeContext context(std::move(setup));
    timer.alternate(
        state,
        [&] { benchmark::DoNotOptimize(tessary::video::download_model(context, fixture.client, url, "trellis-2")); },
        [&] { bare_download(fixture, url, bare_file); });
  }
  timer.report(state, static_cast<double>(fixture.model.size()));
}
BENCHMARK(BM_DownloadModelVsBareCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  const struct {
    const char* name;
    const char* label;
    double goal;
  } figures[] = {{"BM_ValidateGlbVsSha256", "validate_glb_file 1 GiB / SHA-256", 1.1},
                 {"BM_DownloadModelVsBareCurl", "_download_model 512 MiB / bare libcurl", 1.5}};
  for (const auto& figure : figures) {
    if (const auto* c = reporter.counters(figure.name)) {
      const double ratio = c->at("ratio");
      std::printf("%-42s %8.1f ms vs %8.1f ms  ratio %.3f (goal <= %.2f)%s  [%s]\n", figure.label, c->at("ours_ms"),
                  c->at("reference_ms"), ratio, figure.goal, ratio <= figure.goal ? "" : "  ABOVE GOAL",
                  tessary::bench::load_average().c_str());
    }
  }
  tessary::bench::remove_work_folders();
  return 0;
}
