// paid_jobs_over_http.hpp — confirmed paid runs on a service over HTTP: the
// run followed to its end, its job record, the graph's estimate, and image
// fixtures inside the profile, where the service may read them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/json_text.hpp"
#include "image_io/opencv_codecs.hpp"
#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"

namespace tessary::test {

class PaidJobs {
 public:
  explicit PaidJobs(AppOnLoopback& service) : service_(service) {}

  // Runs the graph confirmed and follows its events to the end.
  std::vector<Frame> run(const core::Json& graph) {
    const JsonAnswer answer = service_.post("/api/run", graph, {{"x-tessary-paid-confirmed", "true"}});
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    if (answer.status != 200) return {};
    job_id = answer.body["job_id"].get<std::string>();
    return follow_job(service_.port, job_id);
  }

  // Runs the graph confirmed up to the node `target` and follows it to its
  // end; keeps the price the run was admitted at in `admitted_usd`.
  std::vector<Frame> run_to(const core::Json& graph, const std::string& target) {
    const JsonAnswer answer =
        service_.post("/api/run", graph, {{"x-tessary-paid-confirmed", "true"}, {"x-tessary-stop-at", target}});
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    if (answer.status != 200) return {};
    job_id = answer.body["job_id"].get<std::string>();
    admitted_usd = std::stod(answer.body["estimate"]["total_usd"].get<std::string>());
    return follow_job(service_.port, job_id);
  }

  // The record of the last job run.
  core::Json record() { return service_.app->state().jobs.load()->wait(job_id, 60.0); }

  double estimate(const core::Json& graph) {
    const JsonAnswer answer = service_.post("/api/graph/estimate", graph);
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    return std::stod(answer.body["total_usd"].get<std::string>());
  }

  // A fixture image inside the profile.
  std::string fixture(const std::string& name, const cv::Mat& pixels) {
    const auto path = service_.dir.path() / "data" / "fixtures" / name;
    std::filesystem::create_directories(path.parent_path());
    EXPECT_TRUE(tessary::image_io::imwrite(path.string(), pixels));
    return path.string();
  }

  std::string job_id;
  double admitted_usd = 0.0;

 private:
  AppOnLoopback& service_;
};

}  // namespace tessary::test
