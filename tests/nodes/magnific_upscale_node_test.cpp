// The Magnific upscale handler against an HTTPS fake of Magnific's upscaler:
// the submission body per mode, the poll on a scaled clock (a failed free
// poll tried again, a 4xx ending at once, the deadline), task ids checked
// before they enter a URL, and the key only on Magnific's own requests.

#include "nodes/magnific_upscale_node.hpp"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "image_io/image_result.hpp"
#include "providers/magnific_client.hpp"
#include "support/node_handler_support.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace magnific_test {

using core::Json;
using core::Value;
using test::CanaryKey;
using test::Outcome;

TEST(MagnificTaskId, OnlyOnePlainPathSegmentIsAccepted) {
  for (const std::string& id :
       std::vector<std::string>{"a", "task-1", "T_9:x.y", std::string(256, 'a'), ".a", "a..b"}) {
    EXPECT_TRUE(providers::is_magnific_task_id(id)) << id;
  }
  for (const std::string& id :
       std::vector<std::string>{"", ".", "..", "a/b", "a?b", "a b", "a%2F", "a#b", std::string(257, 'a'), "é"}) {
    EXPECT_FALSE(providers::is_magnific_task_id(id)) << id;
  }
}

// One scripted poll answer.
struct Poll {
  int status;
  std::string body;
};

std::string task(const std::string& status, const std::string& extra = "") {
  return R"({"data":{"status":")" + status + "\"" + extra + "}}";
}

class MagnificNode : public ::testing::Test, protected test::PaidNodeRun, protected test::FakeProviders {
 protected:
  MagnificNode() : FakeProviders("magnific") {
    environment.set("MAGNIFIC_API_KEY", std::string(CanaryKey::VALUE));
    auto& server = fake.server();
    server.Post("/v1/ai/(image-upscaler[^/]*)", [this](const httplib::Request& request, httplib::Response& response) {
      endpoint = request.matches[1];
      body = Json::parse(request.body);
      response.set_content(R"({"data":{"task_id":)" + Json(task_id).dump() + "}}", "application/json");
    });
    server.Get("/v1/ai/([^/]+)/([^/]+)", [this](const httplib::Request&, httplib::Response& response) {
      ++polls;
      Poll next = script.empty() ? Poll{200, task("IN_PROGRESS")} : script.front();
      if (!script.empty()) script.pop_front();
      response.status = next.status;
      response.set_content(next.body, "application/json");
    });
    server.Get("/upscaled.png", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(test::png_of(cv::Mat(20, 30, CV_8UC3, cv::Scalar(5, 6, 7))), "image/png");
    });
    clock.now = [this] {
      return std::chrono::steady_clock::time_point{} +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    };
    // Scaled time: each 2 s wait between polls passes as 20 s.
    clock.sleep = [this](double wait) {
      seconds += wait * 10;
      return true;
    };
  }

  Value upscale(const Json& params, const core::Mapping& inputs) {
    auto ctx = context();
    return magnific_upscale_handler(http, ctx, test::params_of(params.is_null() ? Json::object() : params), inputs,
                                    clock);
  }

  core::Mapping source() {
    core::Mapping inputs;
    inputs.set("image", stored(cv::Mat(10, 15, CV_16UC4, cv::Scalar(100, 200, 300, 65535)), "photo", false).to_value());
    return inputs;
  }

  std::string task_id = "task-1";
  std::string endpoint;
  Json body;
  std::deque<Poll> script;
  int polls = 0;
  double seconds = 0;
  providers::JobClock clock;
};

const std::string DONE = task("COMPLETED", R"(,"generated":["https://media.provider.test/upscaled.png"])");

TEST_F(MagnificNode, BodiesFollowTheMode) {
  core::Mapping inputs = source();
  inputs.set("prompt", Value("  crisp "));
  script = {{200, DONE}};
  const Value out = upscale(Json{{"scale_factor", "4x"}, {"prompt", "ignored"}, {"creativity", 3}}, inputs);
  EXPECT_EQ(endpoint, "image-upscaler");
  EXPECT_EQ(test::member_names(body),
            (std::vector<std::string>{"image", "scale_factor", "optimized_for", "prompt", "creativity", "hdr",
                                      "resemblance", "fractality", "engine", "filter_nsfw"}));
  EXPECT_EQ(body["scale_factor"], "4x");
  EXPECT_EQ(body["prompt"], "crisp");
  EXPECT_EQ(body["creativity"], 3);
  EXPECT_FALSE(body["image"].get<std::string>().starts_with("data:"));
  const auto result = image_io::ImageResult::from_value(out);
  EXPECT_EQ(result.name, "magnific-photo.png");
  EXPECT_EQ(result.width, 30);
  EXPECT_EQ(spends, 1);

  script = {{200, DONE}};
  upscale(Json{{"mode", "precision_v2"}, {"scale_factor", "4x"}, {"prompt", "never sent"}}, source());
  EXPECT_EQ(endpoint, "image-upscaler-precision-v2");
  EXPECT_EQ(test::member_names(body), (std::vector<std::string>{"image", "scale_factor", "sharpen", "smart_grain",
                                                                "ultra_detail", "flavor", "filter_nsfw"}));
  EXPECT_EQ(body["scale_factor"], 4);
  for (const auto& request : fake.recorder.requests()) {
    EXPECT_EQ(request.has_header("x-magnific-api-key"), request.path.starts_with("/v1/ai/")) << request.path;
  }
  EXPECT_TRUE(canary.found_in({}, {stores.temp.path()}).empty());
}

TEST_F(MagnificNode, StatusSequencesOnAScaledClock) {
  struct Case {
    std::string name;
    std::deque<Poll> script;
    Outcome outcome;  // empty: stored
    int polls;
  };
  const std::vector<Case> cases = {
      {"working then done", {{200, task("in_progress")}, {200, task("")}, {200, DONE}}, {}, 3},
      {"5xx and bad bodies are tried again", {{503, "{}"}, {500, "down"}, {200, "not json"}, {200, DONE}}, {}, 4},
      {"4xx ends at once",
       {{404, R"({"message":"No such task"})"}},
       {"RuntimeError", "Magnific task failed (HTTP 404): No such task"},
       1},
      {"failed in lower case",
       {{200, task("failed", R"(,"error":"GPU fault")")}},
       {"RuntimeError", "Magnific upscale failed: GPU fault"},
       1},
      {"cancelled with a message",
       {{200, task("CANCELLED", R"(,"message":"stopped")")}},
       {"RuntimeError", "Magnific upscale failed: stopped"},
       1},
      {"error without a reason", {{200, task("Error")}}, {"RuntimeError", "Magnific upscale failed: Error"}, 1},
      {"completed without output",
       {{200, task("COMPLETED", R"(,"generated":[])")}},
       {"RuntimeError", "Magnific completed without an output image."},
       1},
      {"never ends", {}, {"RuntimeError", "Magnific upscale timed out after 15 minutes."}, 46},
      {"5xx until the deadline",
       std::deque<Poll>(460, Poll{502, "{}"}),
       {"RuntimeError", "Magnific upscale timed out after 15 minutes."},
       46},
  };
  for (const auto& c : cases) {
    script = c.script;
    polls = 0;
    seconds = 0;
    const std::size_t before = fake.recorder.count();
    const Outcome outcome = test::outcome_of([&] { upscale({}, source()); });
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(polls, c.polls) << c.name;
    const auto requests = fake.recorder.requests();
    const auto posts = std::count_if(requests.begin() + static_cast<long>(before), requests.end(),
                                     [](const auto& r) { return r.method == "POST"; });
    EXPECT_EQ(posts, 1) << c.name;
  }
  EXPECT_EQ(spends, static_cast<int>(cases.size()));
  // Progress grows by 1/300 per second from 0.1 and names the status in lower case.
  script = {{200, task("IN_PROGRESS")}, {200, DONE}};
  seconds = 0;
  upscale({}, source());
  const auto events = run.events();
  const auto working = std::find_if(events.rbegin(), events.rend(), [](const auto& e) {
    return e.first == "progress" && e.second.value("message", "") == "Magnific: in_progress";
  });
  ASSERT_NE(working, events.rend());
  EXPECT_DOUBLE_EQ(working->second["fraction"].get<double>(), 0.1);
}

TEST_F(MagnificNode, ATaskIdThatIsNoPathSegmentIsNeverPolled) {
  for (const std::string& id : std::vector<std::string>{"", "../../v1/other", "a/b", "a?x=1", std::string(300, 'a')}) {
    task_id = id;
    polls = 0;
    EXPECT_EQ(test::outcome_of([&] { upscale({}, source()); }),
              (Outcome{"RuntimeError", "Magnific returned no task identifier."}))
        << id;
    EXPECT_EQ(polls, 0);
  }
  environment.unset("MAGNIFIC_API_KEY");
  const int before = spends;
  EXPECT_EQ(test::outcome_of([&] { upscale({}, source()); }),
            (Outcome{"ValueError", "Magnific API key is missing. Add it in Settings."}));
  EXPECT_EQ(test::outcome_of([&] { upscale({}, core::Mapping{}); }),
            (Outcome{"ValueError", "Connect an Image input."}));
  EXPECT_EQ(spends, before);
}

}  // namespace magnific_test
}  // namespace tessary::nodes
