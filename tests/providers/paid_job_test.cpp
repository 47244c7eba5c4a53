// The paid-job protocol against one table of scripted answers served over
// HTTPS, on a clock running 1,000 times faster: free polls and result
// fetches asked again after 503, 429 and a reset, a refusal ending at once,
// the ceiling, the service's stop, and a cancel after submission (with and
// without a provider rule that watches it). The providers' own tests keep
// only their status mappings and bodies.

#include "providers/paid_job.hpp"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::providers {
namespace paid_job_test {

// One scripted step: an answer served by the fake, or something that
// happens instead of it.
struct Step {
  enum class Kind { ANSWER, RESET, STOP, CANCEL };
  Kind kind = Kind::ANSWER;
  int status = 200;
  std::string body = {};
};

Step answer(int status, std::string body = "running") { return {Step::Kind::ANSWER, status, std::move(body)}; }
const Step RESET{Step::Kind::RESET};
const Step STOP{Step::Kind::STOP};
const Step CANCEL{Step::Kind::CANCEL};

// The job's cancellation as the run raises it.
TESSARY_ERROR_KIND(CancelledForTest, RuntimeError);

// A job a fake serves its scripted answers for; the last step repeats.
class ScriptedJob {
 public:
  explicit ScriptedJob(std::vector<Step> script) : script_(script.begin(), script.end()), http_(fake_.endpoints()) {
    fake_.server().Get("/job", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard guard(lock_);
      response.status = serving_.status;
      response.set_content(serving_.body, "text/plain");
    });
  }

  // One free GET: the next step, as the client meets it.
  net::HttpResponse fetch(double timeout_seconds) {
    ++requests;
    Step step = script_.front();
    if (script_.size() > 1) script_.pop_front();
    switch (step.kind) {
      case Step::Kind::RESET: throw ConnectionError("The connection to the provider was reset.");
      case Step::Kind::STOP: http_.stop(); break;
      case Step::Kind::CANCEL:
        cancelled = true;
        step = answer(200);
        break;
      case Step::Kind::ANSWER: break;
    }
    {
      std::lock_guard guard(lock_);
      serving_ = step;
    }
    return http_.get(fake_.endpoints().origins.fal_queue + "/job", {.total_timeout_seconds = timeout_seconds});
  }

  const net::HttpClient& http() const { return http_; }

  int requests = 0;
  bool cancelled = false;
  int provider_cancels = 0;

 private:
  test::TempDir dir_{"paid-job"};
  test::TestAuthority authority_{dir_.path()};
  test::TlsFake fake_{authority_};
  std::mutex lock_;
  Step serving_;
  std::deque<Step> script_;
  net::HttpClient http_;
};

// The protocol's defaults for a job: 2 s polls, 15 minutes; at 1,000 times
// the speed the ceiling comes after 0.9 s.
const JobClock FAST = JobClock::scaled(1000);

struct Case {
  std::string name;
  std::vector<Step> script;
  // Whether the provider's rule watches the run's cancellation.
  bool watches_cancel = true;
  test::Outcome outcome;
  int requests = -1;  // -1: more than the script
  int provider_cancels = 0;
};

const std::string CLOSED =
    "Job 7 was still running when the service closed. Nothing was resubmitted; check the provider history before "
    "running this node again.";

TEST(PaidJob, ThePollLoopAnswersEveryScriptedAnswerTheSameWay) {
  const std::vector<Case> cases = {
      {"503, 429 and a reset are asked again",
       {answer(503, "busy"), answer(429, "slow down"), RESET, answer(200), answer(200, "done")},
       true,
       {},
       5},
      {"a refusal ends at once", {answer(200), answer(404, "gone")}, true, {"RuntimeError", "refused (HTTP 404)"}, 2},
      {"the ceiling", {answer(200)}, true, {"TimeoutError", "Job 7 timed out."}, -1},
      {"the ceiling after only failed polls", {answer(502, "bad gateway")}, true, {"TimeoutError", "Job 7 timed out."},
       -1},
      {"the service stops", {answer(200), STOP}, true, {"ConnectionError", CLOSED}, 2},
      {"a cancel after submission asks the provider and ends at once",
       {answer(200), CANCEL, answer(200, "done")},
       true,
       {"CancelledForTest", "cancelled"},
       2,
       1},
      {"a provider whose rule waits for the result ignores the cancel",
       {answer(200), CANCEL, answer(200, "done")},
       false,
       {},
       3},
  };
  for (const Case& c : cases) {
    ScriptedJob job(c.script);
    PollHooks hooks{
        .fetch = [&](double timeout) { return job.fetch(timeout); },
        .classify =
            [](const net::HttpResponse& response, double) {
              if (response.status >= 400) throw RuntimeError(fmt::format("refused (HTTP {})", response.status));
              return response.body == "done" ? PollVerdict::DONE : PollVerdict::PENDING;
            },
        .on_ceiling = [] { throw TimeoutError("Job 7 timed out."); },
        .job = "Job 7"};
    if (c.watches_cancel) {
      hooks.check_cancelled = [&] {
        if (job.cancelled) throw CancelledForTest("cancelled");
      };
      hooks.cancel_at_provider = [&] { ++job.provider_cancels; };
    }
    const test::Outcome outcome = test::outcome_of([&] { poll_until_done(job.http(), FAST, {}, hooks); });
    EXPECT_EQ(outcome, c.outcome) << c.name;
    if (c.requests >= 0) {
      EXPECT_EQ(job.requests, c.requests) << c.name;
    } else {
      // Asked again until the window closed; how often depends on the
      // machine's load, as the window is a tenth of a second here.
      EXPECT_GT(job.requests, 1) << c.name;
    }
    EXPECT_EQ(job.provider_cancels, c.provider_cancels) << c.name;
  }
}

TEST(PaidJob, TheResultFetchAnswersEveryScriptedAnswerTheSameWay) {
  const std::vector<Case> cases = {
      {"503, 429 and a reset are fetched again",
       {answer(503, "busy"), answer(429, "slow down"), RESET, answer(200, "done")},
       true,
       {},
       4},
      {"a refusal ends at once", {answer(404, "gone")}, true, {"RuntimeError", "download refused (HTTP 404)"}, 1},
      {"the retry window closes", {answer(503, "busy")}, true, {"RuntimeError", "lost: HTTP 503"}, -1},
      {"the service stops", {answer(503, "busy"), STOP}, true, {"RuntimeError", "lost: "}, 2},
      {"a cancel while pausing ends at once", {CANCEL, answer(200, "done")}, true, {"CancelledForTest", "cancelled"},
       1},
  };
  // 2 s pauses for 10 minutes after the first failure: 0.6 s at this speed,
  // room for four requests on a loaded machine under the sanitizers.
  const WaitPolicy retry{.ceiling = std::chrono::minutes(10)};
  for (const Case& c : cases) {
    ScriptedJob job(c.script);
    const test::Outcome outcome = test::outcome_of([&] {
      fetch_paid_result(job.http(), FAST, retry,
                        {.attempt =
                             [&] {
                               net::HttpResponse response;
                               try {
                                 response = job.fetch(60);
                               } catch (const std::exception& failure) {
                                 if (!is_transport_failure(failure)) throw;
                                 throw TransientFailure{failure.what()};
                               }
                               // A cancel step answers "running": the
                               // download is not there yet.
                               if (job.cancelled && response.body != "done") {
                                 throw TransientFailure{"not ready"};
                               }
                               if (is_retried_status(response.status)) {
                                 throw TransientFailure{fmt::format("HTTP {}", response.status)};
                               }
                               if (response.status >= 400) {
                                 throw RuntimeError(fmt::format("download refused (HTTP {})", response.status));
                               }
                             },
                         .lost = [](const std::string& reason) { throw RuntimeError("lost: " + reason); },
                         .check_cancelled =
                             [&] {
                               if (job.cancelled) throw CancelledForTest("cancelled");
                             }});
    });
    EXPECT_EQ(outcome.kind, c.outcome.kind) << c.name;
    EXPECT_TRUE(outcome.message.starts_with(c.outcome.message)) << c.name << ": " << outcome.message;
    if (c.requests >= 0) {
      EXPECT_EQ(job.requests, c.requests) << c.name;
    } else {
      // Asked again until the window closed; how often depends on the
      // machine's load, as the window is a tenth of a second here.
      EXPECT_GT(job.requests, 1) << c.name;
    }
  }
}

TEST(PaidJob, AStoppedClientEndsAnyPauseAtOnce) {
  ScriptedJob job({answer(200)});
  job.http().stop();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(JobClock{}.pause(job.http(), 3600));
  EXPECT_FALSE(FAST.pause(job.http(), 3600));
  JobClock virtual_time;
  virtual_time.sleep = [](double) { return true; };
  EXPECT_FALSE(virtual_time.pause(job.http(), 1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace paid_job_test
}  // namespace tessary::providers
