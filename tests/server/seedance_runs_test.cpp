// The direct Seedance nodes end to end on the real service: BytePlus's task
// API and media host answer from an HTTPS fake under the real host names
// (AppOptions::endpoints), the key in the service's environment. A confirmed
// run through the unified Image to Video node or the direct Text to Video
// node sends one task, reports its progress, spends the price once and
// leaves the video in the provider video store; a cancel before the task is
// sent sends and spends nothing; a task that never finishes and answers that
// make no sense fail the item with the spend kept and nothing resubmitted.
// Waits that would take minutes run on copies of the direct node on a faster
// clock.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/digest.hpp"
#include "graph/node_registry.hpp"
#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/graph_run_over_http.hpp"
#include "support/paid_jobs_over_http.hpp"
#include "support/provider_models_support.hpp"
#include "support/seedance_fake.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"
#include "video/seedance_node.hpp"

namespace tessary::server {
namespace seedance_runs_test {

namespace fs = std::filesystem;
using core::Json;
using test::graph_edge;
using test::graph_node;

std::string clip_bytes(const fs::path& folder) {
  test::write_mp4(folder / "clip.mp4");
  return test::slurp(folder / "clip.mp4");
}

class SeedanceRuns : public ::testing::Test {
 protected:
  SeedanceRuns()
      : environment({"ARK_API_KEY"}),
        authority(dir.path()),
        seedance(authority, clip_bytes(dir.path())),
        http(std::make_shared<const net::HttpClient>(seedance.endpoints())),
        service("seedance-runs", [this](AppOptions& options) {
          options.endpoints = seedance.endpoints();
          options.extra_node_definitions = [this](graph::NodeRegistry& registry) { register_copies(registry); };
        }) {
    environment.set("ARK_API_KEY", std::string(test::CanaryKey::VALUE));
  }

  // Copies of the direct Image to Video node: one whose items wait at a gate
  // before the real handler runs, one that gives up on its task quickly.
  void register_copies(graph::NodeRegistry& registry) {
    const auto profiles = test::packaged_provider_models()->byteplus;
    const graph::NodeDefinition::Fields& real = registry.get("video_byteplus_image_to_video")->fields();
    graph::NodeDefinition::Fields gated = real;
    gated.type_id = "test_seedance_gated";
    gated.handler = [this, handler = video::seedance_handler("image", http, profiles)](
                        graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
      at_gate = true;
      while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return handler(context, params, inputs);
    };
    registry.register_definition(graph::NodeDefinition::create(std::move(gated)));
    graph::NodeDefinition::Fields quick = real;
    quick.type_id = "test_seedance_quick";
    quick.handler = video::seedance_handler("image", http, profiles,
                                            providers::JobClock::scaled(3000));  // 30 minutes pass in 0.6 s
    registry.register_definition(graph::NodeDefinition::create(std::move(quick)));
  }

  // Runs the graph up to `target`, confirmed, and follows it to its end.
  std::vector<test::Frame> run(const Json& graph, const std::string& target) {
    auto frames = jobs.run_to(graph, target);
    price = jobs.admitted_usd;
    return frames;
  }

  // An image source and a Seedance node of `type` fed by it, and a prompt
  // node when `prompt` is given.
  Json image_generation(const std::string& type, const Json& params, const std::string& prompt = "") {
    const std::string source = jobs.fixture("start.png", cv::Mat(80, 192, CV_8UC3, cv::Scalar(30, 60, 90)));
    Json nodes = Json::array({graph_node("src", "image_source", {{"path", source}}), graph_node("gen", type, params)});
    Json edges = Json::array({graph_edge("src", "gen", "image", "image")});
    if (!prompt.empty()) {
      nodes.push_back(graph_node("say", "prompt", {{"text", prompt}}));
      edges.push_back(graph_edge("say", "gen", "prompt", "text"));
    }
    return test::graph_document(nodes, edges);
  }

  Json text_generation(const std::string& prompt) {
    return test::graph_document(Json::array({graph_node("say", "prompt", {{"text", prompt}}),
                                             graph_node("gen", "video_byteplus_text_to_video", {{"duration", 5}})}),
                                Json::array({graph_edge("say", "gen", "prompt", "text")}));
  }

  fs::path stored_video() const {
    const std::string digest = core::sha256_hex(seedance.video);
    return service.app->state().paths->cache / "video" / "providers" / digest.substr(0, 2) / digest.substr(2, 2) /
           (digest + ".mp4");
  }

  static long count_of(const std::vector<test::Frame>& frames, const std::string& kind) {
    return std::count_if(frames.begin(), frames.end(),
                         [&](const test::Frame& frame) { return frame.data.value("kind", "") == kind; });
  }
  static std::vector<double> fractions(const std::vector<test::Frame>& frames) {
    std::vector<double> out;
    for (const auto& frame : frames) {
      if (frame.data.value("kind", "") == "progress") out.push_back(frame.data["data"].value("fraction", -1.0));
    }
    return out;
  }
  // The run failed with `message`, after one task was sent and paid for.
  void expect_failed_after_one_task(const std::vector<test::Frame>& frames, const std::string& message) {
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames.back().event, "done");
    EXPECT_NE(frames.back().data.dump().find(message), std::string::npos) << frames.back().data.dump();
    EXPECT_EQ(count_of(frames, "submitted"), 1);
    EXPECT_EQ(seedance.posts(), 1u);
    EXPECT_GT(price, 0.0);
    EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price);
  }

  test::ScopedEnvironment environment;
  test::TempDir dir{"seedance-runs-ca"};
  test::TestAuthority authority;
  test::SeedanceFake seedance;
  std::shared_ptr<const net::HttpClient> http;
  std::atomic<bool> at_gate{false};
  std::atomic<bool> released{false};
  test::AppOnLoopback service;
  test::PaidJobs jobs{service};
  double price = -1;
};

TEST_F(SeedanceRuns, TheUnifiedImageToVideoNodeStoresTheVideoAndPaysOnce) {
  const auto frames = run(image_generation("image_to_video", {{"provider", "byteplus"},
                                                              {"model", "seedance-2"},
                                                              {"prompt", "a slow pan"},
                                                              {"aspect_ratio", "auto"},
                                                              {"duration", 5}}),
                          "gen");
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().event, "done") << frames.back().data.dump();
  EXPECT_EQ(count_of(frames, "submitted"), 1);
  const auto seen = fractions(frames);
  for (const double wanted : {0.05, 0.14, 0.35, 0.82, 1.0}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), wanted), seen.end()) << wanted;
  }
  EXPECT_GT(price, 0.0);
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price);
  EXPECT_DOUBLE_EQ(service.app->state().jobs.load()->session_spend_usd(), price);
  ASSERT_EQ(seedance.posts(), 1u);
  const Json body = seedance.last_body();
  EXPECT_EQ(body["ratio"], "21:9");
  EXPECT_EQ(body["duration"], 5);
  EXPECT_EQ(body["content"][0]["text"], "a slow pan");
  EXPECT_EQ(body["content"][1]["role"], "first_frame");
  EXPECT_EQ(test::slurp(stored_video()), seedance.video);
}

TEST_F(SeedanceRuns, TheDirectTextToVideoNodeTakesItsPromptFromAPromptNode) {
  seedance.answer_polls({{200, test::seedance_task_answer("SUCCEEDED")}});
  const auto frames = run(text_generation("waves at dusk"), "gen");
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().event, "done") << frames.back().data.dump();
  EXPECT_EQ(count_of(frames, "submitted"), 1);
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price);
  EXPECT_EQ(seedance.last_body()["content"], Json::parse(R"([{"type":"text","text":"waves at dusk"}])"));
  EXPECT_TRUE(fs::exists(stored_video()));
}

TEST_F(SeedanceRuns, ACancelBeforeTheTaskIsSentSendsAndSpendsNothing) {
  std::atomic<bool> id_known{false};
  std::thread canceller([&] {
    while (!at_gate || !id_known) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)service.post("/api/jobs/" + jobs.job_id + "/cancel", Json::object());
    released = true;
  });
  const Json graph = image_generation("test_seedance_gated", Json::object(), "a slow pan");
  const test::JsonAnswer answer =
      service.post("/api/run", graph, {{"x-tessary-paid-confirmed", "true"}, {"x-tessary-stop-at", "gen"}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  jobs.job_id = answer.body["job_id"].get<std::string>();
  id_known = true;
  const auto frames = test::follow_job(service.port, jobs.job_id);
  canceller.join();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "cancelled") << frames.back().data.dump();
  EXPECT_EQ(count_of(frames, "submitted"), 0);
  EXPECT_EQ(seedance.fake.recorder.count(), 0u);
  EXPECT_DOUBLE_EQ(jobs.record().value("spend_usd", 0.0), 0.0);
}

// BytePlus never reached (the connection refused) has not received the paid
// request: the run says that nothing was sent, never that BytePlus may have
// it, and spends nothing.
TEST_F(SeedanceRuns, AnUnreachableBytePlusSaysNothingWasSentAndSpendsNothing) {
  const test::RefusingPort refusing;
  test::AppOnLoopback offline("seedance-unsent",
                              [&](AppOptions& options) { options.endpoints = refusing.endpoints(authority); });
  test::PaidJobs offline_jobs{offline};
  const auto frames = offline_jobs.run_to(text_generation("waves at dusk"), "gen");
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.back().event, "done");
  std::string said;
  for (const auto& frame : frames) said += frame.data.dump();
  EXPECT_NE(said.find("BytePlus could not be reached while submitting"), std::string::npos) << said;
  EXPECT_NE(said.find("Nothing was sent"), std::string::npos) << said;
  EXPECT_EQ(said.find("may have received"), std::string::npos) << said;
  EXPECT_EQ(count_of(frames, "submitted"), 0);
  EXPECT_GT(offline_jobs.admitted_usd, 0.0);
  EXPECT_DOUBLE_EQ(offline_jobs.record()["spend_usd"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(offline.app->state().jobs.load()->session_spend_usd(), 0.0);
}

TEST_F(SeedanceRuns, ATaskThatNeverFinishesFailsWithItsSpendKept) {
  seedance.answer_polls({{200, test::seedance_task_answer("running")}});
  const auto frames = run(image_generation("test_seedance_quick", Json::object(), "a slow pan"), "gen");
  expect_failed_after_one_task(frames,
                               "BytePlus Seedance task cgt-20260101-abc is still processing after 30 minutes. "
                               "The paid task was preserved by BytePlus.");
  EXPECT_GT(seedance.lookup_count(), 2);
  EXPECT_FALSE(fs::exists(stored_video()));
}

TEST_F(SeedanceRuns, AnswersThatMakeNoSenseFailWithoutResubmitting) {
  seedance.created = R"({"status":"queued"})";
  expect_failed_after_one_task(run(text_generation("a"), "gen"), "BytePlus did not return a valid task ID.");
  EXPECT_EQ(seedance.lookup_count(), 0);

  seedance.bodies.clear();
  seedance.created = "not json";
  expect_failed_after_one_task(run(text_generation("b"), "gen"),
                               "BytePlus returned an invalid response. Kiv did not resubmit the request.");

  seedance.bodies.clear();
  seedance.created = Json{{"id", test::SEEDANCE_TASK}}.dump();
  seedance.answer_polls({{200, R"({"id":"cgt-20260101-abc","status":"succeeded","content":{}})"}});
  expect_failed_after_one_task(run(text_generation("c"), "gen"),
                               "BytePlus Seedance result did not include a video URL");
  EXPECT_FALSE(fs::exists(stored_video()));
}

}  // namespace seedance_runs_test
}  // namespace tessary::server
