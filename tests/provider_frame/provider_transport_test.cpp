// The paid request sent once, against loopback fakes under the real host
// names: every answer and every failure reaches the provider once and only
// once, failures without an answer keep their kind and carry the paid
// wording, or, when nothing left the machine, say that the provider could not
// be reached and nothing was charged; the observation says what happened; the request-id and label rules;
// the proxy exemptions worked out from an environment.

#include "providers/provider_transport.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/text_rules.hpp"
#include "executor/node_context.hpp"
#include "support/graph_run_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"
#include "provider_frame/paid_post.hpp"

namespace tessary::provider_frame {
using namespace providers;
namespace transport_test {

using core::Json;
using test::CanaryKey;
using test::Fault;
using test::FaultServer;
using test::TlsFake;

// The tests search for this fragment instead of comparing whole messages, so the item name and the
// original error around it may vary. It is expected only where the request went out before the
// failure.
constexpr const char* PAID_WORDS = "The provider may already have received the paid request";

// A run context whose provider observations are kept.
struct ObservedRun {
  // The observer has to be in the services before the RecordingContext is built from them. It
  // captures this, so the struct must stay where it was built; the mutex member already rules out
  // copies and moves.
  ObservedRun() {
    auto services = stores.services();
    // Appends under the same lock that seen() takes, and copies the name and the details, because
    // both arrive as references that need not outlive the call.
    services.provider_observer = [this](std::string_view event, const Json& details) {
      std::lock_guard guard(lock);
      observations.emplace_back(std::string(event), details);
    };
    run = std::make_unique<executor::testing::RecordingContext>(services);
  }

  // Builds the context for one item. Without a key the failure messages say "this item". The
  // result holds a raw pointer to run and a lambda over this, so it must not outlive the
  // ObservedRun.
  executor::NodeContext context(std::optional<std::string> item_key = std::nullopt) {
    executor::NodeContext::Setup setup;
    setup.job_context = run.get();
    setup.emitter = [this](const executor::ExecutionEvent& event) { executor::forward_event(event, run.get(), {}); };
    setup.item = executor::EventItem{.node_id = "node-1", .index = 0, .count = 1, .key = std::move(item_key)};
    return executor::NodeContext(std::move(setup));
  }

  // Returns a copy made under the lock, so a test can read the list while later observations are
  // still being added.
  std::vector<std::pair<std::string, Json>> seen() {
    std::lock_guard guard(lock);
    return observations;
  }

  // Declared before run, and so destroyed after it, because run is built from services that these
  // stores hand out.
  executor::testing::TestServices stores;
  std::unique_ptr<executor::testing::RecordingContext> run;
  std::mutex lock;
  std::vector<std::pair<std::string, Json>> observations;
};

// The Authorization header carries the canary key, so a test can look for that exact value in
// error messages. Callers change only the time limit: 1.0 to cut a stall short, 0.0 to provoke the
// refusal of a request without one.
net::SendOptions json_body(double timeout = 60.0) {
  return {.key_headers = {{"Authorization", "Bearer " + std::string(CanaryKey::VALUE)}},
          .content_type = "application/json",
          .body = R"({"prompt":"a lighthouse"})",
          .connect_timeout_seconds = 60,
          .timeout_seconds = timeout};
}

class PaidPost : public ::testing::Test {
 protected:
  // The authority works in the folder of dir, and members are built in declaration order, so dir
  // has to stay above authority.
  PaidPost() : authority(dir.path()) {}
  test::TempDir dir{"paid-post"};
  test::TestAuthority authority;
  ObservedRun observed;
  CanaryKey canary;
};

// Statuses are data here, not exceptions: provider_post returns the 302 and the 503 just like the
// 200, and only the observed outcome tells success from error.
TEST_F(PaidPost, EveryAnswerIsReturnedAfterOneRequestAndObservedOnce) {
  TlsFake fake(authority);
  // The status to answer with is taken from the path, so /paid/429 answers 429 and one handler
  // serves the whole table.
  fake.server().Post("/paid/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
    response.status = std::stoi(request.matches[1]);
    // 300 characters are over the length limit for a request id, so the observation must fall back
    // to the next header, abc-123.
    response.set_header("x-request-id", std::string(300, 'a'));
    response.set_header("request-id", "abc-123");
    // A 307 asks the client to repeat the same method and body at the new address, which for a
    // paid request would mean paying twice.
    if (response.status == 307) response.set_header("Location", "https://external.api.recraft.ai/target");
    response.set_content(R"({"error":{"message":"busy"}})", "application/json");
  });
  // The redirect target really answers, so a client that followed the 307 would leave a visible
  // request here.
  fake.server().Post("/target", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("{}", "application/json");
  });
  const net::HttpClient client(fake.endpoints());
  struct Case {
    int status;
    const char* outcome;
  };
  const std::vector<Case> cases = {{200, "completed"}, {302, "completed"}, {307, "completed"},
                                   {429, "error"},     {500, "error"},     {503, "error"}};
  const auto ctx = observed.context();
  for (const auto& c : cases) {
    // Counting from just before the call makes a retry or a followed redirect show up as before +
    // 2.
    const std::size_t before = fake.recorder.count();
    const net::HttpResponse response = provider_post(
        ctx, client, "Recraft", "https://external.api.recraft.ai/paid/" + std::to_string(c.status), json_body());
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(fake.recorder.count(), before + 1) << c.status;
    // The binding copies the pair, which matters because seen() returns a temporary list that is
    // gone after this line.
    const auto [event, details] = observed.seen().back();
    EXPECT_EQ(event, "provider_completed");
    EXPECT_EQ(details["provider"], "Recraft");
    EXPECT_EQ(details["provider_outcome"], c.outcome) << c.status;
    EXPECT_EQ(details["http_status"], c.status);
    EXPECT_EQ(details["provider_request_id"], "abc-123");
    EXPECT_GE(details["provider_duration_ms"].get<double>(), 0.0);
  }
  // Goes over all recorded requests at the end. An Expect header would make the client hold back
  // the body until an interim answer arrives.
  for (const auto& request : fake.recorder.requests()) {
    EXPECT_NE(request.path, "/target") << "a redirect of a paid request was followed";
    EXPECT_FALSE(request.has_header("Expect"));
    EXPECT_EQ(request.method, "POST");
  }
  // Looking at the last observation alone would miss a request that was observed twice; the total
  // catches it.
  EXPECT_EQ(observed.seen().size(), cases.size());
  EXPECT_TRUE(canary.found_in().empty());
}

// The sent flag decides which of two messages is right. Claiming a possible charge for a failed
// handshake would mislead, and so would claiming no charge after the request went out.
TEST_F(PaidPost, NoAnswerMeansOneAttemptAndThePaidWordingWithTheKindKept) {
  struct Case {
    Fault fault;
    double timeout;
    std::string kind;
    bool sent;  // whether the request went out before the failure
  };
  // Only the stalled answer gets a short limit, so that case ends after about a second instead of
  // sixty. A body that breaks off counts as sent, since the provider had already begun to answer.
  const std::vector<Case> cases = {
      {Fault::close_after_request, 60.0, "ConnectionError", true},
      {Fault::stall_before_head, 1.0, "TimeoutError", true},
      {Fault::truncated_body, 60.0, "ConnectionError", true},
      {Fault::close_in_handshake, 60.0, "SSLError", false},
      {Fault::bad_certificate, 60.0, "SSLError", false},
  };
  for (const auto& c : cases) {
    // Each case has its own server, so its connection count starts at zero.
    FaultServer server(authority, c.fault, test::CertificateFlaw::untrusted);
    const net::HttpClient client(server.endpoints());
    const auto ctx = observed.context("photo.png");
    const test::Outcome outcome = test::outcome_of(
        [&] { provider_post(ctx, client, "Recraft", "https://external.api.recraft.ai/v1/x", json_body(c.timeout)); });
    EXPECT_EQ(outcome.kind, c.kind);
    if (c.sent) {
      EXPECT_TRUE(outcome.message.starts_with("Recraft lost its secure connection while submitting photo.png. "))
          << outcome;
      EXPECT_NE(outcome.message.find(PAID_WORDS), std::string::npos);
    } else {
      // Nothing left the machine: no talk of a request the provider may have.
      EXPECT_TRUE(outcome.message.starts_with("Recraft could not be reached while submitting photo.png. Nothing was "
                                              "sent, so the provider neither received nor charged this request."))
          << outcome;
      EXPECT_EQ(outcome.message.find("may already"), std::string::npos) << outcome;
    }
    EXPECT_NE(outcome.message.find("Original error: "), std::string::npos);
    EXPECT_EQ(outcome.message.find(CanaryKey::VALUE), std::string::npos);
    EXPECT_EQ(outcome.message.find("Tessary"), std::string::npos);
    // The server counts on its own side, so a short pause lets a second connection show up before
    // the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server.connections(), 1) << static_cast<int>(c.fault);
    const auto [event, details] = observed.seen().back();
    EXPECT_EQ(details["provider_outcome"], "error");
    // No status is reported without a complete answer, not even for the body that broke off.
    EXPECT_FALSE(details.contains("http_status"));
  }
  // A connection refused never sent a byte either.
  {
    const test::RefusingPort refusing;
    const net::HttpClient client(refusing.endpoints(authority));
    const auto ctx = observed.context("photo.png");
    const test::Outcome outcome = test::outcome_of(
        [&] { provider_post(ctx, client, "Recraft", "https://external.api.recraft.ai/v1/x", json_body()); });
    EXPECT_EQ(outcome.kind, "ConnectionError");
    EXPECT_TRUE(outcome.message.starts_with("Recraft could not be reached while submitting photo.png. ")) << outcome;
    EXPECT_EQ(outcome.message.find("may already"), std::string::npos) << outcome;
  }
  // Without an item key the item is "this item".
  FaultServer refused(authority, Fault::close_after_request);
  // A second provider and host show that the name in the message comes from the caller's label.
  const net::HttpClient client(refused.endpoints());
  const auto ctx = observed.context();
  EXPECT_NE(test::outcome_of([&] {
              provider_post(ctx, client, "OpenAI", "https://api.openai.com/v1/images", json_body());
            }).message.find("while submitting this item."),
            std::string::npos);
  EXPECT_EQ(refused.requests(), 1);
}

// A pooled connection may have been closed by the server unnoticed. A paid request written to it
// would fail without telling whether it arrived, and could not be repeated without risk.
TEST_F(PaidPost, AnIdleKeepAliveIsNeverReusedForAPaidRequest) {
  FaultServer server(authority, Fault::keep_alive_drop);
  const net::HttpClient client(server.endpoints());
  const auto ctx = observed.context();
  for (int round = 0; round < 3; ++round) {
    (void)client.get("https://external.api.recraft.ai/warm", {.connect_timeout_seconds = 60});
    // Waits long enough for the drop, so the pool would hold a dead connection when the paid
    // request starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server drops the idle connection
    EXPECT_EQ(provider_post(ctx, client, "Recraft", "https://external.api.recraft.ai/paid", json_body()).status, 200);
  }
  // Three rounds of one GET and one POST make six requests. Six connections for them mean that no
  // request shared one, and six requests mean that nothing was sent again.
  EXPECT_EQ(server.requests(), 6);
  EXPECT_EQ(server.connections(), 6);
}

// Both refusals happen before any traffic: a limit of 0.0 is a ValueError and a plain http address
// is a LocationError. The zero count at the end covers both calls.
TEST_F(PaidPost, ARequestWithoutATimeOutOrWithABadAddressIsRefusedBeforeSending) {
  TlsFake fake(authority);
  const net::HttpClient client(fake.endpoints());
  const auto ctx = observed.context();
  EXPECT_EQ(test::outcome_of([&] {
              provider_post(ctx, client, "Recraft", "https://external.api.recraft.ai/p", json_body(0.0));
            }).kind,
            "ValueError");
  EXPECT_EQ(test::outcome_of([&] {
              provider_post(ctx, client, "Recraft", "http://external.api.recraft.ai/p", json_body());
            }).kind,
            "LocationError");
  EXPECT_EQ(fake.recorder.count(), 0u);
}

TEST_F(PaidPost, StoppingTheClientEndsAWaitingRequest) {
  FaultServer server(authority, Fault::stall_before_head);
  const net::HttpClient client(server.endpoints());
  const auto ctx = observed.context();
  // The delay gives the request time to go out and wait for its answer, so stop() has to interrupt
  // a blocked call.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client.stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const test::Outcome outcome = test::outcome_of(
      [&] { provider_post(ctx, client, "Recraft", "https://external.api.recraft.ai/p", json_body()); });
  stopper.join();
  EXPECT_EQ(outcome.kind, "ConnectionError");
  EXPECT_NE(outcome.message.find("stopped because the service is closing"), std::string::npos);
  // The request itself may take 60 seconds, so ending within 30 shows that stop() ended it and not
  // the time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Once the client is stopped, wait_for reports false.
  EXPECT_FALSE(client.wait_for(std::chrono::seconds(30)));
}

TEST(ProviderTransportRules, RequestIdsLabelsAndBoundedTexts) {
  // Only the headers matter to provider_request_id, so the response is otherwise left at its
  // defaults.
  const auto id_of = [](std::vector<net::HttpHeader> headers) {
    net::HttpResponse response;
    response.headers = std::move(headers);
    return provider_request_id(response);
  };
  // An id that breaks the rules is skipped, not shortened, and the next known header is tried.
  // Exactly 256 characters pass and 300 do not; a leading hyphen or an inner space is refused,
  // while colon, dot and underscore inside are fine.
  EXPECT_EQ(id_of({{"x-request-id", std::string(300, 'a')}, {"request-id", "abc-123"}}), "abc-123");
  EXPECT_EQ(id_of({{"x-request-id", "-abc"}, {"x-tt-logid", "log:1.2_3"}}), "log:1.2_3");
  EXPECT_EQ(id_of({{"x-request-id", std::string(256, 'b')}}), std::string(256, 'b'));
  EXPECT_EQ(id_of({{"x-request-id", "a b"}}), std::nullopt);
  EXPECT_EQ(id_of({}), std::nullopt);

  // Case and outer spaces do not matter, and text after a known name is ignored. Names outside the
  // known set, and the empty label, become External.
  const std::vector<std::pair<std::string, std::string>> labels = {{"OpenAI  GPT-Image", "OpenAI"},
                                                                   {" fal ", "FAL"},
                                                                   {"Gemini image edit", "External"},
                                                                   {"Gemini text-to-image", "External"},
                                                                   {"BytePlus", "BytePlus"},
                                                                   {"KREA", "Krea"},
                                                                   {"", "External"}};
  for (const auto& [label, name] : labels) EXPECT_EQ(diagnostic_provider_name(label), name) << label;

  EXPECT_EQ(bounded_provider_text("key sk-1 and sk-1 again", "sk-1"), "key *** and *** again");
  EXPECT_EQ(core::code_point_length(bounded_provider_text(std::string(5000, 'x'))), PROVIDER_TEXT_LIMIT);
  std::string accents;
  // Each accent is two bytes in UTF-8, so this text has 4100 code points in 8200 bytes. A cut that
  // counted bytes would leave too few code points and fail the check below.
  for (int i = 0; i < 4100; ++i) accents += "\u00e9";
  EXPECT_EQ(core::code_point_length(bounded_provider_text(accents)), PROVIDER_TEXT_LIMIT);
}

TEST(ProviderTransportRules, ProxyExemptionsFromAnEnvironment) {
  EXPECT_EQ(configure_provider_transport({}), std::nullopt);
  // Only the exact value 1 switches the exemptions on; neither true nor a 1 with a trailing space
  // does.
  EXPECT_EQ(configure_provider_transport({{"CODEX_NETWORK_PROXY_ACTIVE", "true"}}), std::nullopt);
  EXPECT_EQ(configure_provider_transport({{"CODEX_NETWORK_PROXY_ACTIVE", "1 "}}), std::nullopt);
  const std::string fixed =
      "fal.run,.fal.run,fal.ai,.fal.ai,fal.media,.fal.media,api.openai.com,huggingface.co,.huggingface.co,hf.co,.hf.co";
  // Existing entries come first, trimmed and without the empty ones, followed by the fixed hosts.
  EXPECT_EQ(configure_provider_transport({{"CODEX_NETWORK_PROXY_ACTIVE", "1"}, {"NO_PROXY", " localhost , .corp ,,"}}),
            "localhost,.corp," + fixed);
  // fal.run is already in the fixed list and appears once. From the two host settings the scheme,
  // port, path and query are removed, and each host is added both bare and with a leading dot for
  // its subdomains.
  EXPECT_EQ(configure_provider_transport({{"CODEX_NETWORK_PROXY_ACTIVE", "1"},
                                          {"no_proxy", "fal.run"},
                                          {"FAL_RUN_HOST", "run.example.test:8443"},
                                          {"FAL_CDN_HOST", "https://cdn.example.test/path?q=1"}}),
            fixed + ",run.example.test,.run.example.test,cdn.example.test,.cdn.example.test");
  // An empty host setting adds nothing, not even a lone dot.
  EXPECT_EQ(configure_provider_transport({{"CODEX_NETWORK_PROXY_ACTIVE", "1"}, {"FAL_RUN_HOST", ""}}), fixed);
}

}  // namespace transport_test
}  // namespace tessary::provider_frame
