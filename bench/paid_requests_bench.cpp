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
#include <nlohmann/json.hpp>

#include "bare_curl_post.hpp"
#include "bench_support.hpp"
#include "core/json_text.hpp"
#include "executor/node_context.hpp"
#include "net/http_client.hpp"
#include "providers/fal_provider.hpp"
#include "providers/provider_transport.hpp"
#include "support/provider_fakes.hpp"
#include "provider_frame/fal_subscription.hpp"
#include "provider_frame/paid_post.hpp"

namespace {

using tessary::core::Json;

// Built once, on the first call, and kept for the whole run, so callers can hold pointers and
// references to it and later turns don't pay for generating it. The size is 16 << 20 = 16,777,216
// bytes.
const std::string& big_file() {
  static const std::string bytes = [] {
    std::string out(std::size_t{16} << 20, '\0');
    std::uint32_t state = 12345;
    for (auto& c : out) {
      // The multiply and add wrap modulo 2^32, which unsigned arithmetic allows, and the fixed
      // seed gives the same bytes on each run. From 12345 the first state is 87,628,868, whose top
      // eight bits give a first byte of 5. The top bits are taken because the low bits of such a
      // generator repeat after short cycles.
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
    // The 900 letters make up nearly all of the body; the other four fields bring it to roughly 1
    // KB.
    body["prompt"] = std::string(900, 'p');
    body["model"] = "recraftv4_1";
    body["n"] = 1;
    body["size"] = "1:1";
    body["response_format"] = "url";
    return tessary::core::to_compact_json(body);
  }();
  return text;
}

// Members are built in declaration order and each needs the one before: the authority writes under
// dir, the fake takes the authority, the client takes the fake's endpoints. Destruction runs
// backwards, so the client goes before the server it talks to. Reordering the members would break
// both.
struct Fixture {
  tessary::test::TempDir dir{"bench-paid"};
  tessary::test::TestAuthority authority{dir.path()};
  tessary::test::TlsFake fake{authority};
  tessary::net::HttpClient client{fake.endpoints()};

  Fixture() {
    auto& server = fake.server();
    // Ignores the request and answers with a fixed short body, so the server does the same work
    // for both sides of a pair.
    server.Post("/paid", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"data":[]})", "application/json");
    });
    // The id must stay req-1, since the status and result routes below are registered under that
    // literal id.
    server.Post("/fal-ai/bria/expand", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"request_id":"req-1"})", "application/json");
    });
    // Reports completion on the first poll. Routes match on the path without the query, so a
    // request for /status?logs=1 arrives here too.
    server.Get("/fal-ai/bria/requests/req-1/status", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"status":"COMPLETED","logs":[]})", "application/json");
    });
    // The pattern has to match the whole path, so this route does not take the longer /status
    // requests.
    server.Get("/fal-ai/bria/requests/req-1", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"images":[{"url":"https://fal.media/a.png"}]})", "application/json");
    });
  }
};

// One fixture serves all three benchmarks and is created when the first of them asks for it,
// outside the timed pair.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// One bare libcurl exchange on the fixture's fake: the anchor.
std::string bare(const std::string& url, const std::string* json, const std::string* file_part) {
  // The two pointers choose the exchange: json for a JSON POST, file_part for a multipart one.
  // With both null it has to come out as a GET, because the fake registers the status and result
  // paths for GET.
  tessary::bench::BareRequest request{.url = url, .headers = {"Authorization: Key bench-key"}, .json = json};
  if (file_part != nullptr) {
    // Field names, file name and media type repeat those given to provider_post below, so that
    // both sides upload the same form. Change them together.
    request.fields = {{"prompt", "a fox"}};
    request.files = {{"image", "kiv-input.png", "image/png", file_part}};
  }
  return tessary::bench::bare_curl_exchange(fixture().fake.endpoints(), request);
}

tessary::executor::NodeContext bench_context() { return tessary::executor::NodeContext({}); }

void BM_ProviderPostMultipart16MiB(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string url = "https://external.api.recraft.ai/paid";
  const auto context = bench_context();
  tessary::bench::alternate_pair(
      state,
      [&] {
        // The options are assembled inside the callable, so building the form on each turn counts
        // towards our side.
        tessary::net::SendOptions options{.key_headers = {{"Authorization", "Key bench-key"}}, .timeout_seconds = 300};
        options.form_fields.push_back({"prompt", "a fox"});
        options.form_files.push_back({"image", "kiv-input.png", "image/png", big_file()});
        benchmark::DoNotOptimize(tessary::provider_frame::provider_post(context, f.client, "Recraft", url, options));
      },
      [&] { benchmark::DoNotOptimize(bare(url, nullptr, &big_file())); }, static_cast<double>(big_file().size()));
}
// With UseManualTime the library reports the times handed to it rather than its own clock, which
// lets one benchmark time two sides apart. The fixed iteration count switches off its automatic
// search for one.
BENCHMARK(BM_ProviderPostMultipart16MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_ProviderPostJson1KB(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string url = "https://external.api.recraft.ai/paid";
  const auto context = bench_context();
  tessary::bench::alternate_pair(
      state,
      [&] {
        // Sends the same text as the bare side, taken from small_json(), so the pair differs in
        // the client code and not in the payload.
        benchmark::DoNotOptimize(tessary::provider_frame::provider_post(context, f.client, "Recraft", url,
                                                                   {.key_headers = {{"Authorization", "Key bench-key"}},
                                                                    .content_type = "application/json",
                                                                    .body = small_json(),
                                                                    .timeout_seconds = 300}));
      },
      [&] { benchmark::DoNotOptimize(bare(url, &small_json(), nullptr)); });
}
BENCHMARK(BM_ProviderPostJson1KB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

void BM_SubscribePaidImmediate(benchmark::State& state) {
  Fixture& f = fixture();
  const auto context = bench_context();
  const tessary::providers::FalClient client(f.client, "bench-key");
  // In a braced list nlohmann makes an object when each element is a pair starting with a string.
  // The outer list therefore becomes an object, while {1778, 1000} stays an array of two numbers.
  const Json arguments = Json{{"image_url", "data:image/png;base64,AAAA"}, {"canvas_size", {1778, 1000}}};
  // Serialised once, ahead of the pair, so the bare side does not pay for it on each turn.
  const std::string body = tessary::core::to_compact_json(arguments);
  tessary::bench::alternate_pair(
      state,
      [&] {
        benchmark::DoNotOptimize(tessary::provider_frame::subscribe_paid(context, client, "fal-ai/bria/expand", arguments));
      },
      [&] {
        // Parsing throws on an empty or malformed answer, so a broken exchange stops the benchmark
        // instead of counting as a fast one.
        const Json accepted = Json::parse(bare("https://queue.fal.run/fal-ai/bria/expand", &body, nullptr));
        // The request path drops the /expand part of the submit path: with req-1 the base ends in
        // /fal-ai/bria/requests/req-1.
        const std::string base =
            "https://queue.fal.run/fal-ai/bria/requests/" + accepted["request_id"].get<std::string>();
        // A single poll is enough because the fake reports COMPLETED at once. The answer is
        // parsed, though its content is unused, so that JSON reading is part of the bare cost.
        benchmark::DoNotOptimize(Json::parse(bare(base + "/status?logs=1", nullptr, nullptr)));
        benchmark::DoNotOptimize(Json::parse(bare(base, nullptr, nullptr)));
      });
}
BENCHMARK(BM_SubscribePaidImmediate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  // The second argument has to equal the name of the registered function, as the results are
  // looked up by it; the last is the highest ratio aimed for, here 5% over bare libcurl.
  tessary::bench::print_pair_ratio(reporter, "BM_ProviderPostMultipart16MiB", "provider_post 16 MiB multipart", 1.05);
  tessary::bench::print_pair_ratio(reporter, "BM_ProviderPostJson1KB", "provider_post 1 KB JSON", 1.10);
  tessary::bench::print_pair_ratio(reporter, "BM_SubscribePaidImmediate", "subscribe_paid, completes at once", 1.20);
  return 0;
}
