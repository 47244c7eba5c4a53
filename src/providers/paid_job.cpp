/*
 * Carries a job from its accepted paid request to its stored result, using free requests only.
 * Both loops, one polling a status and one repeating a fetch, take their time and pauses from a
 * JobClock and lengthen the pause after each round. What an answer means, and most errors that
 * leave a loop, come from the caller's hooks; the fallback throws here apply when such a hook
 * returns. The download function is a layer over the fetch loop that remembers the last answer or
 * failure between attempts.
 */
#include "providers/paid_job.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "core/assert.hpp"

namespace tessary::providers {

namespace {

using Seconds = std::chrono::duration<double>;

// The longest single pause of a result fetch between two cancellation
// checks, so a cancel is answered within a quarter of a second.
constexpr double CANCEL_STEP_SECONDS = 0.25;

// A free GET gets at least this long even right at the ceiling, so the last
// poll can still be answered.
constexpr double LAST_REQUEST_SECONDS = 1.0;

// The caller's `lost` must throw; should it not, the fetch still ends.
[[noreturn]] void give_up(const ResultFetchHooks& hooks, const std::string& reason) {
  hooks.lost(reason);
  throw RuntimeError(reason);
}

// A growth below 1 counts as 1, so growth never shortens a pause. With a first delay of 2 s,
// growth 1.5 and a longest delay of 4 s the pauses are 2, 3, 4, 4. The first pause is used as
// given, without the cap.
Seconds next_delay(const WaitPolicy& policy, Seconds delay) {
  return std::min<Seconds>(policy.longest_delay, delay * std::max(policy.growth, 1.0));
}

}  // namespace

JobClock JobClock::scaled(double factor) {
  const auto origin = std::chrono::steady_clock::now();
  JobClock clock;
  // `real_seconds` divides by the factor, so zero, a negative number or NaN becomes 1.
  clock.factor = factor > 0 ? factor : 1.0;
  // Origin and factor are captured by value, so copies of the clock agree on the time. With factor
  // 4, a read 3 real seconds after the origin gives origin plus 12 s.
  clock.now = [origin, factor = clock.factor] {
    const Seconds real = std::chrono::steady_clock::now() - origin;
    return origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(real * factor);
  };
  return clock;
}

std::chrono::steady_clock::time_point JobClock::read() const { return now ? now() : std::chrono::steady_clock::now(); }

bool JobClock::pause(const net::HttpClient& http, double seconds) const {
  if (http.stopped()) return false;
  // An injected `sleep` gets the clock's own seconds, while the client waits in real time and gets
  // them divided by the factor.
  const bool went_on = sleep ? sleep(seconds) : http.wait_for(Seconds(real_seconds(seconds)));
  return went_on && !http.stopped();
}

double JobClock::real_seconds(double seconds) const { return seconds / factor; }

ConnectionError closing_error(std::string_view job) {
  return ConnectionError(fmt::format(
      "{} was still running when the service closed. Nothing was resubmitted; check the provider history before "
      "running this node again.",
      job));
}

namespace {

// The general time-out error is raised only when `on_ceiling` returns instead of throwing.
[[noreturn]] void reach_ceiling(const PollHooks& hooks) {
  hooks.on_ceiling();
  throw TimeoutError(fmt::format("{} did not finish in time. Nothing was resubmitted.", hooks.job));
}

}  // namespace

void poll_until_done(const net::HttpClient& http, const JobClock& clock, const WaitPolicy& policy,
                     const PollHooks& hooks) {
  const auto start = clock.read();
  const auto elapsed = [&] { return Seconds(clock.read() - start); };
  Seconds delay = policy.first_delay;
  for (;;) {
    if (http.stopped()) throw closing_error(hooks.job);
    if (hooks.check_cancelled) {
      try {
        hooks.check_cancelled();
      } catch (...) {
        // Runs before the cancellation is thrown on, so the provider is asked while the job is
        // still being ended. An exception from this hook would leave in place of the cancellation.
        if (hooks.cancel_at_provider) hooks.cancel_at_provider();
        throw;
      }
    }
    if (!policy.poll_after_ceiling && elapsed() > policy.ceiling) reach_ceiling(hooks);
    const Seconds remaining = policy.ceiling - elapsed();
    // The rest of the ceiling is clock time, but the request limit is real time. With a 900 s
    // ceiling and factor 1, a poll at 890 s gets 10 s. A pause may run past the ceiling and make
    // the rest negative; the lower bound then gives 1 s.
    const double budget =
        std::min(policy.request_timeout_seconds, std::max(clock.real_seconds(remaining.count()), LAST_REQUEST_SECONDS));
    std::string retry;
    std::optional<net::HttpResponse> answer;
    try {
      answer = hooks.fetch(budget);
    } catch (const std::exception& failure) {
      if (!is_transport_failure(failure)) throw;
      // A stop can surface as a transport failure of the running request, so it is checked before
      // the failure is taken as a reason to poll again.
      if (http.stopped()) throw closing_error(hooks.job);
      retry = failure.what();
    }
    if (answer && is_retried_status(answer->status)) {
      retry = fmt::format("HTTP {}", answer->status);
    } else if (answer && hooks.classify(*answer, elapsed().count()) == PollVerdict::DONE) {
      return;
    }
    // A PENDING verdict leaves `retry` empty, so ordinary polls are not reported, though they
    // pause just the same.
    if (!retry.empty() && hooks.on_retry) hooks.on_retry(retry);
    // Past the ceiling the wait ends; a job that finished on the poll just
    // after it (the pauses are whole) still counts.
    if (policy.poll_after_ceiling && elapsed() > policy.ceiling) reach_ceiling(hooks);
    // The pause is not cut to the ceiling. With 2 s pauses, instant answers and a 900 s ceiling,
    // the poll at 900 s is not yet past it, so one more is asked at 902 s before the wait ends.
    if (!clock.pause(http, delay.count())) throw closing_error(hooks.job);
    delay = next_delay(policy, delay);
  }
}

// Only TransientFailure leads to another attempt; any other exception from `attempt` passes
// straight to the caller.
void fetch_paid_result(const net::HttpClient& http, const JobClock& clock, const WaitPolicy& retry,
                       const ResultFetchHooks& hooks) {
  std::optional<std::chrono::steady_clock::time_point> first_failure;
  Seconds delay = retry.first_delay;
  for (;;) {
    std::string reason;
    try {
      hooks.attempt();
      return;
    } catch (const TransientFailure& failure) {
      reason = failure.reason;
    }
    const auto now = clock.read();
    // The window opens at the first failure, so a long first attempt uses up none of it.
    if (!first_failure) first_failure = now;
    // The coming pause is counted in, so none starts that would end outside the window. With a 30
    // s window and an 8 s delay, a failure at 22 s is tried again and one at 23 s gives up at
    // once.
    if (http.stopped() || Seconds(now - *first_failure) + delay > retry.ceiling) give_up(hooks, reason);
    if (hooks.on_retry) hooks.on_retry(reason);
    // The pause is cut into steps so a cancel is answered quickly.
    for (Seconds waited{0}; waited < delay;) {
      if (hooks.check_cancelled) hooks.check_cancelled();
      // A delay of 0.6 s is waited as 0.25, 0.25 and 0.1 s.
      const Seconds step = std::min<Seconds>(delay - waited, Seconds(CANCEL_STEP_SECONDS));
      if (!clock.pause(http, step.count())) give_up(hooks, reason);
      waited += step;
    }
    // Catches a cancel that came during the last step, before another attempt starts.
    if (hooks.check_cancelled) hooks.check_cancelled();
    delay = next_delay(retry, delay);
  }
}

namespace {
// Ends `fetch_paid_result` when trying is over and the last answer is the
// caller's to word.
struct LastAnswer {};
}  // namespace

net::Download download_paid_result(const net::HttpClient& http, const JobClock& clock, const WaitPolicy& retry,
                                   const std::string& url, const net::DownloadPolicy& policy,
                                   const PaidDownloadHooks& hooks) {
  // A second retry window inside each attempt would multiply the tries and stretch the wait beyond
  // `retry`.
  TESSARY_ASSERT(policy.retry_window.count() == 0, "a paid download retries through fetch_paid_result alone");
  std::optional<net::Download> answer;
  std::exception_ptr failure;
  try {
    fetch_paid_result(http, clock, retry,
                      {.attempt =
                           [&] {
                             // Only the latest attempt may count. After a time-out followed by a
                             // 503, `failure` is null and `answer` holds the 503.
                             failure = nullptr;
                             try {
                               answer = http.download(url, policy);
                             } catch (const std::exception& error) {
                               if (!is_transport_failure(error)) throw;
                               failure = std::current_exception();
                               answer.reset();
                               throw TransientFailure{error.what()};
                             }
                             if (is_retried_status(answer->status)) {
                               throw TransientFailure{fmt::format("HTTP {}", answer->status)};
                             }
                           },
                       .lost =
                           [&](const std::string& reason) {
                             if (hooks.lost) hooks.lost(reason, failure);
                             // Throws the original exception object again, so the caller sees its
                             // own type and not just the reason text.
                             if (failure) std::rethrow_exception(failure);
                             // Leaves the fetch loop with no error for the caller; the catch below
                             // swallows it and the stored answer is returned with its status.
                             throw LastAnswer{};
                           },
                       .check_cancelled = hooks.check_cancelled,
                       .on_retry = hooks.on_retry});
  } catch (const LastAnswer&) {
  }
  if (!answer) throw ConnectionError(fmt::format("The download from {} was lost.", net::parse_url(url).host));
  return std::move(*answer);
}

}  // namespace tessary::providers
