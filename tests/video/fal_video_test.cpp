// The fal video handlers against fal fakes on loopback: each built-in
// family's endpoint and argument bytes with its uploads in order, MiniMax's
// contract requests, the refusals that come before any upload or request,
// Veo's end frame, the transforms, the clip returned; and the download of a
// result (the reviewed address, redirects, the byte cap, data URLs, the
// suffix, the retry of a paid result).

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/digest.hpp"
#include "core/value_json.hpp"
#include "media/clip.hpp"
#include "media/video_tool_lookup.hpp"
#include "storage/packaged_contracts.hpp"
#include "support/fal_3d_fake.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"
#include "video/fal_video_download.hpp"
#include "video/fal_video_nodes.hpp"
#include "providers/fal_model_table.hpp"

namespace tessary::video {
namespace fal_video_test {

namespace fs = std::filesystem;
using core::Json;
using core::Value;

std::vector<std::string> video_endpoints() {
  return {"bytedance/seedance-2.5/text-to-video",
          "bytedance/seedance-2.5/image-to-video",
          "bytedance/seedance-2.5/reference-to-video",
          "bytedance/seedance-2.0/image-to-video",
          "bytedance/seedance-2.0/reference-to-video",
          "bytedance/seedance-2.0/fast/image-to-video",
          "fal-ai/kling-video/o3/standard/text-to-video",
          "fal-ai/kling-video/v3/pro/image-to-video",
          "fal-ai/veo3.1/image-to-video",
          "fal-ai/minimax/hailuo-03/image-to-video",
          "fal-ai/minimax/hailuo-03-max/reference-to-video",
          std::string(providers::fal_tool_route(providers::FAL_VIDEO_UPSCALER)),
          std::string(providers::fal_tool_route(providers::FAL_FILM_INTERPOLATION))};
}

std::shared_ptr<const providers::MiniMaxContract> minimax() {
  static const auto contract = std::make_shared<const providers::MiniMaxContract>(
      storage::read_contract_file(fs::path(test::source_root()) / "web" / "minimax_contracts.json").parse());
  return contract;
}

// "U<n>" in `text` made the fake's n-th upload address.
std::string with_uploads(std::string text, int uploads) {
  for (int i = uploads; i >= 1; --i) {
    const std::string mark = "U" + std::to_string(i) + "\"";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, mark.size(), "https://v3.fal.media/files/in-" + std::to_string(i) + ".png\"");
    }
  }
  return text;
}

class FalVideoTest : public ::testing::Test {
 protected:
  FalVideoTest()
      : dir("fal-video"),
        authority(dir.path()),
        fal(authority, video_endpoints()),
        http(std::make_shared<const net::HttpClient>(fal.fake.endpoints())) {
    environment.set("FAL_KEY", std::string(test::CanaryKey::VALUE));
    test::write_mp4(dir.path() / "result.mp4");
    video_bytes = test::slurp(dir.path() / "result.mp4");
    fal.result = R"({"video":{"url":"https://v3.fal.media/media/result.mp4"},"seed":7})";
    fal.on_media = [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(video_bytes, "video/mp4");
    };
    services = {.http = http, .models = test::packaged_provider_models(), .minimax = minimax()};
    // One clock, 300 times faster, paces fal's queue (polls a few
    // milliseconds apart, a ceiling of two real minutes) and the download's
    // retries (its 120 s window passes in 0.4 s).
    services.wait = {.first_delay = std::chrono::milliseconds(1500),
                     .growth = 1.5,
                     .longest_delay = std::chrono::seconds(6),
                     .ceiling = std::chrono::hours(10)};
    services.clock = providers::JobClock::scaled(300);
  }

  executor::NodeContext context() {
    executor::NodeContext::Setup setup;
    setup.job_context = &run.run;
    setup.emitter = [this](const executor::ExecutionEvent& event) { executor::forward_event(event, &run.run, {}); };
    setup.item = executor::EventItem{.node_id = "node-1", .index = 0, .count = 1};
    setup.on_paid_submission = [this](executor::NodeContext::Submission) { ++run.spends; };
    setup.resolve_tool = [](std::string_view name, std::string_view configured) {
      return media::resolve_tool(name, configured);
    };
    return executor::NodeContext(std::move(setup));
  }

  const fs::path& cache() { return run.stores.paths.cache; }

  Value image(int shade) {
    return run.stored(cv::Mat(6, 8, CV_8UC4, cv::Scalar(shade, shade, shade, 255)), "frame.png", false).to_value();
  }
  Value images(int count) {
    core::List list;
    for (int i = 0; i < count; ++i) list.push_back(image(100 + i));
    return Value(std::move(list));
  }

  media::Clip run_handler(const graph::NodeHandler& handler, const core::Mapping& params, const core::Mapping& inputs) {
    executor::NodeContext node = context();
    const Value out = handler(node, params, inputs);
    return media::Clip::from_value(out.as_list().at(0));
  }
  media::Clip generate(std::string_view mode, const core::Mapping& params, const core::Mapping& inputs) {
    return run_handler(fal_video_handler(services, mode), params, inputs);
  }

  fs::path download(const std::string& url) {
    executor::NodeContext node = context();
    return download_fal_video(node, *http, url, services.clock);
  }
  test::Outcome download_outcome(const std::string& url) {
    return test::outcome_of([&] { download(url); });
  }

  test::TempDir dir;
  test::TestAuthority authority;
  test::Fal3dFake fal;
  std::shared_ptr<const net::HttpClient> http;
  test::ScopedEnvironment environment{{"FAL_KEY"}};
  test::PaidNodeRun run;
  FalVideoServices services;
  std::string video_bytes;
};

core::Mapping with(std::initializer_list<std::pair<const char*, Value>> entries) {
  core::Mapping mapping;
  for (const auto& [key, value] : entries) mapping.set(key, value);
  return mapping;
}

// ---- the generation handler ---------------------------------------------------

TEST_F(FalVideoTest, EachFamilySendsItsArgumentsInOrderToItsEndpoint) {
  const struct {
    const char* name;
    const char* mode;
    core::Mapping params;
    int references;
    bool end;
    std::string endpoint;
    int uploads;
    std::string arguments;
  } cases[] = {
      {"seedance-2.5 text, 8.6 s sent as 8", "text",
       test::params_of(R"({"model": "seedance-2.5", "prompt": " a boat ", "duration": 8.6})"), 0, false,
       "bytedance/seedance-2.5/text-to-video", 0,
       R"({"prompt":"a boat","duration":"8","resolution":"720p","aspect_ratio":"auto","generate_audio":true})"},
      {"seedance-2 with a start image and 8 references", "image",
       test::params_of(R"({"model": "seedance-2", "prompt": "a boat", "resolution": "1080p",
                           "aspect_ratio": "16:9", "generate_audio": false})"),
       8, false, "bytedance/seedance-2.0/reference-to-video", 9,
       R"({"prompt":"a boat","duration":"4","resolution":"1080p","aspect_ratio":"16:9","generate_audio":false,)"
       R"("image_urls":["U1","U2","U3","U4","U5","U6","U7","U8","U9"]})"},
      {"seedance-2-fast with an end frame", "image",
       test::params_of(R"({"model": "seedance-2-fast", "prompt": "a boat", "duration": 15})"), 0, true,
       "bytedance/seedance-2.0/fast/image-to-video", 2,
       R"({"prompt":"a boat","duration":"15","resolution":"720p","aspect_ratio":"auto","generate_audio":true,)"
       R"("image_url":"U1","end_image_url":"U2"})"},
      {"kling-v3-pro names its start image", "image",
       test::params_of(R"({"model": "kling-v3-pro", "prompt": "a boat", "duration": 3, "guidance": 0.75,
                           "negative_prompt": "fog"})"),
       0, false, "fal-ai/kling-video/v3/pro/image-to-video", 1,
       R"({"prompt":"a boat","duration":"3","generate_audio":true,"shot_type":"customize","negative_prompt":"fog",)"
       R"("cfg_scale":0.75,"start_image_url":"U1"})"},
      {"kling-o3-standard text", "text",
       test::params_of(R"({"model": "kling-o3-standard", "prompt": "a boat", "duration": 15,
                           "shot_type": "intelligent"})"),
       0, false, "fal-ai/kling-video/o3/standard/text-to-video", 0,
       R"({"prompt":"a boat","duration":"15","generate_audio":true,"shot_type":"intelligent"})"},
      {"veo-3.1", "image", test::params_of(R"({"model": "veo-3.1", "prompt": "a boat"})"), 0, false,
       "fal-ai/veo3.1/image-to-video", 1,
       R"({"prompt":"a boat","duration":"4s","resolution":"720p","aspect_ratio":"auto","generate_audio":true,)"
       R"("image_url":"U1"})"},
      {"minimax-h3 with an end frame", "image", test::params_of(R"({"model": "minimax-h3", "prompt": "a boat"})"), 0,
       true, "fal-ai/minimax/hailuo-03/image-to-video", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fal.uploads = 0;
    fal.submitted.clear();
    core::Mapping inputs;
    if (std::string_view(c.mode) == "image") inputs.set("image", image(10));
    if (c.end) inputs.set("end_image", image(11));
    if (c.references > 0) inputs.set("references", images(c.references));
    const media::Clip clip = generate(c.mode, c.params, inputs);
    ASSERT_EQ(fal.submitted.size(), 1u);
    EXPECT_EQ(fal.submitted[0].endpoint, c.endpoint);
    EXPECT_EQ(fal.uploads.load(), c.uploads);
    if (!c.arguments.empty()) {
      EXPECT_EQ(fal.submitted[0].body, with_uploads(c.arguments, c.uploads));
    } else {
      // The contract's request with the uploaded start and end frames.
      const Json body = Json::parse(fal.submitted[0].body);
      EXPECT_EQ(body.value("image_url", ""), "https://v3.fal.media/files/in-1.png");
      EXPECT_EQ(body.value("end_image_url", ""), "https://v3.fal.media/files/in-2.png");
    }
    EXPECT_EQ(clip.name(), "fal-" + c.endpoint.substr(c.endpoint.rfind('/') + 1));
  }
  EXPECT_EQ(run.spends, static_cast<int>(std::size(cases)));
  // Stored images went out through their PNG copies, each written once.
  EXPECT_FALSE(test::files_ending_with(cache() / "video" / "provider-inputs", ".png").empty());
  EXPECT_EQ(test::files_ending_with(cache() / "video" / "provider-inputs", ""),
            test::files_ending_with(cache() / "video" / "provider-inputs", ".png"));
  EXPECT_TRUE(test::files_ending_with(run.stores.work_dir, "").empty());
}

TEST_F(FalVideoTest, Seedance25TakesThirtyImagesWithItsStartImageAndNoMore) {
  const core::Mapping params = test::params_of(R"({"model": "seedance-2.5", "prompt": "a boat"})");
  core::Mapping inputs = with({{"image", image(1)}, {"references", images(29)}});
  (void)generate("image", params, inputs);
  EXPECT_EQ(fal.uploads.load(), 30);
  ASSERT_EQ(fal.submitted.size(), 1u);
  EXPECT_EQ(Json::parse(fal.submitted[0].body)["image_urls"].size(), 30u);

  inputs.set("references", images(30));
  const auto before = fal.fake.recorder.count();
  EXPECT_EQ(test::outcome_of([&] { generate("image", params, inputs); }),
            (test::Outcome{"ValueError", "Seedance accepts at most 30 total reference images"}));
  EXPECT_EQ(fal.fake.recorder.count(), before);
}

TEST_F(FalVideoTest, RefusalsComeBeforeAnyUploadOrRequest) {
  const Value picture = image(40);
  const struct {
    const char* name;
    const char* mode;
    const char* params;
    core::Mapping inputs;
    bool key;
    test::Outcome outcome;
  } cases[] = {
      {"no prompt", "text", R"({"prompt": "   "})", {}, true, {"ValueError", "Video generation requires a prompt"}},
      {"references on kling",
       "image",
       R"({"model": "kling-o3-pro", "prompt": "x"})",
       with({{"image", picture}, {"references", images(1)}}),
       true,
       {"ValueError", "Connected References are currently supported by Seedance models"}},
      {"sora",
       "text",
       R"({"model": "sora-2-pro", "prompt": "x"})",
       {},
       true,
       {"ValueError",
        "Sora API end of life: September 24, 2026. New Sora generation is unavailable; existing workflows and outputs "
        "are preserved."}},
      {"veo text",
       "text",
       R"({"model": "veo-3.1", "prompt": "x"})",
       {},
       true,
       {"ValueError", "Veo 3.1 supports only one start image in this release"}},
      {"unknown",
       "text",
       R"({"model": "pika-9", "prompt": "x"})",
       {},
       true,
       {"ValueError", "Unsupported FAL video model: pika-9"}},
      {"references on veo in text mode",
       "text",
       R"({"model": "veo-3.1", "prompt": "x"})",
       with({{"references", images(1)}}),
       true,
       {"ValueError", "Connected References are currently supported by Seedance models"}},
      {"no start image",
       "image",
       R"({"model": "seedance-2", "prompt": "x"})",
       {},
       true,
       {"ValueError", "Image to Video requires a start image"}},
      {"seedance-2: a start image and 9 references",
       "image",
       R"({"model": "seedance-2", "prompt": "x"})",
       with({{"image", picture}, {"references", images(9)}}),
       true,
       {"ValueError", "Seedance accepts at most 9 total reference images"}},
      {"references with an end frame",
       "image",
       R"({"model": "seedance-2", "prompt": "x"})",
       with({{"image", picture}, {"end_image", picture}, {"references", images(1)}}),
       true,
       {"ValueError", "Seedance reference generation does not support an end frame"}},
      {"no key",
       "image",
       R"({"model": "seedance-2", "prompt": "x"})",
       with({{"image", picture}}),
       false,
       {"ValueError", "FAL API key is missing. Add it in Settings."}},
      {"veo at 1080p",
       "image",
       R"({"model": "veo-3.1", "prompt": "x", "resolution": "1080p"})",
       with({{"image", picture}}),
       true,
       {"ValueError", "Veo 3.1 is fixed at four seconds and 720p in this release"}},
      {"veo for 5 s",
       "image",
       R"({"model": "veo-3.1", "prompt": "x", "duration": 5})",
       with({{"image", picture}}),
       true,
       {"ValueError", "Veo 3.1 is fixed at four seconds and 720p in this release"}},
      {"kling for 2.9 s",
       "text",
       R"({"model": "kling-o3-standard", "prompt": "x", "duration": 2.9})",
       {},
       true,
       {"ValueError", "Kling duration must be from 3 to 15 seconds"}},
      {"seedance for 16 s",
       "text",
       R"({"model": "seedance-2", "prompt": "x", "duration": 16})",
       {},
       true,
       {"ValueError", "Seedance duration must be from 4 to 15 seconds"}},
      {"seedance-2.5 for 31 s",
       "text",
       R"({"model": "seedance-2.5", "prompt": "x", "duration": 31})",
       {},
       true,
       {"ValueError", "Seedance duration must be from 4 to 30 seconds"}},
      {"minimax without a start image",
       "image",
       R"({"model": "minimax-h3", "prompt": "x"})",
       {},
       true,
       {"ValueError", "Image to Video requires a start image"}},
      {"not an asset",
       "image",
       R"({"model": "seedance-2", "prompt": "x"})",
       with({{"image", Value(std::int64_t{3})}}),
       true,
       {"TypeError", "FAL assets must be images, videos, audio files, or hosted URLs"}},
      {"a file the profile does not hold",
       "image",
       R"({"model": "seedance-2", "prompt": "x"})",
       with({{"image", Value((dir.path() / "private.png").string())}}),
       true,
       {"ValueError", "The provider input source is not approved on this computer."}},
  };
  test::spit(dir.path() / "private.png", "not sent");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key) {
      environment.set("FAL_KEY", std::string(test::CanaryKey::VALUE));
    } else {
      ::unsetenv("FAL_KEY");
    }
    EXPECT_EQ(test::outcome_of([&] { generate(c.mode, test::params_of(c.params), c.inputs); }), c.outcome);
    EXPECT_EQ(fal.fake.recorder.count(), 0u);
    EXPECT_EQ(run.spends, 0);
  }
}

TEST_F(FalVideoTest, VeosEndFrameIsRefusedAfterItsStartImageUploadAndNothingIsSubmitted) {
  const auto outcome = test::outcome_of([&] {
    generate("image", test::params_of(R"({"model": "veo-3.1", "prompt": "x"})"),
             with({{"image", image(1)}, {"end_image", image(2)}}));
  });
  EXPECT_EQ(outcome, (test::Outcome{"ValueError", "veo-3.1 does not accept an end frame in this release"}));
  EXPECT_EQ(fal.uploads.load(), 1);
  EXPECT_TRUE(fal.submitted.empty());
  EXPECT_EQ(run.spends, 0);
  EXPECT_EQ(run.count_of("submitted"), 0);
}

TEST_F(FalVideoTest, TheClipPlaysTheStoredResultWithFalsAnswerInItsMetadata) {
  const core::Mapping inputs = with({{"prompt", Value("  a river ")}});
  const media::Clip clip =
      generate("text", test::params_of(R"({"model": "seedance-2.5", "prompt": "ignored"})"), inputs);
  EXPECT_EQ(Json::parse(fal.submitted.at(0).body)["prompt"], "a river");
  const std::string digest = core::sha256_hex(video_bytes);
  const auto sources = media::iter_sources(clip);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].path(), fs::canonical(cache() / "video" / "providers") / digest.substr(0, 2) /
                                   digest.substr(2, 2) / (digest + ".mp4"));
  EXPECT_EQ(sources[0].content_sha256(), digest);
  const Json metadata = core::json_ready(Value(clip.meta()));
  EXPECT_EQ(metadata["provider"]["name"], "FAL");
  EXPECT_EQ(metadata["provider"]["endpoint"], "bytedance/seedance-2.5/text-to-video");
  EXPECT_TRUE(core::json_equal(metadata["provider"]["response"], Json::parse(fal.result)));
  // Progress in order, one submission, one spend.
  const std::vector<double> fractions = run.progress_fractions();
  ASSERT_GE(fractions.size(), 3u);
  EXPECT_EQ(fractions.front(), 0.08);
  EXPECT_EQ(fractions[fractions.size() - 2], 0.86);
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_EQ(run.count_of("submitted"), 1);
  EXPECT_EQ(run.spends, 1);

  // An answer without a usable address fails after the spend.
  for (const auto& [result, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"video":{}})", "FAL result does not contain video.url"},
           {R"({"images":[]})", "FAL result does not contain video.url"},
           {R"({"video":{"url":5}})", "FAL returned an invalid video URL"},
           {R"({"video":{"url":"ftp://v3.fal.media/a.mp4"}})", "FAL returned an invalid video URL"}}) {
    SCOPED_TRACE(result);
    fal.result = result;
    EXPECT_EQ(
        test::outcome_of([&] { generate("text", test::params_of(R"({"model": "seedance-2.5", "prompt": "x"})"), {}); }),
        (test::Outcome{"RuntimeError", message}));
  }
}

TEST_F(FalVideoTest, TheTransformsUploadTheRenderedClipAndSendTheirSettings) {
  test::write_mp4(dir.path() / "source.mp4");
  executor::NodeContext node = context();
  const media::MediaSource source = media::probe_source(dir.path() / "source.mp4", node.tool("ffprobe"));
  const Value clip = Value(core::List{media::source_clip(source, "source").to_value()});

  const media::Clip upscaled =
      run_handler(fal_upscale_handler(services), test::params_of(R"({"scale": 3, "output_megapixels": 1})"),
                  with({{"video", clip}}));
  EXPECT_EQ(fal.submitted.at(0).endpoint, "fal-ai/video-upscaler");
  EXPECT_EQ(fal.submitted.at(0).body, R"({"video_url":"https://v3.fal.media/files/in-1.png","scale":3.0})");
  EXPECT_EQ(upscaled.name(), "fal-video-upscaler");

  const media::Clip interpolated =
      run_handler(fal_frame_interpolation_handler(services),
                  test::params_of(R"({"use_calculated_fps": false, "fps": 24})"), with({{"video", clip}}));
  EXPECT_EQ(fal.submitted.at(1).endpoint, "fal-ai/film/video");
  EXPECT_EQ(fal.submitted.at(1).body,
            R"({"video_url":"https://v3.fal.media/files/in-2.png","num_frames":1,"use_scene_detection":true,)"
            R"("use_calculated_fps":false,"video_quality":"high","video_write_mode":"balanced","fps":24})");
  EXPECT_EQ(interpolated.name(), "fal-video");
  // The clip was rendered once into the provider inputs and reused.
  EXPECT_EQ(test::files_ending_with(cache() / "video" / "provider-inputs", ".mp4").size(), 1u);

  for (const auto& [handler, message] : std::vector<std::pair<graph::NodeHandler, std::string>>{
           {fal_upscale_handler(services), "FAL Video Upscale requires a video"},
           {fal_frame_interpolation_handler(services), "FAL Frame Interpolation requires a video"}}) {
    EXPECT_EQ(test::outcome_of([&] {
                run_handler(handler, {}, with({{"video", image(3)}}));
              }),
              (test::Outcome{"TypeError", message}));
  }
}

TEST_F(FalVideoTest, ARequestFalNeverFinishesEndsAtTheCeilingWithItsSpendKept) {
  fal.held = true;
  services.wait.ceiling = std::chrono::seconds(90);  // 0.3 s of real time
  const test::Outcome outcome =
      test::outcome_of([&] { generate("text", test::params_of(R"({"model": "seedance-2.5", "prompt": "x"})"), {}); });
  EXPECT_EQ(outcome.kind, "TimeoutError") << outcome;
  EXPECT_EQ(fal.submitted.size(), 1u);
  EXPECT_EQ(run.spends, 1);
  EXPECT_EQ(fal.media_gets.load(), 0);
}

// ---- the download ---------------------------------------------------------------

TEST_F(FalVideoTest, DataUrlsAndSuffixes) {
  const fs::path plain = download("data:video/mp4,plain bytes");
  EXPECT_EQ(test::slurp(plain), "plain bytes");
  EXPECT_EQ(plain.filename(), core::sha256_hex("plain bytes") + ".mp4");
  const fs::path decoded = download("data:video/mp4;base64,YmFzZTY0IGJ5dGVz");
  EXPECT_EQ(test::slurp(decoded), "base64 bytes");
  for (const auto& [path, suffix] : std::vector<std::pair<std::string, std::string>>{{"/media/a.MOV", ".mov"},
                                                                                     {"/media/a.mkv", ".mp4"},
                                                                                     {"/media/a.webm?x=.mov", ".webm"},
                                                                                     {"/media/a", ".mp4"},
                                                                                     {"/media/.m4v", ".mp4"},
                                                                                     {"/media/b.M4V", ".m4v"}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fal_video_suffix("https://v3.fal.media" + path), suffix);
  }
  EXPECT_EQ(download("https://v3.fal.media/media/clip.MOV").extension(), ".mov");

  // The cap's Base64 length is the longest inline answer read.
  const std::string head = "data:video/mp4;base64,";
  std::string over(head.size() + FAL_VIDEO_MAX_DATA_URL_CHARS + 1, 'A');
  over.replace(0, head.size(), head);
  EXPECT_EQ(download_outcome(over), (test::Outcome{"ValueError", std::string(FAL_VIDEO_TOO_LARGE_MESSAGE)}));
  EXPECT_EQ(download_outcome("data:video/mp4;base64"),
            (test::Outcome{"ValueError", std::string(FAL_VIDEO_DATA_MESSAGE)}));
  EXPECT_EQ(download_outcome("data:video/mp4;base64,"),
            (test::Outcome{"ValueError", std::string(FAL_VIDEO_EMPTY_MESSAGE)}));
  EXPECT_EQ(fal.media_gets.load(), 1);
}

TEST_F(FalVideoTest, DownloadsAreRefusedOutsideTheReviewedOriginAndPastTheCap) {
  const auto redirects = [](int count, std::string last) {
    return [count, last](const httplib::Request& request, httplib::Response& response) {
      const int hop = request.has_param("hop") ? std::stoi(request.get_param_value("hop")) : 0;
      response.status = 302;
      response.set_header("Location", hop + 1 < count ? "/media/v.mp4?hop=" + std::to_string(hop + 1) : last);
    };
  };
  const std::string origin(FAL_VIDEO_ORIGIN_MESSAGE);
  const struct {
    const char* name;
    std::string url;
    std::function<void(const httplib::Request&, httplib::Response&)> on_media;
    std::string message;
    int gets;
  } cases[] = {
      {"plain http", "http://v3.fal.media/media/v.mp4", nullptr, origin, 0},
      {"another host", "https://fal.media/media/v.mp4", nullptr, origin, 0},
      {"another port", "https://v3.fal.media:8443/media/v.mp4", nullptr, origin, 0},
      {"credentials", "https://u:p@v3.fal.media/media/v.mp4", nullptr, origin, 0},
      {"a redirect to another host", "https://v3.fal.media/media/v.mp4", redirects(1, "https://fal.media/media/v.mp4"),
       origin, 1},
      {"a redirect to plain http", "https://v3.fal.media/media/v.mp4", redirects(1, "http://v3.fal.media/media/v.mp4"),
       origin, 1},
      {"a fourth redirect", "https://v3.fal.media/media/v.mp4", redirects(4, "/media/v.mp4?hop=9"),
       std::string(FAL_VIDEO_REDIRECT_MESSAGE), 4},
      {"404", "https://v3.fal.media/media/v.mp4", [](const httplib::Request&, httplib::Response& r) { r.status = 404; },
       "FAL video download failed (HTTP 404).", 1},
      {"a declared length past the cap", "https://v3.fal.media/media/v.mp4",
       [](const httplib::Request&, httplib::Response& r) {
         r.set_content_provider(FAL_VIDEO_MAX_BYTES + 1, "video/mp4",
                                [](std::size_t, std::size_t, httplib::DataSink& sink) { return sink.write("x", 1); });
       },
       std::string(FAL_VIDEO_TOO_LARGE_MESSAGE), 1},
      {"an empty body", "https://v3.fal.media/media/v.mp4",
       [](const httplib::Request&, httplib::Response& r) { r.set_content("", "video/mp4"); },
       std::string(FAL_VIDEO_EMPTY_MESSAGE), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fal.on_media = c.on_media;
    fal.media_gets = 0;
    const auto before = fal.fake.recorder.count();
    EXPECT_EQ(download_outcome(c.url).message, c.message);
    EXPECT_EQ(fal.media_gets.load(), c.gets);
    EXPECT_EQ(fal.fake.recorder.count() - before, static_cast<std::size_t>(c.gets));
    for (const auto& request : fal.fake.recorder.requests()) EXPECT_NE(request.host, "fal.media");
    EXPECT_TRUE(test::files_ending_with(cache() / "video" / "providers", ".mp4").empty());
    EXPECT_TRUE(test::files_ending_with(cache() / "video" / "providers", ".part").empty());
  }
  // Three redirects are followed.
  fal.on_media = [this, redirects](const httplib::Request& request, httplib::Response& response) {
    if (request.has_param("hop") && request.get_param_value("hop") == "3") {
      response.set_content(video_bytes, "video/mp4");
      return;
    }
    redirects(3, "/media/v.mp4?hop=3")(request, response);
  };
  fal.media_gets = 0;
  EXPECT_EQ(test::slurp(download("https://v3.fal.media/media/v.mp4")), video_bytes);
  EXPECT_EQ(fal.media_gets.load(), 4);
}

TEST_F(FalVideoTest, ALostPaidResultIsFetchedAgainThenNamedByHostAndPath) {
  fal.on_media = [](const httplib::Request&, httplib::Response& response) { response.status = 503; };
  EXPECT_EQ(download_outcome("https://v3.fal.media/media/v.mp4?sig=secret").message,
            "FAL video download failed (HTTP 503). The generated video at v3.fal.media/media/v.mp4 could not be "
            "fetched; nothing was resubmitted.");
  EXPECT_GT(fal.media_gets.load(), 2);

  fal.media_gets = 0;
  fal.on_media = [this](const httplib::Request&, httplib::Response& response) {
    if (fal.media_gets < 3) {
      response.status = 502;
      return;
    }
    response.set_content(video_bytes, "video/mp4");
  };
  EXPECT_EQ(test::slurp(download("https://v3.fal.media/media/v.mp4")), video_bytes);
  EXPECT_EQ(fal.media_gets.load(), 3);
  EXPECT_TRUE(test::files_ending_with(cache() / "video" / "providers", ".part").empty());
  EXPECT_TRUE(test::files_ending_with(run.stores.work_dir, "").empty());
}

}  // namespace fal_video_test
}  // namespace tessary::video
