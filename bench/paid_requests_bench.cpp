// The paid request path against bare libcurl, side by side in the same run,
// on the same HTTPS fake on loopback under the compiled-in host names:
// - `provider_post` (the sent-once POST with its checks and observation) of a
//   16 MiB multipart body and of 1 KB of JSON, against one libcurl POST with
//   the same options (fresh connection, no reuse, HTTP/1.1, empty Expect, the
//   time-out);
// - `subscribe_paid` on a fal queue fake that completes at once, against the
//   same three exchanges (submit, status, result) made with bare libcurl.
// Prints each ratio beside its goal.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "core/json_text.hpp"
#include "executor/node_context.hpp"
#include "net/http_client.hpp"
#include "providers/fal_provider.hpp"
#include "providers/provider_transport.hpp"
#include "support/provider_fakes.hpp"

namespace {

using tessary::core::Json;

const std::string& big_file() {
  static const std::string bytes = [] {
    std::string out(std::size_t{16} << 20, '\0');
    std::uint32_t state = 12345;
    for (auto& c : out) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>(state >> 24);
    }
    return out;
  }();
  return bytes;
}

const std::string& small_json() {
  static const std::string text = [] {
    Json body = Json::object();
    body["prompt"] = std::string(900, 'p');
    body["model"] = "recraftv4_1";
    body["n"] = 1;
    body["size"] = "1:1";
    body["response_format"] = "url";
    return tessary::core::to_compact_json(body);
  }();
  return text;
}

struct Fixture {
  tessary::test::TempDir dir{"bench-paid"};
  tessary::test::TestAuthority authority{dir.path()};
  tessary::test::TlsFake fake{authority};
  tessary::net::HttpClient client{fake.endpoints()};

  Fixture() {
    auto& server = fake.server();
    server.Post("/paid", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"data":[]})", "application/json");
    });
    server.Post("/fal-ai/bria/expand", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"request_id":"req-1"})", "application/json");
    });
    server.Get("/fal-ai/bria/requests/req-1/status", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"status":"COMPLETED","logs":[]})", "application/json");
    });
    server.Get("/fal-ai/bria/requests/req-1", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"images":[{"url":"https://fal.media/a.png"}]})", "application/json");
    });
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

std::size_t append(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One bare libcurl exchange with the options the sent-once mode uses.
std::string bare(const char* method, const std::string& url, const std::string* json, const std::string* file_part) {
  Fixture& f = fixture();
  CURL* curl = curl_easy_init();
  std::string body;
  curl_slist* connect_to = nullptr;
  for (const auto& entry : f.fake.endpoints().connect_to) {
    connect_to =
        curl_slist_append(connect_to, (entry.host + ":443:127.0.0.1:" + std::to_string(entry.to_port)).c_str());
  }
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Key bench-key");
  headers = curl_slist_append(headers, "Expect:");
  if (json != nullptr) headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, f.authority.pem_file().c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 300000L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_mime* mime = nullptr;
  if (file_part != nullptr) {
    mime = curl_mime_init(curl);
    curl_mimepart* field = curl_mime_addpart(mime);
    curl_mime_name(field, "prompt");
    curl_mime_data(field, "a fox", CURL_ZERO_TERMINATED);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "image");
    curl_mime_filename(part, "kiv-input.png");
    curl_mime_type(part, "image/png");
    curl_mime_data(part, file_part->data(), file_part->size());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  } else if (json != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json->size()));
  }
  (void)method;
  if (curl_easy_perform(curl) != CURLE_OK) std::abort();
  curl_mime_free(mime);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  curl_easy_cleanup(curl);
  return body;
}

tessary::executor::NodeContext bench_context() { return tessary::executor::NodeContext({}); }

// Runs `ours` and `reference` in turns (each goes first every other time).
template <class Ours, class Reference>
void side_by_side(benchmark::State& state, Ours&& ours, Reference&& reference, double bytes = 0) {
  tessary::bench::PairTimer timer;
  bool reference_first = true;
  for (auto _ : state) {
    if (reference_first) timer.reference(reference);
    timer.ours(ours);
    const double ours_time = timer.last_ours();
    if (!reference_first) timer.reference(reference);
    reference_first = !reference_first;
    state.SetIterationTime(ours_time);
  }
  timer.report(state, bytes);
}

void BM_ProviderPostMultipart16MiB(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string url = "https://external.api.recraft.ai/paid";
  const auto context = bench_context();
  side_by_side(
      state,
      [&] {
        tessary::net::SendOptions options{.key_headers = {{"Authorization", "Key bench-key"}}, .timeout_seconds = 300};
        options.form_fields.push_back({"prompt", "a fox"});
        options.form_files.push_back({"image", "kiv-input.png", "image/png", big_file()});
        benchmark::DoNotOptimize(tessary::providers::provider_post(context, f.client, "Recraft", url, options));
      },
      [&] { benchmark::DoNotOptimize(bare("POST", url, nullptr, &big_file())); },
      static_cast<double>(big_file().size()));
}
BENCHMARK(BM_ProviderPostMultipart16MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_ProviderPostJson1KB(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string url = "https://external.api.recraft.ai/paid";
  const auto context = bench_context();
  side_by_side(
      state,
      [&] {
        benchmark::DoNotOptimize(tessary::providers::provider_post(context, f.client, "Recraft", url,
                                                                   {.key_headers = {{"Authorization", "Key bench-key"}},
                                                                    .content_type = "application/json",
                                                                    .body = small_json(),
                                                                    .timeout_seconds = 300}));
      },
      [&] { benchmark::DoNotOptimize(bare("POST", url, &small_json(), nullptr)); });
}
BENCHMARK(BM_ProviderPostJson1KB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

void BM_SubscribePaidImmediate(benchmark::State& state) {
  Fixture& f = fixture();
  const auto context = bench_context();
  const tessary::providers::FalClient client(f.client, "bench-key");
  const Json arguments = Json{{"image_url", "data:image/png;base64,AAAA"}, {"canvas_size", {1778, 1000}}};
  const std::string body = tessary::core::to_compact_json(arguments);
  side_by_side(
      state,
      [&] {
        benchmark::DoNotOptimize(tessary::providers::subscribe_paid(context, client, "fal-ai/bria/expand", arguments));
      },
      [&] {
        const Json accepted = Json::parse(bare("POST", "https://queue.fal.run/fal-ai/bria/expand", &body, nullptr));
        const std::string base =
            "https://queue.fal.run/fal-ai/bria/requests/" + accepted["request_id"].get<std::string>();
        benchmark::DoNotOptimize(Json::parse(bare("GET", base + "/status?logs=1", nullptr, nullptr)));
        benchmark::DoNotOptimize(Json::parse(bare("GET", base, nullptr, nullptr)));
      });
}
BENCHMARK(BM_SubscribePaidImmediate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  const auto line = [&](const char* name, const char* label, double goal) {
    if (const auto* c = reporter.counters(name)) {
      const double ratio = c->at("ratio");
      std::printf("%-40s %8.2f ms vs %8.2f ms  ratio %.3f (goal <= %.2f)%s\n", label, c->at("ours_ms"),
                  c->at("reference_ms"), ratio, goal, ratio <= goal ? "" : "  ABOVE GOAL");
    }
  };
  line("BM_ProviderPostMultipart16MiB", "provider_post 16 MiB multipart", 1.05);
  line("BM_ProviderPostJson1KB", "provider_post 1 KB JSON", 1.10);
  line("BM_SubscribePaidImmediate", "subscribe_paid, completes at once", 1.20);
  return 0;
}
