// The direct Seedance handler against BytePlus's API and media host on an
// HTTPS fake under the real host names: the images and their roles in the
// task body, the aspect ratio picked from the start image, refusals before
// anything is read or sent, one paid POST whatever the task does next, the
// identity and state rules of the poll, a lost poll asked again, shutdown
// naming the task, and the stored, probed clip with its filtered usage.

#include "video/seedance_node.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/byte_encoding.hpp"
#include "core/digest.hpp"
#include "core/value_json.hpp"
#include "image_io/image_store.hpp"
#include "media/clip.hpp"
#include "media/video_tool_lookup.hpp"
#include "support/node_handler_support.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/provider_models_support.hpp"
#include "support/seedance_fake.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::video {
namespace seedance_node_test {

namespace fs = std::filesystem;
using core::Json;

const std::string KEY(test::CanaryKey::VALUE);
using test::seedance_task_answer;
using Poll = test::SeedancePoll;

class SeedanceNode : public ::testing::Test, protected test::PaidNodeRun {
 protected:
  SeedanceNode()
      : dir("seedance"),
        authority(dir.path()),
        seedance(authority, clip_bytes(dir.path())),
        http(std::make_shared<const net::HttpClient>(seedance.endpoints())) {
    environment.set("ARK_API_KEY", KEY);
    resolve_tool = [](std::string_view name, std::string_view configured) {
      return media::resolve_tool(name, configured);
    };
  }

  static std::string clip_bytes(const fs::path& folder) {
    test::write_mp4(folder / "clip.mp4");
    return test::slurp(folder / "clip.mp4");
  }

  core::Value generate(const std::string& mode, const Json& params, const core::Mapping& inputs) {
    auto handler = seedance_handler(mode, http, test::packaged_provider_models()->byteplus, clock);
    auto node_context = context();
    return handler(node_context, test::params_of(params), inputs);
  }

  // The body of the last task created.
  Json body() { return seedance.last_body(); }
  std::vector<std::string> roles() {
    std::vector<std::string> out;
    const Json sent = body();
    for (const auto& entry : sent["content"]) {
      if (entry["type"] == "image_url") out.push_back(entry["role"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> image_urls() {
    std::vector<std::string> out;
    const Json sent = body();
    for (const auto& entry : sent["content"]) {
      if (entry["type"] == "image_url") out.push_back(entry["image_url"]["url"].get<std::string>());
    }
    return out;
  }

  // A source-backed picture of the given size, and a stored one.
  core::Value picture(const std::string& name, int width, int height, int shade = 40) {
    const fs::path path = dir.path() / (name + ".png");
    test::spit(path, test::png_of(cv::Mat(height, width, CV_8UC3, cv::Scalar(shade, 90, 200))));
    return stores.image_store.reference(path, name).to_value();
  }
  core::Value stored_picture(const std::string& name, int shade) {
    return stored(cv::Mat(16, 24, CV_8UC4, cv::Scalar(shade, 20, 30, 255)), name, false).to_value();
  }

  std::vector<std::string> progress_messages() const {
    std::vector<std::string> out;
    for (const auto& [kind, fields] : run.events()) {
      if (kind == "progress") out.push_back(fields.value("message", ""));
    }
    return out;
  }

  test::TempDir dir;
  test::TestAuthority authority;
  test::SeedanceFake seedance;
  std::shared_ptr<const net::HttpClient> http;
  test::ScopedEnvironment environment{{"ARK_API_KEY"}};
  test::CanaryKey canary;
  // Polls every 20 ms, a ceiling of 18 s and a download retry window of 1.2 s.
  providers::JobClock clock = providers::JobClock::scaled(100);
};

TEST(SeedanceAspect, TheNearestRatioByLogarithm) {
  struct Case {
    std::int64_t width;
    std::int64_t height;
    const char* aspect;
  };
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {{1920, 800, "21:9"}, {1000, 1000, "1:1"}, {1920, 1080, "16:9"}, {1080, 1920, "9:16"},
                        {800, 600, "4:3"},   {600, 800, "3:4"},   {4000, 1000, "21:9"}, {1000, 4000, "9:16"},
                        {1, 1, "1:1"},       {most, 1, "21:9"},   {1, most, "9:16"},    {most, most - 1, "1:1"}};
  for (const auto& c : cases) {
    EXPECT_EQ(providers::nearest_seedance_aspect_ratio(c.width, c.height), c.aspect) << c.width << "x" << c.height;
  }
  for (const auto& [width, height] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 5}, {5, 0}, {-3, 4}}) {
    test::expect_error<ValueError>([&] { (void)providers::nearest_seedance_aspect_ratio(width, height); },
                                   "Seedance Auto requires a verified source image size");
  }
}

TEST(SeedanceUsage, OnlyNonNegativeIntegerTokenCountsStay) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"total_tokens": 100, "completion_tokens": -3, "prompt_tokens": 7})", R"({"total_tokens":100})"},
      {R"({"completion_tokens": 0, "total_tokens": 18446744073709551615})",
       R"({"total_tokens":18446744073709551615,"completion_tokens":0})"},
      {R"({"total_tokens": true, "completion_tokens": 2.0})", "{}"},
      {R"({"total_tokens": "100"})", "{}"},
      {R"([100])", "{}"},
      {"null", "{}"},
  };
  for (const auto& [usage, kept] : cases) {
    EXPECT_EQ(core::to_compact_json(seedance_usage(Json::parse(usage))), kept) << usage;
  }
}

TEST_F(SeedanceNode, ATaskIsSentOncePolledDownloadedAndProbed) {
  core::Mapping inputs;
  inputs.set("prompt", core::Value("  a fox runs  "));
  const core::Value output = generate("text", Json::object(), inputs);

  ASSERT_EQ(seedance.posts(), 1u);
  EXPECT_EQ(spends, 1);
  EXPECT_EQ(seedance.lookup_count(), 3);
  const Json sent = body();
  EXPECT_EQ(test::member_names(sent), (std::vector<std::string>{"model", "content", "resolution", "ratio", "duration",
                                                                "generate_audio", "watermark"}));
  EXPECT_EQ(sent["model"], "seedance-2-0-260128");
  EXPECT_EQ(sent["content"], Json::parse(R"([{"type":"text","text":"a fox runs"}])"));
  EXPECT_EQ(sent["ratio"], "16:9");

  ASSERT_EQ(output.as_list().size(), 1u);
  const media::Clip clip = media::Clip::from_value(output.as_list().front());
  EXPECT_EQ(clip.name(), "byteplus-seedance");
  const std::string digest = core::sha256_hex(seedance.video);
  const fs::path stored_video =
      stores.paths.cache / "video" / "providers" / digest.substr(0, 2) / digest.substr(2, 2) / (digest + ".mp4");
  EXPECT_EQ(test::slurp(stored_video), seedance.video);
  EXPECT_EQ(core::to_compact_json(core::json_ready(core::Value(clip.meta()))),
            R"({"provider":{"model":"seedance-2-0-260128","name":"BytePlus","task_id":"cgt-20260101-abc",)"
            R"("usage":{"completion_tokens":40,"total_tokens":100}}})");
  EXPECT_EQ(clip.width(), 64);
  EXPECT_EQ(progress_messages(),
            (std::vector<std::string>{
                "BytePlus Seedance: submitting", "BytePlus Seedance: project sent, waiting for provider",
                "BytePlus Seedance: queued", "BytePlus Seedance: running",
                "BytePlus Seedance: provider complete, receiving video", "BytePlus Seedance: complete"}));
  std::vector<std::string> texts;
  for (const auto& [kind, fields] : run.events()) texts.push_back(kind + " " + fields.dump());
  EXPECT_TRUE(canary.found_in(texts, {stores.paths.cache, stores.work_dir}).empty());
}

TEST_F(SeedanceNode, ImagesTravelInOrderWithTheirRoles) {
  const core::Value start = picture("start", 32, 24, 10);
  const core::Value end = stored_picture("end", 90);
  const core::Value first_reference = stored_picture("ref-1", 120);
  const core::Value second_reference = picture("ref-2", 20, 20, 200);
  core::List references{first_reference, second_reference};
  const Json prompt = {{"prompt", "dance"}, {"aspect_ratio", "4:3"}};

  // Image mode: a start image and an end frame are the first and last frames.
  core::Mapping inputs;
  inputs.set("image", start);
  inputs.set("end_image", end);
  (void)generate("image", prompt, inputs);
  EXPECT_EQ(roles(), (std::vector<std::string>{"first_frame", "last_frame"}));
  EXPECT_EQ(body()["ratio"], "4:3");
  // The stored end frame went out through its PNG copy, written once.
  const std::string end_digest = image_io::ImageResult::from_value(end).content_sha256;
  const fs::path copy =
      stores.paths.cache / "video" / "provider-inputs" / end_digest.substr(0, 2) / (end_digest + ".png");
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(image_urls()[1], "data:image/png;base64," + core::base64_encode(test::slurp(copy)));

  // Image mode with references: the start image leads them, all references.
  inputs = {};
  inputs.set("image", start);
  inputs.set("references", core::Value(references));
  (void)generate("image", prompt, inputs);
  EXPECT_EQ(roles(), (std::vector<std::string>(3, "reference_image")));
  const auto urls = image_urls();
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_EQ(urls[0], providers::byteplus_file_data_url(image_io::ImageResult::from_value(start).path));
  EXPECT_EQ(urls[2], providers::byteplus_file_data_url(image_io::ImageResult::from_value(second_reference).path));

  // Text mode with references: a reference task of those images alone.
  inputs = {};
  inputs.set("references", core::Value(references));
  inputs.set("prompt", core::Value("dance"));
  (void)generate("text", Json::object(), inputs);
  EXPECT_EQ(roles(), (std::vector<std::string>(2, "reference_image")));
  EXPECT_EQ(spends, 3);
}

TEST_F(SeedanceNode, AutoAspectFollowsTheStartImage) {
  struct Case {
    int width;
    int height;
    const char* ratio;
  };
  for (const auto& c : {Case{1920, 800, "21:9"}, Case{1000, 1000, "1:1"}, Case{720, 1280, "9:16"}}) {
    core::Mapping inputs;
    inputs.set("image", picture("start", c.width, c.height));
    // "auto" asked, and "auto" as the profile's default when nothing is asked.
    for (const Json& params : {Json{{"prompt", "pan"}, {"aspect_ratio", "auto"}}, Json{{"prompt", "pan"}}}) {
      (void)generate("image", params, inputs);
      EXPECT_EQ(body()["ratio"], c.ratio) << c.width << "x" << c.height;
    }
  }
  // A model whose image tasks are always adaptive still says so.
  core::Mapping inputs;
  inputs.set("image", picture("start", 1920, 800));
  (void)generate("image", {{"prompt", "pan"}, {"model", "seedance-2-fast"}}, inputs);
  EXPECT_EQ(body()["ratio"], "adaptive");
  // A start image whose size is unknown cannot be matched: nothing is sent.
  image_io::ImageResult unknown = image_io::ImageResult::from_value(picture("start", 30, 20));
  unknown.width = 0;
  inputs.set("image", unknown.to_value());
  const std::size_t sent = seedance.posts();
  EXPECT_EQ(test::message_of([&] {
              (void)generate("image", {{"prompt", "pan"}}, inputs);
            }),
            "Seedance Auto requires a verified source image size");
  EXPECT_EQ(seedance.posts(), sent);
}

TEST_F(SeedanceNode, RefusalsComeBeforeAnythingIsReadOrSent) {
  const core::Value start = stored_picture("start", 50);
  const core::Value end = stored_picture("end", 60);
  core::List references{stored_picture("ref", 70)};
  struct Case {
    std::string mode;
    Json params;
    std::vector<std::pair<std::string, core::Value>> inputs;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"text", {{"model", "seedream-v4"}, {"prompt", "x"}}, {}, "Unsupported direct Seedance model."},
      {"text", {{"model", "seedance-9"}, {"prompt", "x"}}, {}, "Unsupported direct Seedance model."},
      {"image", {{"prompt", "x"}}, {}, "Image to Video requires a start image"},
      {"video", {{"prompt", "x"}}, {}, "Unsupported Seedance mode."},
      {"image",
       {{"prompt", "x"}},
       {{"image", start}, {"end_image", end}, {"references", core::Value(references)}},
       "Seedance references cannot be combined with an end frame."},
      {"text", {{"prompt", "x"}}, {{"end_image", end}}, "An end frame requires a start image."},
      // No prompt: the parameter stands in only when the input is missing.
      {"image",
       {{"prompt", "x"}},
       {{"image", start}, {"prompt", core::Value("   ")}},
       "Invalid BytePlus video settings or inputs."},
      {"text", {{"prompt", ""}}, {}, "Invalid BytePlus video settings or inputs."},
      {"text", {{"prompt", "x"}, {"resolution", "4K"}}, {}, "Invalid BytePlus video settings or inputs."},
      {"text", {{"prompt", "x"}, {"watermark", "yes"}}, {}, "Invalid BytePlus watermark setting."},
  };
  for (const auto& c : cases) {
    core::Mapping inputs;
    for (const auto& [port, value] : c.inputs) inputs.set(port, value);
    EXPECT_EQ(test::message_of([&] { (void)generate(c.mode, c.params, inputs); }), c.message) << c.params.dump();
  }
  // Nothing was prepared, read or sent.
  EXPECT_FALSE(fs::exists(stores.paths.cache / "video" / "provider-inputs"));
  EXPECT_EQ(seedance.fake.recorder.count(), 0u);

  // A path no store holds and the user never approved never leaves.
  core::Mapping inputs;
  const fs::path secret = dir.path() / "secret.png";
  test::spit(secret, test::png_of(cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3))));
  inputs.set("image", core::Value(secret.string()));
  EXPECT_EQ(test::message_of([&] {
              (void)generate("image", {{"prompt", "x"}, {"aspect_ratio", "1:1"}}, inputs);
            }),
            "The provider input source is not approved on this computer.");
  // Without a key: refused after preparing, before the paid request.
  environment.unset("ARK_API_KEY");
  inputs.set("image", start);
  EXPECT_EQ(test::message_of([&] {
              (void)generate("image", {{"prompt", "x"}}, inputs);
            }),
            "BytePlus API key is missing. Add it in Settings.");
  // A cancelled run stops before the paid request too.
  environment.set("ARK_API_KEY", KEY);
  run.cancel_flag = true;
  EXPECT_ANY_THROW((void)generate("image", {{"prompt", "x"}}, inputs));
  EXPECT_EQ(seedance.fake.recorder.count(), 0u);
  EXPECT_EQ(spends, 0);
}

TEST_F(SeedanceNode, ThePollKeepsToItsTaskAndNeverResubmits) {
  core::Mapping inputs;
  inputs.set("prompt", core::Value("waves"));
  const auto outcome = [&](std::deque<Poll> answers) {
    seedance.answer_polls(std::move(answers));
    return test::message_of([&] { (void)generate("text", Json::object(), inputs); });
  };
  // A status in capitals counts as in lower case.
  EXPECT_EQ(outcome({{200, seedance_task_answer("RUNNING")}, {200, seedance_task_answer("SUCCEEDED")}}), "");
  const auto messages = progress_messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "BytePlus Seedance: running"), messages.end());
  // A lookup lost in transport is asked again.
  seedance.lookups = 0;
  EXPECT_EQ(outcome({{.status = 200, .body = "", .drop = true}, {200, seedance_task_answer("succeeded")}}), "");
  EXPECT_EQ(seedance.lookup_count(), 2);

  struct Case {
    std::deque<Poll> polls;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{200, seedance_task_answer("running", "cgt-other")}},
       "BytePlus returned a mismatched task identity. The task was not resubmitted."},
      {{{404, R"({"error":{"code":"NotFound"}})"}},
       "BytePlus task lookup failed (HTTP 404). The existing task was not resubmitted."},
      {{{200, R"({"id":"cgt-20260101-abc","status":"failed","error":{"code":"OutputVideoSensitiveContentDetected"}})"}},
       "BytePlus rejected the generation under its content policy."},
      {{{200, R"({"id":"cgt-20260101-abc","status":"expired"})"}}, "BytePlus rejected the request (HTTP 200)."},
      {{{200, seedance_task_answer("paused")}},
       "BytePlus returned an unknown task state. The task was not resubmitted."},
      {{{200, R"({"id":"cgt-20260101-abc","status":7})"}},
       "BytePlus returned an unknown task state. The task was not resubmitted."},
      {{{200, R"({"id":"cgt-20260101-abc","status":"succeeded","content":{"video_url":5}})"}},
       "BytePlus Seedance result did not include a video URL"},
      {{{200, R"({"id":"cgt-20260101-abc","status":"succeeded","content":{"video_url":"https://evil.test/v.mp4"}})"}},
       "BytePlus returned an unexpected media location. The request was not resubmitted."},
      {{{200, "[]"}}, "BytePlus returned an invalid response. Kiv did not resubmit the request."},
  };
  for (const auto& c : cases) {
    const std::size_t before = seedance.posts();
    EXPECT_EQ(outcome(c.polls), c.message);
    EXPECT_EQ(seedance.posts(), before + 1) << c.message;
  }

  // Answers to the creation that name no task end the item after one POST.
  for (const char* answer : {R"({"status":"queued"})", R"({"id":"../admin"})", R"({"id":true})"}) {
    seedance.created = answer;
    const std::size_t before = seedance.posts();
    const int looked = seedance.lookup_count();
    EXPECT_EQ(outcome({{200, seedance_task_answer("succeeded")}}), "BytePlus did not return a valid task ID.")
        << answer;
    EXPECT_EQ(seedance.posts(), before + 1);
    EXPECT_EQ(seedance.lookup_count(), looked);
  }
  EXPECT_EQ(spends, static_cast<int>(seedance.posts()));
}

TEST_F(SeedanceNode, ATaskStillRunningAtTheCeilingOrAtShutdownIsNamed) {
  core::Mapping inputs;
  inputs.set("prompt", core::Value("clouds"));
  seedance.answer_polls({{200, seedance_task_answer("running")}});
  clock = providers::JobClock::scaled(6000);  // the 30 minutes pass in 0.3 s
  EXPECT_EQ(test::message_of([&] { (void)generate("text", Json::object(), inputs); }),
            "BytePlus Seedance task cgt-20260101-abc is still processing after 30 minutes. The paid task was "
            "preserved by BytePlus.");
  EXPECT_GT(seedance.lookup_count(), 2);
  EXPECT_EQ(seedance.posts(), 1u);

  // Shutdown stops the client: the wait ends at once, naming the task.
  clock = {};
  seedance.lookups = 0;
  std::thread stopper([&] {
    while (seedance.lookup_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    http->stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const std::string message = test::message_of([&] { (void)generate("text", Json::object(), inputs); });
  stopper.join();
  EXPECT_EQ(message,
            "BytePlus Seedance task cgt-20260101-abc was still running when the service closed. Nothing was "
            "resubmitted; check the provider history before running this node again.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(seedance.posts(), 2u);
}

}  // namespace seedance_node_test
}  // namespace tessary::video
