// fal_cancelled_run.hpp — a confirmed run whose job is cancelled while a fake
// holds one of fal's answers back: an upload (fal never receives the paid
// request), the submission (fal has the request but has not named it yet)
// or a status poll (fal has accepted it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/paid_jobs_over_http.hpp"
#include "support/provider_fakes.hpp"

namespace tessary::test {

struct CancelledRun {
  std::vector<Frame> frames;
  // The service's answer to the cancel; status 0 when the fake was never
  // reached.
  JsonAnswer cancel;

  // Whether the service took the cancel; nothing when it never answered one.
  std::optional<bool> cancelled() const {
    if (cancel.status != 200 || !cancel.body.is_object()) return std::nullopt;
    return cancel.body.value("cancelled", false);
  }
};

// Runs `graph` confirmed up to `target` and, when the fake reaches `hold`,
// asks the service to cancel the job; the held answer goes out once the
// service has answered the cancel. The run is followed to its end.
inline CancelledRun run_cancelled_at(AnswerHold& hold, AppOnLoopback& service, PaidJobs& jobs, const core::Json& graph,
                                     const std::string& target) {
  // Shared with the fake's thread, which may still hold it after a run that
  // never reached the hold.
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::string> job_id;
    bool abandoned = false;
    JsonAnswer cancel;
  };
  const auto shared = std::make_shared<Shared>();
  hold.arm([shared, &service] {
    std::unique_lock guard(shared->lock);
    shared->changed.wait_for(guard, std::chrono::seconds(60), [&] { return shared->job_id || shared->abandoned; });
    if (!shared->job_id) return;
    const std::string path = "/api/jobs/" + *shared->job_id + "/cancel";
    guard.unlock();
    JsonAnswer answer = service.post(path, core::Json::object());
    guard.lock();
    shared->cancel = std::move(answer);
  });
  const JsonAnswer answer =
      service.post("/api/run", graph, {{"x-tessary-paid-confirmed", "true"}, {"x-tessary-stop-at", target}});
  EXPECT_EQ(answer.status, 200) << answer.body.dump();
  CancelledRun run;
  {
    std::lock_guard guard(shared->lock);
    if (answer.status == 200) {
      jobs.job_id = answer.body["job_id"].get<std::string>();
      shared->job_id = jobs.job_id;
    } else {
      shared->abandoned = true;
    }
  }
  shared->changed.notify_all();
  if (answer.status == 200) run.frames = follow_job(service.port, jobs.job_id);
  hold.arm({});
  std::lock_guard guard(shared->lock);
  run.cancel = shared->cancel;
  return run;
}

}  // namespace tessary::test
