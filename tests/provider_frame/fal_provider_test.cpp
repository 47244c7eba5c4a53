// The fal queue client and `subscribe_paid` against a loopback queue fake
// under the real host names: status sequences turned into progress, the
// spend recorded exactly when fal has the request, cancellation before and
// after acceptance with each answer fal may give to the cancel, rejections
// as alerts, the wait's ceiling, polls retried, addresses from answers never
// followed, the service stopping, uploads; the key never in what is reported.

#include "providers/fal_provider.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/byte_encoding.hpp"
#include "executor/node_context.hpp"
#include "image_io/opencv_codecs.hpp"
#include "provider_frame/fal_subscription.hpp"
#include "providers/fal_image_transfer.hpp"
#include "support/graph_run_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::provider_frame {
using namespace providers;
namespace fal_test {

using core::Json;
using test::CanaryKey;
using test::TlsFake;

// Submissions go to all three segments, while status, result and cancel live under
// fal-ai/bria/requests. The fake registers its routes accordingly.
constexpr const char* ENDPOINT = "fal-ai/bria/expand";

// A fal queue on the TLS fake: the submission answers `accept`, each status
// poll takes the next of `statuses` (the last repeats), the result and the
// cancel answer as set.
class QueueFake {
 public:
  explicit QueueFake(const test::TestAuthority& authority) : fake(authority) {
    auto& server = fake.server();
    server.Post("/fal-ai/bria/expand", [this](const httplib::Request&, httplib::Response& response) {
      // The hook runs before the answer is written, so whatever it changes is in place by the time
      // the client learns that its request was accepted.
      if (on_submit) on_submit();
      response.status = accept_status;
      response.set_content(accept.dump(), "application/json");
    });
    server.Get("/fal-ai/bria/requests/([^/]+)/status",
               [this](const httplib::Request& request, httplib::Response& response) {
                 // The entry is copied out under the lock and answered after the lock is released,
                 // so a slow answer does not hold up the poll that follows it.
                 std::pair<int, std::string> next;
                 {
                   std::lock_guard guard(lock);
                   // The last entry is read but not removed: with entries A and B, three polls see
                   // A, B, B. The list must hold at least one entry, because back() on an empty
                   // deque is undefined.
                   next = statuses.size() > 1 ? statuses.front() : statuses.back();
                   if (statuses.size() > 1) statuses.pop_front();
                   ++polls;
                 }
                 // Checked on every poll: the client has to ask for the logs, which the progress
                 // messages are made from.
                 EXPECT_EQ(request.get_param_value("logs"), "1");
                 // A status of 0 is this fake's own mark, not an HTTP code. The 1500 ms pause
                 // outlasts the half-second request timeout set in
                 // FailedPollsAreAskedAgainWithinTheCeiling.
                 if (next.first == 0) {  // a slow answer, which the client gives up on
                   std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                   next.first = 200;
                 }
                 response.status = next.first;
                 response.set_content(next.second, "application/json");
               });
    // The id pattern excludes slashes, so a status address, which has one more segment, cannot
    // match this route.
    server.Get("/fal-ai/bria/requests/([^/]+)", [this](const httplib::Request&, httplib::Response& response) {
      response.status = result_status;
      response.set_content(result, "application/json");
    });
    server.Put("/fal-ai/bria/requests/([^/]+)/cancel", [this](const httplib::Request&, httplib::Response& response) {
      ++cancels;
      response.status = cancel_status;
      response.set_content(cancel_body, "application/json");
    });
  }

  // Filters the recorded requests by method, keeping their order. Tests use it to show that a paid
  // submission was sent exactly once.
  std::vector<test::RecordedRequest> requests_to(std::string_view method) const {
    std::vector<test::RecordedRequest> out;
    for (auto& request : fake.recorder.requests()) {
      if (request.method == method) out.push_back(request);
    }
    return out;
  }

  TlsFake fake;
  std::mutex lock;
  int accept_status = 200;
  // The three addresses name another host than the one the client polls. A client that followed
  // them would show up in the recorder as a request to media.provider.test.
  Json accept = Json{{"request_id", "req-1"},
                     {"status_url", "https://media.provider.test/elsewhere/status"},
                     {"response_url", "https://media.provider.test/elsewhere"},
                     {"cancel_url", "https://media.provider.test/elsewhere/cancel"}};
  std::function<void()> on_submit;
  // By default the first poll already finds the request complete, so a test that is not about
  // waiting sets nothing here.
  std::deque<std::pair<int, std::string>> statuses{{200, R"({"status":"COMPLETED","logs":[]})"}};
  int result_status = 200;
  std::string result = R"({"images":[{"url":"https://fal.media/a.png"}]})";
  int cancel_status = 202;
  std::string cancel_body = R"({"status":"CANCELLATION_REQUESTED"})";
  // Atomic because test threads read these counters while the server's handlers raise them.
  std::atomic<int> polls{0};
  std::atomic<int> cancels{0};
};

// Delays of 5 to 20 ms keep the tests fast, while the 120 s ceiling and the 60 s request timeout
// are far beyond what a scripted run needs. A test about either limit lowers it in its own copy.
WaitPolicy quick() {
  return {.first_delay = std::chrono::milliseconds(5),
          .growth = 1.5,
          .longest_delay = std::chrono::milliseconds(20),
          .ceiling = std::chrono::seconds(120),
          .request_timeout_seconds = 60};
}

class FalSubscribe : public ::testing::Test {
 protected:
  FalSubscribe() : authority(dir.path()), queue(authority), http(queue.fake.endpoints()) {
    // This is a copy, so the observer is attached to this first run only. Tests that replace run
    // with one built from stores.services() add nothing to observations.
    auto services = stores.services();
    services.provider_observer = [this](std::string_view event, const Json& details) {
      observations.emplace_back(std::string(event), details);
    };
    run = std::make_unique<executor::testing::RecordingContext>(services);
  }

  // Builds the node context that subscribe_paid works in. Events are forwarded to whichever run is
  // current when they are emitted, and every paid submission is noted in spends along with the
  // moment it was reported: on acceptance or before sending.
  executor::NodeContext context() {
    executor::NodeContext::Setup setup;
    setup.job_context = run.get();
    setup.emitter = [this](const executor::ExecutionEvent& event) { executor::forward_event(event, run.get(), {}); };
    setup.item = executor::EventItem{.node_id = "node-1", .index = 0, .count = 1};
    setup.on_paid_submission = [this](executor::NodeContext::Submission when) {
      spends.push_back(when == executor::NodeContext::Submission::ACCEPTED ? "accepted" : "about to send");
    };
    return executor::NodeContext(std::move(setup));
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& [kind, fields] : run->events()) out.push_back(kind);
    return out;
  }
  std::vector<std::string> progress_messages() const {
    std::vector<std::string> out;
    for (const auto& [kind, fields] : run->events()) {
      if (kind == "progress") out.push_back(fields.value("message", ""));
    }
    return out;
  }
  // Joins each observed event with its outcome. An event without one ends in a bare colon, as in
  // "provider_submitted:".
  std::vector<std::string> observed() const {
    std::vector<std::string> out;
    for (const auto& [event, details] : observations)
      out.push_back(event + ":" + details.value("provider_outcome", ""));
    return out;
  }

  // Takes the whole paid path with a new client: submit, wait, fetch the result. The image travels
  // inline as a data URL, so no upload is mixed into the recorded requests.
  Json subscribe(WaitPolicy limits = quick()) {
    const FalClient client(http, std::string(CanaryKey::VALUE), limits);
    return subscribe_paid(context(), client, ENDPOINT, Json{{"image_url", "data:image/png;base64,AAAA"}});
  }

  // Declaration order is construction order, and it matters here: the authority needs the
  // directory, the queue needs the authority, and the HTTP client needs the endpoints of the
  // running fake.
  test::TempDir dir{"fal-subscribe"};
  test::TestAuthority authority;
  QueueFake queue;
  net::HttpClient http;
  executor::testing::TestServices stores;
  // Held by pointer so that a test can swap in a clean run between cases, with no events and no
  // cancel flag left over.
  std::unique_ptr<executor::testing::RecordingContext> run;
  std::vector<std::pair<std::string, Json>> observations;
  std::vector<std::string> spends;
  CanaryKey canary;
};

TEST_F(FalSubscribe, StatusesBecomeDistinctProgressAndTheSpendIsRecordedOnAcceptance) {
  queue.statuses = {
      {200, R"({"status":"IN_QUEUE","queue_position":3})"},
      {200, R"({"status":"IN_QUEUE","queue_position":3})"},
      {200, R"({"status":"IN_QUEUE","queue_position":0})"},
      {200, R"({"status":"IN_PROGRESS","logs":[{"message":"step 1"},"text",{"msg":" step 2 "}]})"},
      {200, R"({"status":"IN_PROGRESS","logs":[{"message":"step 1"},{"message":""}]})"},
      {200, R"({"status":"SOMETHING_NEW"})"},
      {200, R"({"status":"COMPLETED","logs":[]})"},
  };
  const Json result = subscribe();
  EXPECT_EQ(result["images"][0]["url"], "https://fal.media/a.png");
  // Seven polls give five messages. The repeated position 3 is reported once, and position 0
  // becomes the plain queued text. From the first logs the last usable entry is taken and trimmed
  // to "step 2". In the next logs the last message is empty, which gives the general text and not
  // "step 1". The unknown status adds nothing.
  EXPECT_EQ(progress_messages(), (std::vector<std::string>{"FAL: queued at position 3", "FAL: queued by provider",
                                                           "FAL: step 2", "FAL: project accepted, waiting for result",
                                                           "FAL: provider complete, receiving result"}));
  for (const auto& [kind, fields] : run->events()) {
    if (kind != "progress") continue;
    EXPECT_EQ(fields["live_status"], true);
    EXPECT_GE(fields["elapsed_seconds"].get<std::int64_t>(), 0);
  }
  EXPECT_EQ(kinds().front(), "submitted");
  EXPECT_EQ(spends, std::vector<std::string>{"accepted"});
  EXPECT_EQ(observed(), (std::vector<std::string>{"provider_submitted:", "provider_completed:completed"}));
  // The completion is reported with fal's own request id, so an observer can match it to the
  // provider's history.
  EXPECT_EQ(observations[1].second["provider_request_id"], "req-1");
  // One submission, carrying the key only in its own header; the addresses
  // fal offered were never used.
  ASSERT_EQ(queue.requests_to("POST").size(), 1u);
  for (const auto& request : queue.fake.recorder.requests()) {
    EXPECT_NE(request.host, "media.provider.test");
    EXPECT_EQ(request.body.find(CanaryKey::VALUE), std::string::npos);
    for (const auto& [name, value] : request.headers) {
      // The key may appear in a header value, but then that header must be Authorization; bodies
      // are checked separately above.
      if (value.find(CanaryKey::VALUE) != std::string::npos) {
        EXPECT_EQ(name, "Authorization");
      }
    }
  }
}

TEST_F(FalSubscribe, ACancelledRunSendsNothing) {
  // The flag is set before the call, so the run ends before anything is sent and there is no
  // spend, event or observation to undo.
  run->cancel_flag = true;
  EXPECT_EQ(test::outcome_of([&] { subscribe(); }).kind, "ExecutionCancelled");
  EXPECT_EQ(queue.fake.recorder.count(), 0u);
  EXPECT_TRUE(kinds().empty());
  EXPECT_TRUE(spends.empty());
  EXPECT_TRUE(observations.empty());
}

TEST_F(FalSubscribe, ACancelAtAcceptanceIsPaidForUnlessFalConfirmsIt) {
  struct Case {
    int status;
    std::string body;
    bool confirmed;
  };
  // Confirmation takes both the 202 and the CANCELLATION_REQUESTED text. A 202 that says RUNNING
  // does not count, and neither does any error answer, so in those cases the request is treated as
  // paid for.
  const std::vector<Case> cases = {
      {202, R"({"status":"CANCELLATION_REQUESTED"})", true},
      {400, R"({"status":"ALREADY_COMPLETED"})", false},
      {400, R"({"status":"IN_PROGRESS"})", false},
      {202, R"({"status":"RUNNING"})", false},
      {404, R"({"status":"NOT_FOUND"})", false},
      {500, "oops", false},
  };
  for (const auto& c : cases) {
    queue.cancel_status = c.status;
    queue.cancel_body = c.body;
    run = std::make_unique<executor::testing::RecordingContext>(stores.services());
    spends.clear();
    // Raised inside the submission handler, the flag lands after the request was sent and before
    // its acceptance is read. That is the one moment at which a cancel is still passed on to fal.
    queue.on_submit = [this] { run->cancel_flag = true; };
    // The fake's counters run on across the cases, so each case compares with the values from just
    // before its own call.
    const int cancels_before = queue.cancels;
    const int polls_before = queue.polls;
    EXPECT_EQ(test::outcome_of([&] { subscribe(); }).kind, "ExecutionCancelled") << c.body;
    EXPECT_EQ(queue.cancels, cancels_before + 1);
    EXPECT_EQ(queue.polls, polls_before) << "a cancelled request is not followed";
    // The caller sees the same cancelled outcome either way; what differs is the record. A
    // confirmed cancel leaves no spend and no event, and an unconfirmed one leaves both.
    if (c.confirmed) {
      EXPECT_TRUE(spends.empty()) << c.body;
      EXPECT_TRUE(kinds().empty());
    } else {
      EXPECT_EQ(spends, std::vector<std::string>{"accepted"}) << c.body;
      EXPECT_EQ(kinds(), std::vector<std::string>{"submitted"});
    }
  }
}

TEST_F(FalSubscribe, ACancelAfterAcceptanceIsNotHonoured) {
  queue.statuses = {{200, R"({"status":"IN_QUEUE","queue_position":4})"},
                    {200, R"({"status":"IN_QUEUE","queue_position":3})"},
                    {200, R"({"status":"IN_QUEUE","queue_position":2})"},
                    {200, R"({"status":"IN_QUEUE","queue_position":1})"},
                    {200, R"({"status":"IN_PROGRESS"})"},
                    {200, R"({"status":"COMPLETED"})"}};
  // Waits for the first poll, which proves that the acceptance has been handled, and only then
  // raises the flag. Several queued statuses are still to come, so the client has further polls in
  // which it could have reacted.
  std::thread canceller([this] {
    while (queue.polls < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    run->cancel_flag = true;
  });
  const Json result = subscribe();
  // Joined before the checks, because the thread uses the fixture's run and queue.
  canceller.join();
  EXPECT_EQ(result["images"][0]["url"], "https://fal.media/a.png");
  EXPECT_EQ(queue.cancels, 0);
  EXPECT_EQ(spends, std::vector<std::string>{"accepted"});
}

TEST_F(FalSubscribe, RejectionsBecomeAlertsWithTheProviderText) {
  struct Case {
    int status;
    std::string body;
    std::string starts;
  };
  // The submission and the status poll succeed in these cases; the 422 comes from fetching the
  // result. The detail may be a list of typed entries or a plain string, and both have to be
  // recognised.
  const std::vector<Case> cases = {
      {422, R"({"detail":[{"type":"content_policy_violation","msg":"OUTPUT AUDIO flagged"}]})",
       "FAL rejected the generated audio"},
      {422, R"({"detail":[{"type":"partner_validation_failed"}]})", "FAL could not process these inputs"},
      {422, R"({"detail":"file_download_error: https://x/y.png"})", "FAL could not download one or more"},
  };
  for (const auto& c : cases) {
    run = std::make_unique<executor::testing::RecordingContext>(stores.services());
    queue.result_status = c.status;
    queue.result = c.body;
    const test::Outcome outcome = test::outcome_of([&] { subscribe(); });
    EXPECT_EQ(outcome.kind, "ProviderDiagnosticError");
    EXPECT_TRUE(outcome.message.starts_with(c.starts)) << outcome;
    // The readable explanation comes first and fal's own text is kept below it, with the request
    // id and the HTTP status.
    EXPECT_NE(outcome.message.find("\n\nDiagnostic details:\nFAL request req-1 failed (HTTP 422): "), std::string::npos)
        << outcome;
    const auto events = run->events();
    ASSERT_EQ(events.back().first, "provider_alert");
    const Json& alert = events.back().second;
    EXPECT_EQ(alert["title"], "FAL Could Not Complete This Generation");
    // All three cases carry the same code, even the failed download, so the code alone does not
    // tell them apart; the explanation does.
    EXPECT_EQ(alert["code"], "content_policy_rejection");
    EXPECT_EQ(alert["operation"], ENDPOINT);
    EXPECT_EQ(alert["provider_request_id"], "req-1");
  }
  // Any other failure passes through as it is, the key masked.
  run = std::make_unique<executor::testing::RecordingContext>(stores.services());
  queue.result_status = 500;
  // A status of COMPLETED can still carry an error. The expected message has no HTTP status in it,
  // so the failure is taken from this poll and not from the 500 that the result address would
  // give.
  queue.statuses = {{200, R"({"status":"COMPLETED","error":"boom )" + std::string(CanaryKey::VALUE) +
                              R"(","error_type":"internal"})"}};
  const test::Outcome other = test::outcome_of([&] { subscribe(); });
  EXPECT_EQ(other, (test::Outcome{"RuntimeError", "FAL request req-1 failed: boom *** (internal)"}));
}

TEST_F(FalSubscribe, ARefusedSubmissionRecordsNothingAndAnUnusableIdRecordsTheSpend) {
  queue.accept_status = 401;
  queue.accept = Json{{"detail", "Invalid key " + std::string(CanaryKey::VALUE)}};
  EXPECT_EQ(test::outcome_of([&] { subscribe(); }),
            (test::Outcome{"RuntimeError", "FAL request failed (HTTP 401): Invalid key ***"}));
  EXPECT_TRUE(spends.empty());
  EXPECT_TRUE(observations.empty());

  // The id becomes part of the poll address, so one with a slash, one of 257 characters and a null
  // are all refused. Because fal answered 200, the spend is still recorded, although the request
  // cannot be followed.
  for (const Json& id : {Json("../../etc"), Json(std::string(257, 'a')), Json(nullptr), Json("a/b")}) {
    spends.clear();
    queue.accept_status = 200;
    queue.accept = Json{{"request_id", id}};
    const int polls = queue.polls;
    EXPECT_EQ(test::outcome_of([&] { subscribe(); }).kind, "FalRequestIdError");
    EXPECT_EQ(spends, std::vector<std::string>{"accepted"});
    EXPECT_EQ(queue.polls, polls);
  }
}

TEST_F(FalSubscribe, FailedPollsAreAskedAgainWithinTheCeiling) {
  // Each of the first five answers is unusable or leaves the request unfinished, and none of them
  // may end the wait. The slow entry is removed before its pause, so the repeated poll moves on to
  // the next one.
  queue.statuses = {{503, "busy"},      {-1, ""},
                    {429, "slow down"}, {0, R"({"status":"IN_QUEUE"})"},
                    {200, "not json"},  {200, R"({"status":"COMPLETED"})"}};
  WaitPolicy limits = quick();
  limits.request_timeout_seconds = 0.5;  // the slow answer is given up on and asked again
  EXPECT_EQ(subscribe(limits)["images"][0]["url"], "https://fal.media/a.png");
  EXPECT_EQ(queue.requests_to("POST").size(), 1u);
  // Six entries and six polls: each answer was asked for once, and the single POST above shows
  // that retrying never meant submitting again.
  EXPECT_EQ(queue.polls, 6);
}

TEST_F(FalSubscribe, TheWaitEndsAtItsCeilingWithoutResubmitting) {
  // The only entry repeats forever, so nothing but the ceiling can end this wait.
  queue.statuses = {{200, R"({"status":"IN_QUEUE","queue_position":2})"}};
  WaitPolicy limits = quick();
  // 600 ms is 0.01 of a minute, which is the figure the message below quotes.
  limits.ceiling = std::chrono::milliseconds(600);
  const test::Outcome outcome = test::outcome_of([&] { subscribe(limits); });
  EXPECT_EQ(outcome.kind, "TimeoutError");
  EXPECT_EQ(outcome.message,
            "FAL request req-1 did not finish within 0.01 minutes. Nothing was resubmitted; check the provider history "
            "before running this node again.");
  EXPECT_EQ(queue.requests_to("POST").size(), 1u);
  // Giving up is reported as an error, yet the spend stays recorded, since fal accepted the
  // request and may still finish it.
  EXPECT_EQ(observed().back(), "provider_completed:error");
  EXPECT_EQ(spends, std::vector<std::string>{"accepted"});
}

TEST_F(FalSubscribe, StoppingTheServiceEndsTheWait) {
  queue.statuses = {{200, R"({"status":"IN_PROGRESS"})"}};
  // Stops the client after the second poll, when the request is certainly accepted and being
  // waited for. The error must therefore name the request and say that it was still running.
  std::thread stopper([this] {
    while (queue.polls < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    http.stop();
  });
  const test::Outcome outcome = test::outcome_of([&] { subscribe(); });
  stopper.join();
  EXPECT_EQ(outcome.kind, "ConnectionError");
  EXPECT_EQ(outcome.message,
            "FAL request req-1 was still running when the service closed. Nothing was resubmitted; check the provider "
            "history before running this node again.");
}

TEST_F(FalSubscribe, UploadsGoToStorageWithTheKeyOnlyOnTheTicket) {
  queue.fake.server().Post("/storage/upload/initiate", [](const httplib::Request& request,
                                                          httplib::Response& response) {
    const Json asked = Json::parse(request.body);
    // The file holds only the letter x, so image/png cannot have been read from its content.
    EXPECT_EQ(asked["content_type"], "image/png");
    response.set_content(
        Json{{"upload_url", "https://cdn.provider.test/put/1"}, {"file_url", "https://fal.media/files/1.png"}}.dump(),
        "application/json");
  });
  std::string stored;
  queue.fake.server().Put("/put/1", [&](const httplib::Request& request, httplib::Response& response) {
    stored = request.body;
    response.status = 200;
  });
  const auto file = dir.path() / "clip.png";
  test::spit(file, std::string(100000, 'x'));
  const FalClient client(http, std::string(CanaryKey::VALUE), quick());
  EXPECT_EQ(client.upload_file(file), "https://fal.media/files/1.png");
  EXPECT_EQ(stored, std::string(100000, 'x'));
  for (const auto& request : queue.fake.recorder.requests()) {
    // The bytes go to the address named in the ticket, on a different host, and the key must not
    // travel with them.
    if (request.host == "cdn.provider.test") {
      EXPECT_FALSE(request.has_header("Authorization"));
    }
  }
}

TEST(FalRules, EndpointsProgressAndRejections) {
  for (const char* good : {"fal-ai/bria/expand", "openrouter/router", "fal-ai/flux-2-pro/outpaint", "a.b/c_d"}) {
    EXPECT_TRUE(is_fal_endpoint(good)) << good;
  }
  // Covers no text, a single segment, a parent step, an empty segment, a leading and a trailing
  // slash, a space, a query and a full address.
  for (const char* bad :
       {"", "bria", "fal-ai/../x", "fal-ai//x", "/fal-ai/x", "fal-ai/x/", "fal ai/x", "fal-ai/x?y", "https://evil/x"}) {
    EXPECT_FALSE(is_fal_endpoint(bad)) << bad;
  }
  // The shape is valid, two segments of plain letters, so it is the length that gets this one
  // refused.
  EXPECT_FALSE(is_fal_endpoint(std::string(257, 'a') + "/b"));

  // The last message is blank, so the general text is expected even though an earlier entry has
  // one.
  const Json logs = Json::parse(R"([{"message":"x"},{"message":"  "}])");
  EXPECT_EQ(fal_progress_of({.kind = FalStatusUpdate::Kind::IN_PROGRESS, .position = 0, .logs = &logs}).message,
            "FAL: project accepted, waiting for result");
  // The markers are found whatever their case. The first 30 characters are enough to tell which
  // explanation was chosen.
  EXPECT_EQ(fal_rejection_explanation("Something about CONTENT_POLICY_VIOLATION and Sensitive Content").substr(0, 30),
            "FAL rejected the generated aud");
  // An empty explanation means that the text is not a known rejection.
  EXPECT_EQ(fal_rejection_explanation("plain failure"), "");
  const ProviderDiagnosticError error("Explained.", "raw text");
  EXPECT_STREQ(error.what(), "Explained.\n\nDiagnostic details:\nraw text");
}

// EXPECT is used because ASSERT cannot appear in a function that returns a value.
std::string png_bytes(const cv::Mat& pixels) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(tessary::image_io::imencode(".png", pixels, bytes));
  return std::string(bytes.begin(), bytes.end());
}

TEST(FalImageTransfer, ResultUrlsOfEachLayout) {
  struct Case {
    const char* response;
    std::vector<std::string> urls;
  };
  // A top-level images list wins, and its empty or malformed entries are skipped. If the list is
  // empty, the single image is used. Under data only the first url counts. A list that has entries
  // but no usable url gives nothing and does not fall through to data, and a bare array gives
  // nothing either.
  const std::vector<Case> cases = {
      {R"({"images":[{"url":"https://a/1"},{"url":""},"x",{"url":"https://a/2"}]})", {"https://a/1", "https://a/2"}},
      {R"({"images":[],"image":{"url":"https://a/single"}})", {"https://a/single"}},
      {R"({"data":{"images":[{"url":"https://a/d1"},{"url":"https://a/d2"}]}})", {"https://a/d1"}},
      {R"({"images":[{"url":""}],"data":{"images":[{"url":"https://a/d1"}]}})", {}},
      {R"({"image":{"url":""}})", {}},
      {R"([{"url":"https://a/1"}])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(fal_image_urls(Json::parse(c.response)), c.urls) << c.response;
  EXPECT_EQ(fal_mask_urls(Json::parse(R"({"masks":[{"url":"https://m/1"},{"nourl":1}]})")),
            std::vector<std::string>{"https://m/1"});
  EXPECT_TRUE(fal_mask_urls(Json::parse(R"({"masks":"no"})")).empty());
}

TEST_F(FalSubscribe, ResultsAreDownloadedDecodedAndKeptAsTheyCome) {
  auto& server = queue.fake.server();
  const cv::Mat grey(6, 7, CV_8UC1, cv::Scalar(77));
  cv::Mat deep(5, 4, CV_16UC4, cv::Scalar(1000, 2000, 3000, 4000));
  server.Get("/grey.png",
             [&](const httplib::Request&, httplib::Response& r) { r.set_content(png_bytes(grey), "image/png"); });
  server.Get("/deep.png",
             [&](const httplib::Request&, httplib::Response& r) { r.set_content(png_bytes(deep), "image/png"); });
  server.Get("/junk.png",
             [](const httplib::Request&, httplib::Response& r) { r.set_content("not an image", "image/png"); });
  server.Get("/gone.png", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });

  // An inline result needs no request at all.
  const std::string inline_png = "data:image/png;base64," + core::base64_encode(png_bytes(grey));
  EXPECT_EQ(download_fal_url(http, "data:text/plain,hello"), "hello");
  const auto inline_images = fal_download_images(http, Json{{"images", {{{"url", inline_png}}}}});
  ASSERT_EQ(inline_images.size(), 1u);
  // By default a grey result is widened to three channels, so 77 becomes (77, 77, 77).
  EXPECT_EQ(inline_images[0].channels(), 3);
  EXPECT_EQ(inline_images[0].at<cv::Vec3b>(0, 0), cv::Vec3b(77, 77, 77));
  EXPECT_EQ(queue.fake.recorder.count(), 0u);

  // With the last argument true, the 16 bits and the four channels survive the download.
  const auto kept = fal_download_images(http, Json{{"images", {{{"url", "https://fal.media/deep.png"}}}}}, true);
  EXPECT_EQ(kept[0].type(), CV_16UC4);

  std::vector<cv::Mat> stored;
  const FalImageSink sink = [&](const cv::Mat& pixels) { stored.push_back(pixels); };
  // The first address works and the second answers 404. The sink has to receive the first image
  // before the second one fails, so that a paid result is not lost with the rest; the count of one
  // below checks this.
  const Json two = Json{{"images", {{{"url", "https://fal.media/grey.png"}}, {{"url", "https://fal.media/gone.png"}}}}};
  EXPECT_EQ(test::outcome_of([&] { fal_download_images(http, two, false, sink); }),
            (test::Outcome{"RuntimeError", "FAL result download failed (HTTP 404)."}));
  EXPECT_EQ(stored.size(), 1u);

  // In order: bytes that are not an image, an address that is not https, and an answer without any
  // url.
  const std::vector<std::pair<Json, test::Outcome>> failures = {
      {Json{{"images", {{{"url", "https://fal.media/junk.png"}}}}},
       {"RuntimeError", "FAL returned an unreadable image."}},
      {Json{{"images", {{{"url", "http://fal.media/grey.png"}}}}},
       {"RuntimeError", "FAL returned an unsupported result location."}},
      {Json::object(), {"RuntimeError", "FAL returned no usable image URL."}},
  };
  for (const auto& [response, outcome] : failures) {
    EXPECT_EQ(test::outcome_of([&] { fal_download_images(http, response); }), outcome) << response;
  }
  EXPECT_EQ(test::outcome_of([&] { fal_download_masks(http, Json::object()); }),
            (test::Outcome{"RuntimeError", "FAL SAM 3 returned no usable masks."}));
  EXPECT_EQ(test::outcome_of([&] {
              fal_download_masks(http, Json{{"masks", {{{"url", "https://fal.media/junk.png"}}}}});
            }),
            (test::Outcome{"RuntimeError", "FAL returned an unreadable SAM 3 mask."}));
  // Unlike the grey image above, a mask keeps its single channel.
  EXPECT_EQ(fal_download_masks(http, Json{{"masks", {{{"url", "https://fal.media/grey.png"}}}}})[0].channels(), 1);
}

TEST_F(FalSubscribe, UploadedInputsLeaveNoTemporaryFileWhateverHappens) {
  int initiated = 0;
  queue.fake.server().Post("/storage/upload/initiate", [&](const httplib::Request&, httplib::Response& response) {
    // The first ticket fails and the second succeeds, so one test covers the clean-up on both
    // paths.
    if (++initiated == 1) {
      response.status = 500;
      response.set_content(R"({"detail":"storage down"})", "application/json");
      return;
    }
    response.set_content(
        R"({"upload_url":"https://cdn.provider.test/put/2","file_url":"https://fal.media/files/2.png"})",
        "application/json");
  });
  queue.fake.server().Put("/put/2",
                          [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
  const FalClient client(http, std::string(CanaryKey::VALUE), quick());
  const cv::Mat pixels(16, 16, CV_8UC4, cv::Scalar(1, 2, 3, 128));
  const auto work = stores.work_dir;
  EXPECT_EQ(test::outcome_of([&] { fal_upload_image(client, pixels, "Bria Expand", work, true); }),
            (test::Outcome{"RuntimeError", "FAL upload failed (HTTP 500): storage down"}));
  EXPECT_TRUE(std::filesystem::is_empty(work));
  EXPECT_EQ(fal_upload_image(client, pixels, "Bria Expand", work, true), "https://fal.media/files/2.png");
  EXPECT_TRUE(std::filesystem::is_empty(work));

  const std::string url = array_data_url(pixels, true);
  ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
  const std::string png = core::base64_decode_lenient(url.substr(std::string("data:image/png;base64,").size()));
  // The Mat only wraps the string's memory, so png has to outlive the decode. The cast is there
  // because the constructor takes a non-const pointer.
  const cv::Mat back = tessary::image_io::imdecode(
      cv::Mat(1, static_cast<int>(png.size()), CV_8UC1, const_cast<char*>(png.data())), cv::IMREAD_UNCHANGED);
  // A largest difference of zero over all four channels shows that the data URL is lossless,
  // including the alpha of 128.
  EXPECT_EQ(cv::norm(back, pixels, cv::NORM_INF), 0.0);
}

}  // namespace fal_test
}  // namespace tessary::provider_frame
