// download_pairs.hpp — a provider result video streamed into its store
// against bare libcurl writing the same bytes to a file on the same disk,
// side by side in the same run, from one HTTPS fake on loopback under a
// media host's real name.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "bare_curl_post.hpp"
#include "bench_support.hpp"
#include "core/durability_batch.hpp"
#include "net/http_client.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"

namespace tessary::bench {

// `size` bytes that do not compress, the same on every call.
inline std::string incompressible_bytes(std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t state = 88172645463325252ull;
  for (std::size_t i = 0; i < out.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(out.data() + i, &state, std::min<std::size_t>(8, out.size() - i));
  }
  return out;
}

// The fake serving `bytes` at `path` under every compiled-in host and `host`.
struct DownloadFixture {
  DownloadFixture(const char* prefix, const std::string& host, const std::string& path, std::string served)
      : dir(prefix),
        authority(dir.path()),
        fake(authority, hosts_with(host)),
        client(fake.endpoints()),
        bytes(std::move(served)) {
    fake.server().Get(path, [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(bytes.size(), "video/mp4",
                                    [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      sink.write(bytes.data() + offset, std::min<std::size_t>(length, 1 << 20));
                                      return true;
                                    });
    });
  }

  static std::vector<std::string> hosts_with(const std::string& host) {
    auto all = test::compiled_in_hosts();
    if (std::find(all.begin(), all.end(), host) == all.end()) all.push_back(host);
    return all;
  }

  test::TempDir dir;
  test::TestAuthority authority;
  test::TlsFake fake;
  net::HttpClient client;
  test::PaidNodeRun run;
  std::string bytes;
};

inline std::size_t write_out(char* data, std::size_t size, std::size_t count, void* user) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(user)) * size;
}

// The reference: one libcurl GET with the same trust store and mapping,
// written to a file as it arrives.
inline void bare_download(const DownloadFixture& fixture, const std::string& url, const std::filesystem::path& file) {
  CURL* curl = curl_easy_init();
  std::FILE* out = std::fopen(file.c_str(), "wb");
  curl_slist* connect_to = bare_connect_to(fixture.fake.endpoints());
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

// Our download of `url` into its store; the stored file.
using StoreDownload = std::function<std::filesystem::path(DownloadFixture& fixture, const std::string& url)>;

// Both, taking turns at going first. `batched`: as inside a graph run, whose
// durability batch syncs the stored file when the run's writes are committed
// rather than before publication.
inline void download_pairs(benchmark::State& state, DownloadFixture& fixture, const std::string& url, bool batched,
                           const StoreDownload& download) {
  const auto reference_file = fixture.dir.path() / "reference.mp4";
  PairTimer timer;
  bool reference_first = true;
  for (auto _ : state) {
    const auto reference = [&] {
      timer.reference([&] { bare_download(fixture, url, reference_file); });
      std::filesystem::remove(reference_file);
    };
    const auto ours = [&] {
      std::filesystem::path stored;
      core::DurabilityBatch batch;
      const core::DurabilityBatchScope scope(batched ? &batch : nullptr);
      timer.ours([&] { stored = download(fixture, url); });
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
  timer.report(state, static_cast<double>(fixture.bytes.size()));
}

// Prints each pair's figures beside the 1.1x goal.
inline void print_download_ratios(const RecordingReporter& reporter,
                                  const std::vector<std::pair<const char*, const char*>>& names) {
  for (const auto& [name, label] : names) {
    if (const auto* c = reporter.counters(name)) {
      const double ratio = c->at("ratio");
      std::printf("%-36s %8.1f ms vs %8.1f ms  ratio %.2f (goal <= 1.10)%s\n", label, c->at("ours_ms"),
                  c->at("reference_ms"), ratio, ratio <= 1.10 ? "" : "  ABOVE GOAL");
    }
  }
}

}  // namespace tessary::bench
