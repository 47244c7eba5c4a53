// The Krea node handlers against an HTTPS fake of Krea's API: the Krea 2
// generation bodies (seeds per image, styles, moodboard, clamps, the model's
// endpoint), style references uploaded as temporary assets and deleted on
// every path, one "submitted" before the paid requests, and the enhancement
// keeping the source's alpha and sending a protected source as PNG.

#include "nodes/krea_nodes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "image_io/image_result.hpp"
#include "image_io/pixel_array.hpp"
#include "support/krea_fake.hpp"
#include "support/node_handler_support.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace krea_nodes_test {

using core::Json;
using core::Value;
using test::CanaryKey;
using test::Outcome;

class KreaNodes : public ::testing::Test, protected test::PaidNodeRun, protected test::FakeProviders {
 protected:
  KreaNodes() : FakeProviders("krea-nodes") {
    environment.set("KREA_API_KEY", std::string(CanaryKey::VALUE));
    clock.now = [this] {
      return std::chrono::steady_clock::time_point{} +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    };
    // Scaled time: each 2 s pause between polls passes as 50 s.
    clock.sleep = [this](double wait) {
      seconds += wait * 25;
      return true;
    };
  }

  Value generate(const Json& params, std::size_t references = 0, const std::string& prompt = "a quiet harbour") {
    core::Mapping inputs;
    if (!prompt.empty()) inputs.set("prompt", Value(prompt));
    if (references > 0) {
      core::List list;
      for (std::size_t i = 0; i < references; ++i) {
        // Alpha in use: each reference is protected and travels as PNG.
        cv::Mat reference(8, 8, CV_8UC4, cv::Scalar(double(i), 50, 60, 255));
        reference.at<cv::Vec4b>(0, 0)[3] = 128;
        list.push_back(stored(reference, "ref", true).to_value());
      }
      inputs.set("reference", Value(std::move(list)));
    }
    auto ctx = context();
    return krea_text_to_image_handler(http, ctx, test::params_of(params), inputs, clock);
  }

  std::vector<Json> bodies() const {
    std::vector<Json> out;
    for (const auto& body : krea.generate_bodies) out.push_back(Json::parse(body));
    return out;
  }

  test::KreaFake krea{fake};
  double seconds = 0;
  providers::JobClock clock;
};

TEST_F(KreaNodes, EachImageIsOnePaidGenerationWithItsOwnSeed) {
  const Value out = generate(Json{{"seed", 10},
                                  {"num_images", 3},
                                  {"model", "krea-2-large"},
                                  {"intensity", 250},
                                  {"complexity", -300},
                                  {"style_ids", " s1, ,s2,"},
                                  {"style_strength", 4},
                                  {"moodboard_id", "  mb-1 "},
                                  {"moodboard_strength", 2}},
                             2);
  ASSERT_EQ(out.as_list().size(), 3u);
  EXPECT_EQ(krea.suffixes, (std::vector<std::string>{"large", "large", "large"}));
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(test::member_names(sent[0]),
            (std::vector<std::string>{"prompt", "aspect_ratio", "resolution", "creativity", "intensity", "complexity",
                                      "movement", "seed", "image_style_references", "styles", "moodboards"}));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(sent[k]["seed"], 10 + k);
  EXPECT_EQ(sent[0]["prompt"], "a quiet harbour");
  EXPECT_EQ(sent[0]["resolution"], "1K");
  EXPECT_EQ(sent[0]["intensity"], 100);
  EXPECT_EQ(sent[0]["complexity"], -100);
  EXPECT_EQ(sent[0]["styles"], Json::parse(R"([{"id":"s1","strength":1.0},{"id":"s2","strength":1.0}])"));
  EXPECT_EQ(sent[0]["moodboards"], Json::parse(R"([{"id":"mb-1","strength":1.0}])"));
  EXPECT_EQ(sent[0]["image_style_references"],
            Json::parse(
                R"([{"url":"https://krea.test/a/1","strength":0.5},{"url":"https://krea.test/a/2","strength":0.5}])"));
  const auto first = image_io::ImageResult::from_value(out.as_list()[0]);
  EXPECT_EQ(first.name, "krea-2-large-1.png");
  EXPECT_FALSE(first.has_alpha);
  EXPECT_EQ(image_io::ImageResult::from_value(out.as_list()[2]).name, "krea-2-large-3.png");
  EXPECT_EQ(krea.deleted, (std::vector<std::string>{"asset-1", "asset-2"}));
  EXPECT_EQ(count_of("submitted"), 1);
  EXPECT_EQ(count_of("artifact"), 3);
  EXPECT_EQ(spends, 1);
  const auto events = run.events();
  EXPECT_EQ(events.back().first, "progress");
  EXPECT_EQ(events.back().second["message"], "Krea krea-2-large: complete");
  EXPECT_EQ(events.back().second["fraction"], 1.0);

  // Seed -1 sends no seed; a blank moodboard and no styles send neither.
  krea.generate_bodies.clear();
  generate(Json{{"seed", -1}, {"moodboard_id", "   "}});
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_EQ(test::member_names(bodies()[0]),
            (std::vector<std::string>{"prompt", "aspect_ratio", "resolution", "creativity", "intensity", "complexity",
                                      "movement"}));
  EXPECT_EQ(krea.suffixes.back(), "medium");
}

TEST_F(KreaNodes, OnlyTheFirstTenReferencesAreUploadedAsPng) {
  generate(Json::object(), 12);
  ASSERT_EQ(krea.uploads.size(), 10u);
  for (const auto& upload : krea.uploads) EXPECT_EQ(upload.content_type, "image/png");
  EXPECT_EQ(bodies()[0]["image_style_references"].size(), 10u);
  EXPECT_EQ(krea.deleted.size(), 10u);
}

TEST_F(KreaNodes, FailuresDeleteEveryUploadedAsset) {
  struct Case {
    std::string name;
    std::function<void()> script;
    Outcome outcome;
    std::size_t generations, deletes;
    int spends;
  };
  const std::vector<Case> cases = {
      {"third upload fails",
       [&] { krea.failing_upload = static_cast<int>(krea.uploads.size()) + 3; },
       {"RuntimeError", "Krea asset upload failed (HTTP 500): storage unavailable"},
       0,
       2,
       0},
      {"generation refused",
       [&] {
         krea.generate_answer = {400, R"({"error":"bad aspect"})"};
       },
       {"RuntimeError", "Krea image generation failed (HTTP 400): bad aspect"},
       1,
       3,
       1},
      {"no job id",
       [&] {
         krea.generate_answer = {200, R"({"id":"x"})"};
       },
       {"RuntimeError", "Krea returned no job id."},
       1,
       3,
       1},
      {"job failed",
       [&] {
         krea.polls = {{200, test::krea_job("failed")}};
       },
       {"RuntimeError", "Krea job failed: no error details"},
       1,
       3,
       1},
      {"never ends",
       [&] {
         krea.polls = std::deque<test::KreaAnswer>(500, {200, test::krea_job("processing")});
       },
       {"TimeoutError", "Krea job timed out after 900 seconds."},
       1,
       3,
       1},
  };
  for (const auto& c : cases) {
    c.script();
    seconds = 0;
    const std::size_t generations = krea.generate_bodies.size();
    const std::size_t deletes = krea.deleted.size();
    const int spent = spends;
    EXPECT_EQ(test::outcome_of([&] { generate(Json::object(), 3); }), c.outcome) << c.name;
    EXPECT_EQ(krea.generate_bodies.size() - generations, c.generations) << c.name;
    EXPECT_EQ(krea.deleted.size() - deletes, c.deletes) << c.name;
    EXPECT_EQ(spends - spent, c.spends) << c.name;
    krea.failing_upload = 0;
    krea.generate_answer = {200, R"({"job_id":"job-2"})"};
    krea.polls.clear();
  }
  // Refused before anything is uploaded or spent.
  const std::size_t uploads = krea.uploads.size();
  EXPECT_EQ(test::outcome_of([&] { generate(Json::object(), 1, "   "); }),
            (Outcome{"ValueError", "Connect a Prompt node with text."}));
  EXPECT_EQ(test::outcome_of([&] {
              generate(Json{{"model", "krea-1"}}, 1);
            }),
            (Outcome{"ValueError", "Unsupported Krea image model."}));
  environment.unset("KREA_API_KEY");
  EXPECT_EQ(test::outcome_of([&] { generate(Json::object(), 1); }),
            (Outcome{"ValueError", "Krea API key is missing. Add it in Settings."}));
  EXPECT_EQ(krea.uploads.size(), uploads);
  EXPECT_TRUE(canary.found_in().empty());
}

TEST_F(KreaNodes, TheEnhancementKeepsTheSourceAlphaAndSendsItAsPng) {
  cv::Mat source(24, 32, CV_8UC4, cv::Scalar(40, 80, 120, 255));
  source(cv::Rect(0, 0, 8, 8)).setTo(cv::Scalar(40, 80, 120, 0));
  core::Mapping inputs;
  inputs.set("image", stored(source, "portrait", true).to_value());
  inputs.set("prompt", Value(" crisp skin "));
  auto ctx = context();
  const Value out = skin_krea_handler(
      http, ctx, test::params_of(Json{{"strength", 0.3}, {"seed", 7}, {"scale", 2.0}, {"match_color", false}}), inputs,
      clock);
  const auto result = image_io::ImageResult::from_value(out);
  EXPECT_TRUE(result.has_alpha);
  const image_io::PixelArray pixels = stores.image_store.load(result);
  ASSERT_EQ(pixels.bit_depth(), 8);
  EXPECT_EQ(pixels.row(0)[3], 0);
  EXPECT_EQ(pixels.row(20)[20 * 4 + 3], 255);
  ASSERT_EQ(krea.uploads.size(), 1u);
  EXPECT_EQ(krea.uploads[0].content_type, "image/png");
  EXPECT_EQ(krea.uploads[0].filename, "tessary-input.png");
  ASSERT_EQ(krea.enhance_bodies.size(), 1u);
  const Json body = Json::parse(krea.enhance_bodies[0]);
  EXPECT_EQ(body["prompt"], " crisp skin ");
  EXPECT_EQ(body["seed"], 7);
  EXPECT_EQ(body["image_scaling_factor"], 2.0);
  EXPECT_EQ(body["rescale_color"], false);
  EXPECT_EQ(krea.deleted, std::vector<std::string>{"asset-1"});
  // No "submitted": the spend is recorded when the item completes.
  EXPECT_EQ(count_of("submitted"), 0);
  EXPECT_EQ(spends, 0);
  EXPECT_GE(count_of("node_progress"), 4);
}

}  // namespace krea_nodes_test
}  // namespace tessary::nodes
