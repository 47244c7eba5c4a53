// The Krea nodes run end to end on the service against an HTTPS fake of
// Krea's API: the enhancement (alpha and colour profile kept, one Enhance
// request, its price spent once when the item completes) and Krea 2 text to
// image (twelve references, ten uploads, seeds per image, the price spent
// once at "submitted"), a cancel during the free uploads sending nothing paid,
// a malformed answer failing the item, every temporary asset deleted, and
// the key only in its own header to Krea.

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "support/app_on_loopback.hpp"
#include "support/event_stream_support.hpp"
#include "support/graph_run_over_http.hpp"
#include "support/image_fixtures.hpp"
#include "support/krea_fake.hpp"
#include "support/paid_jobs_over_http.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace krea_runs_test {

using core::Json;
using test::CanaryKey;
using test::graph_edge;
using test::graph_node;

Json graph_of(const Json& nodes, const Json& edges) {
  return Json{{"schema_version", 1}, {"id", "wf-krea"}, {"name", "Krea"}, {"nodes", nodes}, {"edges", edges}};
}

long count_kind(const std::vector<test::Frame>& frames, const std::string& kind) {
  return std::count_if(frames.begin(), frames.end(),
                       [&](const auto& frame) { return frame.data.value("kind", "") == kind; });
}

// Every stored image descriptor named `prefix`... anywhere in the frames.
std::vector<Json> results_named(const std::vector<test::Frame>& frames, const std::string& prefix) {
  std::vector<Json> found;
  std::function<void(const Json&)> walk = [&](const Json& value) {
    if (value.is_object()) {
      if (value.contains("name") && value["name"].is_string() && value["name"].get<std::string>().starts_with(prefix) &&
          value.contains("has_alpha")) {
        found.push_back(value);
      }
      for (const auto& [name, member] : value.items()) walk(member);
    } else if (value.is_array()) {
      for (const auto& member : value) walk(member);
    }
  };
  for (const auto& frame : frames) walk(frame.data);
  return found;
}

class KreaRuns : public ::testing::Test {
 protected:
  KreaRuns()
      : environment({"KREA_API_KEY"}),
        authority(dir.path()),
        fake(authority),
        service("krea-runs", [this](AppOptions& options) { options.endpoints = fake.endpoints(); }) {
    environment.set("KREA_API_KEY", std::string(CanaryKey::VALUE));
    service.app->state().config_store->patch(Json{{"default_output_dir", (service.dir.path() / "exports").string()}});
  }

  // Every place the key showed outside Krea's Authorization header.
  std::vector<std::string> key_leaks(const std::vector<test::Frame>& frames) {
    std::vector<std::string> texts;
    for (const auto& frame : frames) texts.push_back(frame.data.dump());
    texts.push_back(jobs.record().dump());
    std::vector<std::string> places = canary.found_in(texts, {service.dir.path() / "data"});
    for (const auto& request : fake.recorder.requests()) {
      if (request.body.find(CanaryKey::VALUE) != std::string::npos) places.push_back("body of " + request.path);
      for (const auto& [name, value] : request.headers) {
        if (value.find(CanaryKey::VALUE) == std::string::npos) continue;
        if (request.host != "api.krea.ai" || strcasecmp(name.c_str(), "Authorization") != 0) {
          places.push_back("header " + name + " to " + request.host);
        }
      }
    }
    return places;
  }

  Json text_graph(const Json& params, int references) {
    Json nodes = Json::array(
        {graph_node("p", "prompt", {{"text", "a lighthouse at dusk"}}), graph_node("k", "krea_text_to_image", params)});
    Json edges = Json::array({graph_edge("p", "k", "prompt", "text")});
    // The References node holds the style references as one collection.
    Json paths = Json::array();
    for (int i = 0; i < references; ++i) {
      paths.push_back(
          jobs.fixture("r" + std::to_string(i) + ".png", cv::Mat(12, 16, CV_8UC3, cv::Scalar(10.0 * i, 90, 160))));
    }
    if (references > 0) {
      nodes.push_back(graph_node("refs", "reference", {{"images", paths}}));
      edges.push_back(graph_edge("refs", "k", "reference", "references"));
    }
    return graph_of(nodes, edges);
  }

  test::ScopedEnvironment environment;
  test::TempDir dir{"krea-runs-ca"};
  test::TestAuthority authority;
  test::TlsFake fake;
  test::KreaFake krea{fake};
  CanaryKey canary;
  test::AppOnLoopback service;
  test::PaidJobs jobs{service};
};

TEST_F(KreaRuns, TheEnhancementKeepsAlphaAndProfileAndSpendsOnceAtCompletion) {
  // A source of Krea's result size, with alpha in use and a colour profile.
  fixtures::PngSpec spec;
  spec.width = 32;
  spec.height = 24;
  spec.bit_depth = 8;
  spec.color_type = PNG_COLOR_TYPE_RGBA;
  spec.icc = fixtures::icc_profile();
  for (int y = 0; y < spec.height; ++y) {
    for (int x = 0; x < spec.width; ++x) {
      for (const std::uint16_t sample : {120, 80, 40, x < 4 ? 0 : 255}) spec.samples.push_back(sample);
    }
  }
  const auto path = service.dir.path() / "data" / "fixtures" / "portrait.png";
  std::filesystem::create_directories(path.parent_path());
  fixtures::write_png(path, spec);
  const Json graph =
      graph_of(Json::array({graph_node("src", "image_source", {{"path", path.string()}}),
                            graph_node("p", "prompt", {{"text", "even skin"}}), graph_node("k", "skin_krea")}),
               Json::array({graph_edge("src", "k", "image", "image"), graph_edge("p", "k", "prompt", "text")}));
  const double price = jobs.estimate(graph);
  EXPECT_GT(price, 0.0);
  const auto frames = jobs.run(graph);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "done") << frames.back().data.dump();
  EXPECT_EQ(count_kind(frames, "submitted"), 0);
  EXPECT_GE(count_kind(frames, "node_progress"), 4);
  EXPECT_EQ(krea.enhance_bodies.size(), 1u);
  ASSERT_EQ(krea.uploads.size(), 1u);
  EXPECT_EQ(krea.uploads[0].content_type, "image/png");  // protected: alpha and a profile
  EXPECT_EQ(krea.deleted, std::vector<std::string>{"asset-1"});
  const auto results = results_named(frames, "krea");
  // The stored result (beside its exported copy) keeps alpha and profile.
  const bool kept = std::any_of(results.begin(), results.end(), [](const Json& result) {
    return result["has_alpha"] == true && !result.value("icc_path", Json()).is_null();
  });
  EXPECT_TRUE(kept) << testing::PrintToString(results);
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price);
  EXPECT_TRUE(key_leaks(frames).empty()) << testing::PrintToString(key_leaks(frames));
}

TEST_F(KreaRuns, TextToImageUploadsTenReferencesAndSpendsOnceAtSubmission) {
  const Json graph = text_graph({{"num_images", 2}, {"seed", 5}}, 12);
  const double price = jobs.estimate(graph);
  EXPECT_GT(price, 0.0);
  const auto frames = jobs.run(graph);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "done") << frames.back().data.dump();
  EXPECT_EQ(count_kind(frames, "submitted"), 1);
  EXPECT_GE(count_kind(frames, "artifact"), 2);  // each image, then its export
  EXPECT_EQ(krea.uploads.size(), 10u);
  ASSERT_EQ(krea.generate_bodies.size(), 2u);
  EXPECT_EQ(Json::parse(krea.generate_bodies[0])["seed"], 5);
  EXPECT_EQ(Json::parse(krea.generate_bodies[1])["seed"], 6);
  EXPECT_EQ(Json::parse(krea.generate_bodies[1])["image_style_references"].size(), 10u);
  EXPECT_EQ(krea.deleted.size(), 10u);
  EXPECT_GE(results_named(frames, "krea-2-medium-").size(), 2u);
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), price);
  EXPECT_TRUE(key_leaks(frames).empty()) << testing::PrintToString(key_leaks(frames));

  // A malformed generation answer fails the item; the spend stays, the
  // assets go.
  krea.generate_answer = {200, "<html>busy</html>"};
  const Json other = text_graph({{"num_images", 1}, {"seed", 9}}, 2);
  const double other_price = jobs.estimate(other);
  const auto failed = jobs.run(other);
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed.back().event, "done");
  EXPECT_NE(failed.back().data.dump().find("Krea returned no job id."), std::string::npos) << failed.back().data.dump();
  EXPECT_DOUBLE_EQ(jobs.record()["spend_usd"].get<double>(), other_price);
  EXPECT_EQ(krea.deleted.size(), 12u);
  EXPECT_TRUE(key_leaks(failed).empty()) << testing::PrintToString(key_leaks(failed));
}

TEST_F(KreaRuns, ACancelDuringTheUploadsSubmitsNothing) {
  const Json graph = text_graph({{"num_images", 3}}, 3);
  // The cancel is answered while the second reference is being uploaded,
  // before anything paid was sent.
  std::atomic<bool> id_known{false};
  krea.on_upload = [&](int n) {
    if (n != 2) return;
    while (!id_known) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const test::JsonAnswer cancelled = service.post("/api/jobs/" + jobs.job_id + "/cancel", Json::object());
    EXPECT_EQ(cancelled.body.value("cancelled", false), true) << cancelled.body.dump();
  };
  const test::JsonAnswer answer = service.post("/api/run", graph, {{"x-tessary-paid-confirmed", "true"}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  jobs.job_id = answer.body["job_id"].get<std::string>();
  id_known = true;
  const auto frames = test::follow_job(service.port, jobs.job_id);
  const Json record = jobs.record();
  EXPECT_EQ(record["status"], "cancelled") << record.dump();
  EXPECT_EQ(count_kind(frames, "submitted"), 0);
  EXPECT_EQ(krea.generations(), 0u);
  EXPECT_GE(krea.uploads.size(), 2u);
  EXPECT_EQ(krea.deleted.size(), krea.uploads.size());
  EXPECT_DOUBLE_EQ(record["spend_usd"].get<double>(), 0.0);
  EXPECT_TRUE(key_leaks(frames).empty()) << testing::PrintToString(key_leaks(frames));
}

}  // namespace krea_runs_test
}  // namespace tessary::server
