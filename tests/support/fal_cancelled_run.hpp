// fal_cancelled_run.hpp — a confirmed run cancelled while its first upload to
// fal's storage waits, so fal never receives the paid request.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/fal_3d_fake.hpp"
#include "support/paid_jobs_over_http.hpp"

namespace tessary::test {

// Runs `graph` up to `target`, cancels the job once its upload has begun and
// lets the upload answer afterwards; the job's frames.
inline std::vector<Frame> run_cancelled_during_upload(Fal3dFake& fal, AppOnLoopback& service, PaidJobs& jobs,
                                                      const core::Json& graph, const std::string& target) {
  std::atomic<bool> release{false};
  fal.fake.server().Post("/storage/upload/initiate", [&](const httplib::Request&, httplib::Response& response) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    response.set_content(R"({"upload_url":"https://cdn.provider.test/put/1",)"
                         R"("file_url":"https://v3.fal.media/files/in-1.png"})",
                         "application/json");
  });
  std::atomic<bool> id_known{false};
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    while (!id_known && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (!stop && fal.requests("POST", "rest.alpha.fal.ai").empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!stop) (void)service.post("/api/jobs/" + jobs.job_id + "/cancel", core::Json::object());
    release = true;
  });
  const JsonAnswer answer =
      service.post("/api/run", graph, {{"x-tessary-paid-confirmed", "true"}, {"x-tessary-stop-at", target}});
  EXPECT_EQ(answer.status, 200) << answer.body.dump();
  std::vector<Frame> frames;
  if (answer.status == 200) {
    jobs.job_id = answer.body["job_id"].get<std::string>();
    id_known = true;
    frames = follow_job(service.port, jobs.job_id);
  }
  stop = true;
  canceller.join();
  return frames;
}

}  // namespace tessary::test
