// A whole Local Upscale model install (two files, 128 MiB in all, over HTTPS
// from a loopback model host under the trusted host names: the transfers, the
// staging folder, the digests, both files verified again from the disk, the
// syncs and the publishing rename) against bare libcurl transfers of the same
// addresses into files with one fsync each, side by side in the same run, on
// a real disk. Prints the ratio and the 1.4x goal.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "bare_curl_post.hpp"
#include "bench_support.hpp"
#include "core/digest.hpp"
#include "models/upscale_model_installer.hpp"
#include "net/http_client.hpp"
#include "support/model_host_fake.hpp"

namespace {

namespace fs = std::filesystem;
using tessary::core::Json;

constexpr std::size_t PARAM_BYTES = std::size_t{1} << 20;
// The .bin takes what the .param leaves of 128 MiB, 127 MiB here, so the total stays at
// 134,217,728 bytes if PARAM_BYTES changes.
constexpr std::size_t BIN_BYTES = (std::size_t{128} << 20) - PARAM_BYTES;
// Both sides append a bare file name, so the trailing slash is needed, and the path must match the
// one scripted in Fixture.
const std::string BASE = "https://raw.githubusercontent.com/upscayl/models/";

// Fills the string from a xorshift generator, one low byte per step, so a seed gives the same
// bytes on every run. The + 1 matters for seed 0: the state would otherwise start at zero, and
// shifts and xors could never move it from there.
std::string noise(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (auto& c : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  return bytes;
}

// Member order matters: the authority takes the folder of dir and the host takes the authority, so
// each must be declared after what it uses.
struct Fixture {
  tessary::test::TempDir dir{"bench-installer"};
  tessary::test::TestAuthority authority{dir.path()};
  tessary::test::ScriptedModelHost host{authority};
  std::string param = noise(PARAM_BYTES, 1);
  std::string bin = noise(BIN_BYTES, 2);
  Json catalogue;
  fs::path disk = tessary::bench::work_folder(tessary::bench::disk_root(), "bench-installer");

  Fixture() {
    host.script("/upscayl/models/bench-4x.param", {.body = param});
    host.script("/upscayl/models/bench-4x.bin", {.body = bin});
    Json artifacts = Json::array();
    // The list holds pointers because initializer list elements are copied, which would duplicate
    // the 127 MiB body.
    for (const auto& [name, bytes] : {std::pair{"bench-4x.param", &param}, std::pair{"bench-4x.bin", &bin}}) {
      // Size and digest come from the same strings the host serves, so the catalogue entry agrees
      // with what is downloaded.
      artifacts.push_back({{"filename", name},
                           {"size", bytes->size()},
                           {"sha256", tessary::core::sha256_hex(*bytes)},
                           {"url", BASE + name}});
    }
    catalogue["bench-4x"] = {{"label", "Bench"}, {"artifacts", artifacts}};
  }
};

// libcurl treats a return value other than size * count as a failed transfer. The loop therefore
// finishes partial writes itself, and a write error returns 0, which makes curl_easy_perform fail
// and bare_transfers abort.
std::size_t write_out(char* data, std::size_t size, std::size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  std::size_t done = 0;
  while (done < size * count) {
    const ssize_t n = ::write(fd, data + done, size * count - done);
    if (n <= 0) return 0;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The reference: each file fetched by one libcurl GET with the same trust
// store and mapping, written to its file and synced.
void bare_transfers(const Fixture& fixture, const fs::path& folder) {
  fs::create_directories(folder);
  // libcurl does not copy this list, so it has to outlive both transfers and is freed only after
  // the loop.
  curl_slist* connect_to = tessary::bench::bare_connect_to(fixture.host.endpoints());
  for (const char* name : {"bench-4x.param", "bench-4x.bin"}) {
    int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A new handle per file shares no connection with the previous one, so the reference pays for
    // a connection and TLS handshake twice.
    CURL* curl = curl_easy_init();
    const std::string url = BASE + name;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, fixture.authority.pem_file().c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
    // The asterisk turns off proxies for all hosts, including one set in the environment, which
    // would otherwise sit between curl and the loopback host.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_out);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
    if (curl_easy_perform(curl) != CURLE_OK) std::abort();
    curl_easy_cleanup(curl);
    ::fsync(fd);
    ::close(fd);
  }
  curl_slist_free_all(connect_to);
}

// Builds a new installer and HTTP client for each call, then polls the snapshot every millisecond
// until the status is neither "downloading" nor "verifying". The polling can add about a
// millisecond to the time. An end state other than "ready" aborts, so a failed install is never
// counted as a quick one.
void install(const Fixture& fixture, const fs::path& root) {
  tessary::models::UpscaleModelInstaller installer(
      root, fixture.catalogue, {.client = std::make_shared<const tessary::net::HttpClient>(fixture.host.endpoints())});
  installer.start("bench-4x");
  Json snapshot = installer.snapshot();
  while (snapshot["status"] == "downloading" || snapshot["status"] == "verifying") {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    snapshot = installer.snapshot();
  }
  if (snapshot["status"] != "ready") {
    std::fprintf(stderr, "install failed: %s\n", snapshot.dump().c_str());
    std::abort();
  }
}

void BM_InstallVsBareCurl(benchmark::State& state) {
  // Static, so the bodies and their digests are made once, before the timed rounds.
  static Fixture fixture;
  tessary::bench::PairTimer timer;
  int round = 0;
  for (auto _ : state) {
    // A new folder pair per round, such as ours-0 and bare-0, keeps an install from finding the
    // files of an earlier one.
    const fs::path ours_root = fixture.disk / ("ours-" + std::to_string(round));
    const fs::path bare_root = fixture.disk / ("bare-" + std::to_string(round));
    ++round;
    timer.alternate(
        state, [&] { install(fixture, ours_root); }, [&] { bare_transfers(fixture, bare_root); });
    // Removed outside the two timed lambdas. Without this, six rounds would leave about 1.5 GiB on
    // the disk instead of 256 MiB at a time.
    fs::remove_all(ours_root);
    fs::remove_all(bare_root);
  }
  timer.report(state, static_cast<double>(PARAM_BYTES + BIN_BYTES));
}
BENCHMARK(BM_InstallVsBareCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  // Done before other work because libcurl's global setup should come before threads that use it.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  tessary::bench::RecordingReporter reporter;
  const bool ran = tessary::bench::run_benchmarks(&argc, argv, reporter);
  // Comes before the check of ran so that the folders go away after a failed run too.
  tessary::bench::remove_work_folders();
  if (!ran) return 1;
  // No counters means the benchmark did not run, for example because a filter left it out, and
  // then no line is printed. A ratio above the goal changes only the text, not the exit status.
  if (const auto* c = reporter.counters("BM_InstallVsBareCurl")) {
    const double ratio = c->at("ratio");
    std::printf("%-36s %8.1f ms vs %8.1f ms  ratio %.2f (goal <= 1.40)%s\n", "install of 128 MiB (2 files)",
                c->at("ours_ms"), c->at("reference_ms"), ratio, ratio <= 1.40 ? "" : "  ABOVE GOAL");
  }
  return 0;
}
