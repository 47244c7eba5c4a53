// The Krea client against an HTTPS fake of Krea's API: the asset upload,
// the Enhance body, the job wait on scaled time (status lines, progress, a
// failed free poll tried again, a 4xx ending at once, the time-out), ids
// checked before they enter a URL, the result download, and the temporary
// asset deleted on every path once it exists.

#include "providers/krea_client.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/json_text.hpp"
#include "support/krea_fake.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::providers {
namespace krea_client_test {

using core::Json;
using test::KreaAnswer;
using test::Outcome;

// An id is put into a URL path, where "a/b" would add a segment, "a?b" would start a query and
// ".." would step up. Accepted ids start with an ASCII letter or digit, go on with those, "-" or
// "_", and have 1 to 160 characters; both sides of the upper bound are tried.
TEST(KreaId, OnlyOnePlainPathSegmentIsAccepted) {
  for (const std::string& id : std::vector<std::string>{"a", "job-1", "A_9-x", std::string(160, 'a')}) {
    EXPECT_TRUE(is_krea_id(id)) << id;
  }
  for (const std::string& id : std::vector<std::string>{"", "-a", "_a", ".", "..", "a/b", "a?b", "a b", "a.b", "a%2F",
                                                        std::string(161, 'a'), "é"}) {
    EXPECT_FALSE(is_krea_id(id)) << id;
  }
}

// Fixture that runs the client against the fake with a clock it controls. Time stands still except
// in sleep, so waits of many minutes pass at once and the poll counts are exact. The HTTP client,
// the fake server and the canary come from the base class.
class KreaClient : public ::testing::Test, protected test::FakeProviders {
 protected:
  KreaClient() : FakeProviders("krea-client") {
    // Both clock functions capture this and share `seconds`. A copy of the clock placed in the
    // options therefore still follows the fixture's time, and must not outlive the fixture.
    clock.now = [this] {
      return std::chrono::steady_clock::time_point{} +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    };
    // Scaled time: each 2 s pause between polls passes as 50 s.
    clock.sleep = [this](double wait) {
      seconds += wait * 25;
      // True lets the wait go on; a test below returns false to stop it.
      return true;
    };
  }

  // Runs one enhancement with the fixture's clock and a progress recorder. The face crop, clock
  // and progress set by the caller are overwritten; the other options pass through.
  cv::Mat enhance(const KreaEnhanceOptions& extra = {}) {
    KreaEnhanceOptions options = extra;
    // The input is one flat colour with no face in it, so the whole image is sent.
    options.crop_face = false;
    options.clock = clock;
    options.progress = [this](double done, double total, const std::string& message) {
      // Checked on each report, so the recorded `done` values can be read as percentages.
      EXPECT_EQ(total, 100.0);
      progress.emplace_back(done, message);
    };
    // The canary value serves as the key, which lets the tests search requests for a copy of it.
    return enhance_with_krea_api(http, image, std::string(test::CanaryKey::VALUE), options);
  }

  // Filters the log down to this job's lines. Lines from earlier calls within the same test would
  // be included too.
  std::vector<std::string> status_lines() const {
    std::vector<std::string> lines;
    for (const auto& line : canary.log_lines()) {
      if (line.starts_with("[skin_diffusion] Krea job job-1: ")) lines.push_back(line);
    }
    return lines;
  }

  // Built from the base class's fake server, which already exists because bases are constructed
  // before members.
  test::KreaFake krea{fake};
  // Mat takes rows first, so this is 40 wide and 30 high. The values are in BGR order; the red of
  // 200 is what the colour check looks for.
  cv::Mat image{cv::Mat(30, 40, CV_8UC3, cv::Scalar(10, 100, 200))};
  double seconds = 0;
  JobClock clock;
  // Grows over successive enhance() calls in a test until it is cleared.
  std::vector<std::pair<double, std::string>> progress;
};

TEST_F(KreaClient, AnEnhancementUploadsStartsWaitsDownloadsAndDeletes) {
  // Three answers are scripted, yet the job is polled four times: once the script runs out, the
  // fake reports the job as completed.
  krea.polls = {{200, test::krea_job("queued")}, {200, test::krea_job("queued")}, {200, test::krea_job("processing")}};
  KreaEnhanceOptions options;
  // Four values lie outside the accepted range, and the body below shows the nearest limit for
  // each: strength 2 becomes 1.0, clarity 0.5 becomes 1.0, resemblance 9 becomes 2.5 and sharpness
  // 0 becomes 0.1.
  options.settings = {.prompt = "  keep pores ",
                      .strength = 2,
                      .clarity = 0.5,
                      .resemblance = 9,
                      .sharpness = 0,
                      .scale = 2,
                      .seed = 0};
  options.match_color = false;
  const cv::Mat result = enhance(options);
  // With neither crop nor colour match, Krea's image comes back as it came.
  EXPECT_EQ(result.size(), cv::Size(32, 24));
  // An exact pixel comparison works because the fake answers with a PNG, which is lossless.
  EXPECT_EQ(result.at<cv::Vec3b>(0, 0), cv::Vec3b(40, 80, 120));

  // The ASSERT stops the test here if nothing was uploaded, since the lines after it index the
  // first element.
  ASSERT_EQ(krea.uploads.size(), 1u);
  EXPECT_EQ(krea.uploads[0].description, "Temporary Kiv enhancement input");
  // Either file type will do, so the client may choose how it encodes the input.
  EXPECT_TRUE(krea.uploads[0].filename == "tessary-input.png" || krea.uploads[0].filename == "tessary-input.jpg");
  ASSERT_EQ(krea.enhance_bodies.size(), 1u);
  const Json body = Json::parse(krea.enhance_bodies[0]);
  EXPECT_EQ(test::member_names(body),
            (std::vector<std::string>{"image_url", "prompt", "image_scaling_factor", "rescale_color", "ai_strength",
                                      "clarity_strength", "resemblance_strength", "sharpness", "seed"}));
  EXPECT_EQ(body["image_url"], "https://krea.test/a/1");
  EXPECT_EQ(body["prompt"], "  keep pores ");  // sent unchanged
  // nlohmann treats 2 and 2.0 as equal, so comparing values would not show that the scale is sent
  // as a floating-point number. The type is checked by itself.
  EXPECT_TRUE(body["image_scaling_factor"].is_number_float());
  EXPECT_EQ(body["rescale_color"], false);
  EXPECT_EQ(body["ai_strength"], 1.0);
  EXPECT_EQ(body["clarity_strength"], 1.0);
  EXPECT_EQ(body["resemblance_strength"], 2.5);
  EXPECT_EQ(body["sharpness"], 0.1);
  // Seed 0 is a real seed and has to be sent; a truth test on the number would drop it.
  EXPECT_EQ(body["seed"], 0);
  EXPECT_EQ(krea.polled, (std::vector<std::string>{"job-1", "job-1", "job-1", "job-1"}));
  EXPECT_EQ(krea.deleted, std::vector<std::string>{"asset-1"});
  // Queued, queued, processing, completed: three lines, one per change.
  EXPECT_EQ(status_lines(), (std::vector<std::string>{"[skin_diffusion] Krea job job-1: queued",
                                                      "[skin_diffusion] Krea job job-1: processing",
                                                      "[skin_diffusion] Krea job job-1: completed"}));
  // Guards the fixed indices below. The last two reports are counted from the end, so the number
  // of status reports between them and the start may vary.
  ASSERT_GE(progress.size(), 5u);
  EXPECT_EQ(progress.front(), std::make_pair(5.0, std::string("Krea: uploading image")));
  EXPECT_EQ(progress[1], std::make_pair(15.0, std::string("Krea: starting enhancement")));
  EXPECT_EQ(progress[2], std::make_pair(20.0, std::string("Krea: queued")));
  EXPECT_EQ(progress[progress.size() - 2], std::make_pair(95.0, std::string("Krea: downloading result")));
  EXPECT_EQ(progress.back(), std::make_pair(100.0, std::string("Krea enhancement complete")));
  // The key went only to Krea, in its Authorization header.
  for (const auto& request : fake.recorder.requests()) {
    // The comparison works both ways: requests to the API host must carry the header, and those to
    // other hosts, such as the result download, must not.
    const bool krea_host = request.host == "api.krea.ai";
    EXPECT_EQ(request.has_header("Authorization"), krea_host) << request.method << " " << request.path;
    EXPECT_EQ(request.body.find(test::CanaryKey::VALUE), std::string::npos);
  }
  EXPECT_TRUE(canary.found_in().empty());
}

// Also covers the input checks, which refuse an empty image, a 16-bit image and a key made of
// blanks alone.
TEST_F(KreaClient, SeedAndColourRules) {
  // No seed for -1; the whole image takes the input's colour statistics.
  KreaEnhanceOptions options;
  options.settings.seed = -1;
  const cv::Mat matched = enhance(options);
  const Json body = Json::parse(krea.enhance_bodies.back());
  EXPECT_FALSE(body.contains("seed"));
  EXPECT_EQ(body["rescale_color"], true);
  // Channel 2 is red. The fake's picture has 120 there and the input has 200, so a mean near 200
  // shows that the colours were moved to the input's.
  EXPECT_NEAR(cv::mean(matched)[2], 200.0, 1.0);
  // The result keeps the size Krea returned and is not resized to the 40 x 30 input.
  EXPECT_EQ(matched.size(), cv::Size(32, 24));
  EXPECT_EQ(test::outcome_of([&] { enhance_with_krea_api(http, cv::Mat(), "key", {}); }),
            (Outcome{"ValueError", "A valid BGR image is required."}));
  EXPECT_EQ(test::outcome_of([&] { enhance_with_krea_api(http, cv::Mat(4, 4, CV_16UC3), "key", {}); }),
            (Outcome{"ValueError", "A valid BGR image is required."}));
  EXPECT_EQ(test::outcome_of([&] { enhance_with_krea_api(http, image, "  ", {}); }),
            (Outcome{"ValueError", "A Krea API key is required."}));
}

// Each case breaks one stage of the call. The asset is deleted once an upload has given a usable
// id, whatever fails after that, and a failure never leads to a second enhance request.
TEST_F(KreaClient, FailuresEndTheCallAndTheAssetIsDeletedOnceItExists) {
  struct Case {
    std::string name;
    // Run just before the call, because it may depend on what earlier cases did: the upload
    // refusal takes uploads.size() + 1 to hit the very next upload.
    std::function<void()> script;
    Outcome outcome;
    std::size_t deletes;
    // Enhance requests sent during the case. It stays at 1 even on failure, so a started job is
    // not started twice.
    std::size_t starts;
  };
  const std::vector<Case> cases = {
      {"upload refused",
       [&] { krea.failing_upload = static_cast<int>(krea.uploads.size()) + 1; },
       {"RuntimeError", "Krea asset upload failed (HTTP 500): storage unavailable"},
       0,
       0},
      {"asset id that is no segment",
       [&] { krea.asset_id = [](int) { return std::string("../../jobs"); }; },
       {"RuntimeError", "Krea asset upload returned no asset id or image URL."},
       0,
       0},
      {"enhance refused",
       [&] {
         krea.enhance_answer = {402, R"({"error":{"message":"no credits"}})"};
       },
       {"RuntimeError", "Krea enhance request failed (HTTP 402): no credits"},
       1,
       1},
      {"job id that is no segment",
       [&] {
         // The asset already exists here, so it is deleted although there is no job to poll.
         krea.enhance_answer = {200, R"({"job_id":"../assets/x"})"};
       },
       {"RuntimeError", "Krea returned no job id."},
       1,
       1},
      {"malformed enhance answer",
       [&] {
         // A 200 answer that is not JSON ends in the same message as a missing job id, not in a
         // parse error.
         krea.enhance_answer = {200, "<html>"};
       },
       {"RuntimeError", "Krea returned no job id."},
       1,
       1},
      {"job failed",
       [&] {
         krea.polls = {{200, test::krea_job("failed", R"(,"error":{"code":"nsfw"})")}};
       },
       {"RuntimeError", "Krea job failed: nsfw"},
       1,
       1},
      {"job cancelled without details",
       [&] {
         krea.polls = {{200, test::krea_job("cancelled")}};
       },
       {"RuntimeError", "Krea job cancelled: no error details"},
       1,
       1},
      {"job failed with a text error",
       [&] {
         krea.polls = {{200, test::krea_job("failed", R"(,"error":"gone")")}};
       },
       {"RuntimeError", "Krea job failed: gone"},
       1,
       1},
      {"completed without a URL",
       [&] {
         krea.polls = {{200, test::krea_job("completed", R"(,"result":{"urls":[]})")}};
       },
       {"RuntimeError", "Krea job completed without an output URL."},
       1,
       1},
      {"status poll refused",
       [&] {
         // A 4xx on a poll ends the wait at once, unlike the 5xx answers in the next test.
         krea.polls = {{404, R"({"message":"unknown job"})"}};
       },
       {"RuntimeError", "Krea job status failed (HTTP 404): unknown job"},
       1,
       1},
      {"result missing",
       [&] {
         krea.result = {404, "gone"};
       },
       {"RuntimeError", "Krea result download failed (HTTP 404): gone"},
       1,
       1},
      {"result not an image",
       [&] {
         // It begins like a PNG, so a look at the first bytes would not be enough; the data has to
         // fail in decoding.
         krea.result = {200, "\x89PNG not really"};
       },
       {"RuntimeError", "Krea result was not a readable image."},
       1,
       1},
  };
  for (const auto& c : cases) {
    c.script();
    // The fake's lists grow over the whole table, so the counts are taken before the call and
    // compared as differences.
    const std::size_t deletes = krea.deleted.size();
    const std::size_t starts = krea.enhance_bodies.size();
    EXPECT_EQ(test::outcome_of([&] { enhance(); }), c.outcome) << c.name;
    EXPECT_EQ(krea.deleted.size() - deletes, c.deletes) << c.name;
    EXPECT_EQ(krea.enhance_bodies.size() - starts, c.starts) << c.name;
    // Restores what the scripts may have changed, so that no case inherits the failure of the one
    // before. Clearing the polls also drops answers a case left unused.
    krea.failing_upload = 0;
    krea.asset_id = nullptr;
    krea.enhance_answer = {200, R"({"job_id":"job-1"})"};
    krea.polls.clear();
    krea.result = {200, test::png_of(cv::Mat(24, 32, CV_8UC3, cv::Scalar(40, 80, 120)))};
  }
  // No DELETE ever carried an id that was not one plain segment.
  for (const auto& id : krea.deleted) EXPECT_TRUE(is_krea_id(id)) << id;
}

TEST_F(KreaClient, FreePollsAreTriedAgainWithinTheTimeOut) {
  // 5xx answers and a malformed answer keep waiting; the job still succeeds.
  krea.polls = {{502, "{}"}, {503, "{}"}, {200, "not json"}, {200, test::krea_job("processing")}};
  EXPECT_NO_THROW(enhance());
  // Four scripted answers and then the completed one. The single enhance request below shows that
  // trying again means polling the same job.
  EXPECT_EQ(krea.polled.size(), 5u);
  EXPECT_EQ(krea.enhance_bodies.size(), 1u);

  // Never ending: the time-out (scaled: 50 s per pause) with its message.
  krea.polls = std::deque<KreaAnswer>(100, KreaAnswer{200, test::krea_job("processing")});
  // Starts the time-out count from zero and drops the first run's reports, since the checks below
  // walk through the whole progress list.
  seconds = 0;
  progress.clear();
  const std::size_t before = krea.polled.size();
  KreaEnhanceOptions options;
  options.timeout_seconds = 900;
  EXPECT_EQ(test::outcome_of([&] { enhance(options); }),
            (Outcome{"TimeoutError", "Krea job timed out after 900 seconds."}));
  EXPECT_EQ(krea.polled.size() - before, 20u);  // at 0, 50, ..., 900 s, then 950 s is past it
  // One deletion for the successful run and one for the run that timed out.
  EXPECT_EQ(krea.deleted.size(), 2u);
  // 20 + elapsed share of 72, never above 92: 450 s of 900 is 56.
  bool saw_half = false;
  for (const auto& [done, message] : progress) {
    EXPECT_LE(done, 95.0);
    if (message != "Krea: processing") continue;
    EXPECT_LE(done, 92.0);
    // An exact comparison is possible: 450 / 900 is one half, which binary floating point holds
    // exactly, and 20 + 36 is 56.
    saw_half = saw_half || done == 56.0;
  }
  EXPECT_TRUE(saw_half);
  // The last poll falls at 900 s, where 20 + 72 gives 92. The 95 of the download step is not
  // reached.
  EXPECT_EQ(progress.back().first, 92.0);

  // A transport failure of a poll is tried again too.
  JobClock broken = clock;
  int failures = 0;
  const net::HttpClient unreachable(test::loopback_endpoints(authority, 1));
  // This sleep does not move `seconds`, so the time-out cannot end the wait. After the third
  // failed poll it returns false, which does, and the message then says that the job may still be
  // running.
  broken.sleep = [&](double) {
    ++failures;
    return failures < 3;
  };
  EXPECT_EQ(test::outcome_of([&] { krea_wait_for_job(unreachable, "job-9", "key", 900, {}, broken); }).message,
            "Krea job job-9 was still running when the service closed. Nothing was resubmitted; check the provider "
            "history before running this node again.");
  EXPECT_EQ(failures, 3);
}

// Cleanup runs after the real result or error is known, so a fault in it must not replace that. An
// empty id, an empty key, an id that is no segment and an unreachable host are each swallowed.
TEST_F(KreaClient, ADeletionNeverFails) {
  EXPECT_NO_THROW(krea_delete_asset(http, "", "key"));
  EXPECT_NO_THROW(krea_delete_asset(http, "asset-7", ""));
  EXPECT_NO_THROW(krea_delete_asset(http, "../jobs/1", "key"));
  const net::HttpClient unreachable(test::loopback_endpoints(authority, 1));
  EXPECT_NO_THROW(krea_delete_asset(unreachable, "asset-8", "key"));
  // None of the four calls above reached the fake with a DELETE.
  EXPECT_TRUE(krea.deleted.empty());
  std::size_t skipped = 0;
  for (const auto& line : canary.log_lines()) {
    if (line.starts_with("[skin_diffusion] Krea temporary asset cleanup skipped: ")) ++skipped;
  }
  // Four calls but three lines: one of them gives up without this message.
  EXPECT_EQ(skipped, 3u);
  krea_delete_asset(http, "asset-9", "key");
  EXPECT_EQ(krea.deleted, std::vector<std::string>{"asset-9"});
}

}  // namespace krea_client_test
}  // namespace tessary::providers
