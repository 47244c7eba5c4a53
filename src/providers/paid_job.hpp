// paid_job.hpp — the one protocol of a paid provider job after its paid
// request went out: wait for it, then fetch what it made.
//
// A provider job is sent once (`provider_post`, or fal's queue submission);
// everything after that costs nothing and is done here, the same way for
// every provider:
// - `WaitPolicy` says how long and how often: the first pause, how it grows,
//   the longest pause and the ceiling of the whole wait.
// - `JobClock` is the one clock of a wait. Its pause is the HTTP client's
//   own wait, so `net::HttpClient::stop` ends it at once; tests inject a
//   virtual time (`now`, `sleep`) or run the real one scaled.
// - `poll_until_done` asks a status with one free GET, hands each readable
//   answer to the provider's classifier and pauses between polls. A poll
//   lost in transport (connection, TLS, time-out), answered 429 or 5xx, is
//   simply asked again within the ceiling, so one bad poll never abandons a
//   paid job. Pauses are whole, so the last poll comes at most one pause
//   after the ceiling, and a job done by then still succeeds; past the
//   ceiling the provider's own time-out error is raised; when the service
//   stops, `closing_error`.
// - `fetch_paid_result` runs one free download attempt, and again after a
//   pause while attempts fail in transport, with 429 or with 5xx
//   (`TransientFailure`), until the retry window after the first failure is
//   over; the caller's `lost` error ends it then, and on shutdown.
//
// Cancellation after the paid request was sent is decided here, once:
// a cancel noticed during a wait asks the provider to cancel where it has a
// cancel call (`PollHooks::cancel_at_provider`), then ends the job as
// cancelled at once (the caller's check throws the job's cancellation
// error); the spend stays recorded, because it was recorded at submission,
// unless the provider confirmed that nothing is billed (the fal queue's
// confirmed cancel, noticed while the request is being accepted). Providers
// whose documented contract fixes another rule follow it, and pass no
// cancellation check to the wait:
// - fal: once the queue accepted a request, a later cancel is not honoured;
//   the result is waited for and stored, because it may be charged.
// - Krea: the enhancement and generation clients do not watch the run's
//   cancellation; a cancelled run waits for the job or its time-out.
// - BytePlus Seedance: once submitted, a run waits for its task.
// - Magnific asks the run's cancellation before each poll, and its task runs
//   on at Magnific (it has no cancel call).
//
// Stateless; any item thread may run any number of waits at once.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/http_client.hpp"

namespace tessary::providers {

// How long and how often a job is waited for (or a result fetched again).
struct WaitPolicy {
  std::chrono::duration<double> first_delay = std::chrono::seconds(2);
  // Each pause is the previous one times this, up to `longest_delay`.
  double growth = 1.0;
  std::chrono::duration<double> longest_delay = std::chrono::seconds(2);
  // The whole wait (for a result fetch: the retry window after the first
  // failure).
  std::chrono::duration<double> ceiling = std::chrono::minutes(15);
  // Each free GET's own limit (never more than what is left of the ceiling).
  double request_timeout_seconds = 60.0;
  // True: the ceiling is checked after each poll, so the poll that follows
  // the last pause before it still counts. False: it is checked before each
  // poll, and no poll is asked once it has passed (Magnific's rule).
  bool poll_after_ceiling = true;
};

// The time of a wait. Empty members: the steady clock, and the HTTP
// client's own wait. `sleep` replaces the wait (virtual time in tests); its
// false ends the wait as the client's stop does. Either way a wait ends once
// the client is stopped.
struct JobClock {
  std::function<std::chrono::steady_clock::time_point()> now = {};
  std::function<bool(double seconds)> sleep = {};

  // Real time running `factor` times faster: pauses are `factor` times
  // shorter on the client's wait, and `now` advances `factor` times faster.
  static JobClock scaled(double factor);

  std::chrono::steady_clock::time_point read() const;
  // Pauses `seconds` (virtual); false when the wait must end (stopped).
  bool pause(const net::HttpClient& http, double seconds) const;
  // A real-time limit for `seconds` of this clock's time.
  double real_seconds(double seconds) const;

  double factor = 1.0;
};

// Transport failures (ConnectionError, TimeoutError, SSLError) and 429 / 5xx
// answers are worth another free try, as for every download.
using net::is_retried_status;
using net::is_transport_failure;

// The one shutdown answer of a wait: ConnectionError "{job} was still
// running when the service closed. Nothing was resubmitted; check the
// provider history before running this node again."
ConnectionError closing_error(std::string_view job);

// What a classifier says of one readable status answer (2xx..4xx but 429).
enum class PollVerdict {
  PENDING,  // still working: pause and ask again
  DONE,     // finished: the wait ends (the classifier kept what it needs)
};

struct PollHooks {
  // One free status GET, limited to `timeout_seconds` (real time).
  std::function<net::HttpResponse(double timeout_seconds)> fetch;
  // The verdict on an answer that is not retried; throws the provider's
  // error for a failed job or a refused status. `elapsed_seconds` is the
  // wait's time so far (for progress).
  std::function<PollVerdict(const net::HttpResponse& answer, double elapsed_seconds)> classify;
  // The provider's time-out error at the ceiling (it must throw).
  std::function<void()> on_ceiling;
  // Names the job in the shutdown answer ("FAL request req-1").
  std::string job;
  // Asked before each poll when the provider's rule watches cancellation;
  // throws the job's cancellation error.
  std::function<void()> check_cancelled = {};
  // Asked once when `check_cancelled` throws, before it is thrown on.
  std::function<void()> cancel_at_provider = {};
  // Told why a poll is asked again (for the log).
  std::function<void(const std::string& reason)> on_retry = {};
};

// Polls until the classifier says DONE (see above).
void poll_until_done(const net::HttpClient& http, const JobClock& clock, const WaitPolicy& policy,
                     const PollHooks& hooks);

// Thrown by a result-fetch attempt that is worth another try.
struct TransientFailure {
  std::string reason;
};

struct ResultFetchHooks {
  // One attempt; throws TransientFailure to be tried again, anything else
  // to end the fetch.
  std::function<void()> attempt;
  // The error once trying is over or the service stops (it must throw).
  std::function<void(const std::string& reason)> lost;
  // Asked while pausing between attempts; throws the job's cancellation.
  std::function<void()> check_cancelled = {};
  std::function<void(const std::string& reason)> on_retry = {};
};

// Runs attempts until one returns (see above).
void fetch_paid_result(const net::HttpClient& http, const JobClock& clock, const WaitPolicy& retry,
                       const ResultFetchHooks& hooks);

// A paid result downloaded through `fetch_paid_result`: one `net` download
// per attempt (its own retry window left empty), tried again after a
// transport failure, a 429 or a 5xx within `retry`. The first other answer is
// returned whatever its status; once trying is over, `lost` (when given) is
// told the reason and the last transport failure (null after a status) and
// throws; without it the last failure is thrown again, or the last answer
// returned so the caller words its status.
struct PaidDownloadHooks {
  std::function<void(const std::string& reason, std::exception_ptr failure)> lost = {};
  std::function<void()> check_cancelled = {};
  std::function<void(const std::string& reason)> on_retry = {};
};
net::Download download_paid_result(const net::HttpClient& http, const JobClock& clock, const WaitPolicy& retry,
                                   const std::string& url, const net::DownloadPolicy& policy,
                                   const PaidDownloadHooks& hooks = {});

}  // namespace tessary::providers
