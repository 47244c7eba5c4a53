// The Recraft and Image Expand handlers against HTTPS fakes of Recraft, the
// fal queue and the result media host: the bodies exactly as sent, nothing
// sent (and nothing reported as submitted) on bad input or a missing key,
// failures worded from the provider's answer, results stored and announced
// as they come, and the expanded image whose source rectangle keeps its
// stored samples bit for bit.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "executor/node_context.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "nodes/cloud_image_tools.hpp"
#include "nodes/direct_image_nodes.hpp"
#include "support/graph_run_support.hpp"
#include "support/node_handler_support.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace paid_nodes_test {

using core::Json;
using core::Value;
using test::CanaryKey;
using test::Outcome;

using test::member_names;
using test::png_of;

// One server stands in for Recraft, the fal queue and the media hosts, so the routes are told
// apart by path alone. They write the members below from the server's threads; tests touch these
// between handler calls, once the requests have been answered.
class PaidNodes : public ::testing::Test, protected test::PaidNodeRun, protected test::FakeProviders {
 protected:
  PaidNodes() : FakeProviders("paid-nodes") {
    // Both providers get the same canary value, so one search of the temp store covers both keys.
    environment.set("RECRAFT_API_KEY", std::string(CanaryKey::VALUE));
    environment.set("FAL_KEY", std::string(CanaryKey::VALUE));
    auto& server = fake.server();
    server.Post("/v1/images/generations", [this](const httplib::Request& request, httplib::Response& response) {
      recraft_body = Json::parse(request.body);
      response.status = recraft_status;
      response.set_content(recraft_answer, "application/json");
    });
    // The form is added to and not cleared, so it describes one request as long as a test sends
    // just one. A second call in the same test would have to clear it first.
    server.Post("/v1/images/imageToImage", [this](const httplib::Request& request, httplib::Response& response) {
      for (const auto& [name, part] : request.files) {
        // A file part is recorded as filename and content type joined by a bar, and its bytes are
        // left out. A plain field is recorded by its text, which keeps numbers exactly as they
        // were written.
        form.emplace_back(name, part.filename.empty() ? part.content : part.filename + "|" + part.content_type);
      }
      response.status = recraft_status;
      response.set_content(recraft_answer, "application/json");
    });
    server.Get("/result/(\\d+)\\.png", [](const httplib::Request& request, httplib::Response& response) {
      if (request.matches[1] == "404") {
        response.status = 404;
        return;
      }
      response.set_content(png_of(cv::Mat(8, 12, CV_8UC3, cv::Scalar(10, 20, 30))), "image/png");
    });
    // The fal queue of the outpainting models, answering at once.
    for (const char* endpoint : {"/fal-ai/bria/expand", "/fal-ai/flux-2-pro/outpaint"}) {
      // Both models write to the same member, so fal_arguments holds the latest submission. The id
      // answered here must match the one in the two routes below, or the polling would find
      // nothing.
      server.Post(endpoint, [this](const httplib::Request& request, httplib::Response& response) {
        fal_arguments = Json::parse(request.body);
        response.set_content(R"({"request_id":"req-9"})", "application/json");
      });
    }
    // The pattern allows one path segment before requests, so polling goes to
    // /fal-ai/bria/requests and not to /fal-ai/bria/expand/requests. The first poll is already
    // answered as completed, so nothing has to wait.
    server.Get("/fal-ai/([^/]+)/requests/req-9/status", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"status":"COMPLETED","logs":[]})", "application/json");
    });
    // httplib matches the whole path, so this route does not catch the status address, which is
    // longer.
    server.Get("/fal-ai/([^/]+)/requests/req-9", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"images":[{"url":"https://fal.media/generated.png"}]})", "application/json");
    });
    // The picture is encoded when it is fetched, so a test must set generated before it calls the
    // handler.
    server.Get("/generated.png", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(png_of(generated), "image/png");
    });
  }

  int recraft_status = 200;
  // Two results come back whatever number was asked for, so the tests can tell the count requested
  // from the count received.
  std::string recraft_answer =
      R"({"data":[{"url":"https://media.provider.test/result/1.png"},{"url":"https://media.provider.test/result/2.png"}]})";
  std::vector<std::pair<std::string, std::string>> form;
  Json fal_arguments;
  Json recraft_body;
  cv::Mat generated;
};

// The prompt is stored as given, blanks included, so the trimming seen in the sent bodies is the
// handler's own.
core::Mapping text_inputs(const std::string& prompt) {
  core::Mapping inputs;
  inputs.set("prompt", Value(prompt));
  return inputs;
}

TEST_F(PaidNodes, RecraftTextToImageSendsTheBodyAsTheParametersSay) {
  struct Case {
    Json params;
    Json expected;
  };
  // The v4.1 model loses its negative prompt and style, and a count of 8 is cut to 6. RECRAFTV3
  // keeps the trimmed negative prompt, gets the style any when none is set, and has a count of 0
  // raised to 1. Seed 0 is a real seed and is sent, while -1 leaves random_seed out.
  const std::vector<Case> cases = {
      {Json::object(),
       Json::parse(R"({"prompt":"a fox","model":"recraftv4_1","n":1,"size":"1:1","response_format":"url"})")},
      {Json{{"model", "recraftv4_1"}, {"negative_prompt", " blur "}, {"style", "realistic_image"}, {"num_images", 8}},
       Json::parse(R"({"prompt":"a fox","model":"recraftv4_1","n":6,"size":"1:1","response_format":"url"})")},
      {Json{{"model", "RECRAFTV3"}, {"negative_prompt", " blur "}, {"seed", 0}, {"num_images", 0}, {"size", "16:9"}},
       Json::parse(R"({"prompt":"a fox","model":"RECRAFTV3","n":1,"size":"16:9","response_format":"url",
                       "random_seed":0,"negative_prompt":"blur","style":"any"})")},
      {Json{{"model", "recraftv2"}, {"seed", -1}, {"style", "vector_illustration"}},
       Json::parse(R"({"prompt":"a fox","model":"recraftv2","n":1,"size":"1:1","response_format":"url",
                       "style":"vector_illustration"})")},
  };
  for (const auto& c : cases) {
    const std::size_t before = fake.recorder.count();
    auto ctx = context();
    const Value out = recraft_text_to_image_handler(http, ctx, test::params_of(c.params), text_inputs("  a fox "));
    const Json sent = recraft_body;
    EXPECT_EQ(sent, c.expected) << c.params;
    // The names are compared in the order written, so a change in the order of the body's members
    // is noticed too.
    EXPECT_EQ(member_names(sent), member_names(c.expected)) << c.params;
    EXPECT_EQ(fake.recorder.count(), before + 3);  // the request and two downloads
    // The results follow the answer and not n: two images are kept whether 1 or 6 were requested.
    ASSERT_EQ(out.as_list().size(), 2u);
    EXPECT_EQ(image_io::ImageResult::from_value(out.as_list()[1]).name, "recraft-2.png");
  }
  // The events of the four calls share one list, so the first two entries belong to the first case
  // and the last one to the fourth.
  const auto events = run.events();
  EXPECT_EQ(events[0].first, "progress");
  EXPECT_EQ(events[0].second["message"], "Recraft: generating 1 image(s)");
  EXPECT_EQ(events[1].first, "submitted");
  EXPECT_EQ(events.back().second["message"], "Recraft: complete");
  EXPECT_EQ(spends, 4);
  // The downloads go to another host than the API, so the key must not travel with them.
  for (const auto& request : fake.recorder.requests()) {
    if (request.path.starts_with("/result/")) {
      EXPECT_FALSE(request.has_header("Authorization"));
    }
  }
  EXPECT_TRUE(canary.found_in({}, {stores.temp.path()}).empty());
}

TEST_F(PaidNodes, BadInputOrAMissingKeySendsNothingAndReportsNoSubmission) {
  // Missing params are passed as {} below, so these calls run on the handlers' defaults. One
  // context serves all of them, which is enough because none gets as far as sending.
  auto ctx = context();
  EXPECT_EQ(test::outcome_of([&] { recraft_text_to_image_handler(http, ctx, {}, text_inputs("   ")); }),
            (Outcome{"ValueError", "Connect a Prompt node with text."}));
  // The key is still set and there is a prompt, so the missing image is the one thing left to
  // refuse.
  EXPECT_EQ(test::outcome_of([&] { recraft_image_to_image_handler(http, ctx, {}, text_inputs("x")); }),
            (Outcome{"ValueError", "Connect an Image input."}));
  // The key goes after the input checks, and the calls below have complete inputs, so now the key
  // alone can be the reason.
  environment.unset("RECRAFT_API_KEY");
  EXPECT_EQ(test::outcome_of([&] { recraft_text_to_image_handler(http, ctx, {}, text_inputs("a fox")); }),
            (Outcome{"ValueError", "Recraft API key is missing. Add it in Settings."}));
  core::Mapping inputs = text_inputs("a fox");
  inputs.set("image", stored(cv::Mat(4, 4, CV_8UC4, cv::Scalar(1, 2, 3, 255)), "a.png", false).to_value());
  EXPECT_EQ(test::outcome_of([&] { recraft_image_to_image_handler(http, ctx, {}, inputs); }),
            (Outcome{"ValueError", "Recraft API key is missing. Add it in Settings."}));
  // The totals cover all four calls. Even a progress event would fail the test, so the refusals
  // must come before anything is announced.
  EXPECT_EQ(fake.recorder.count(), 0u);
  EXPECT_TRUE(kinds().empty());
  EXPECT_EQ(spends, 0);
}

TEST_F(PaidNodes, RecraftFailuresAreWordedFromTheAnswerAndKeepWhatWasStored) {
  auto ctx = context();
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // The text is looked for in detail, then in message, and inside error when that is an object; an
  // empty detail is passed over, which is why the fourth case says Down. A page or a list gives
  // just the status. With status 200 the complaint is about the data: no list at all, or a list
  // without a usable image.
  const std::vector<Case> cases = {
      {429, R"({"detail":"Too many requests"})", "Recraft text-to-image failed (HTTP 429): Too many requests"},
      {400, R"({"error":{"message":"Bad size"}})", "Recraft text-to-image failed (HTTP 400): Bad size"},
      {400, R"({"error":{"detail":"Inner detail"}})", "Recraft text-to-image failed (HTTP 400): Inner detail"},
      {500, R"({"detail":"","message":"Down"})", "Recraft text-to-image failed (HTTP 500): Down"},
      {502, "<html>bad gateway</html>", "Recraft text-to-image failed (HTTP 502)"},
      {503, R"(["list"])", "Recraft text-to-image failed (HTTP 503)"},
      {200, R"({"data":"nope"})", "Recraft returned no image collection."},
      {200, "not json", "Recraft returned no image collection."},
      {200, R"({"data":[]})", "Recraft returned no usable images."},
  };
  for (const auto& c : cases) {
    recraft_status = c.status;
    recraft_answer = c.body;
    EXPECT_EQ(test::outcome_of([&] { recraft_text_to_image_handler(http, ctx, {}, text_inputs("a fox")); }),
              (Outcome{"RuntimeError", c.message}));
  }
  // A result that fails after another was stored: the first stays stored
  // and announced, then the item fails.
  recraft_status = 200;
  recraft_answer =
      R"({"data":[{"url":"https://media.provider.test/result/1.png"},{"url":"https://media.provider.test/result/404.png"}]})";
  // The cases above share this event list, so the check is on the growth by one and not on the
  // total.
  const auto before = kinds();
  const auto announced = std::count(before.begin(), before.end(), "artifact");
  // A failed download names its status and adds no text from the media host. Result 1 was handled
  // before 404 was fetched, so it is already stored when this is thrown.
  EXPECT_EQ(test::outcome_of([&] { recraft_text_to_image_handler(http, ctx, {}, text_inputs("a fox")); }),
            (Outcome{"RuntimeError", "Recraft result download failed (HTTP 404)."}));
  const auto after = kinds();
  EXPECT_EQ(std::count(after.begin(), after.end(), "artifact"), announced + 1);
}

TEST_F(PaidNodes, RecraftImageToImageSendsAFormWithNumbersAsWritten) {
  // The source has 16 bits a channel, which PNG can hold; the upload is expected as PNG below.
  cv::Mat deep(6, 5, CV_16UC4, cv::Scalar(1000, 2000, 3000, 65535));
  core::Mapping inputs = text_inputs("make it dusk");
  inputs.set("image", stored(deep, "deep.png", false).to_value());
  auto ctx = context();
  const Value out = recraft_image_to_image_handler(
      http, ctx,
      test::params_of(Json{{"model", "recraftv2"}, {"strength", 1}, {"num_images", 2}, {"seed", 7}, {"style", "any"}}),
      inputs);
  EXPECT_EQ(image_io::ImageResult::from_value(out.as_list()[0]).name, "recraft-edit-1.png");
  // The parts as the server read them, by name.
  std::sort(form.begin(), form.end());
  // The list is in name order to match the sorted form. The requested recraftv2 is sent as
  // recraftv3, and the whole number 1 for strength is written 1.0, while n and the seed stay
  // without a decimal point.
  EXPECT_EQ(form, (std::vector<std::pair<std::string, std::string>>{{"image", "kiv-input.png|image/png"},
                                                                    {"model", "recraftv3"},
                                                                    {"n", "2"},
                                                                    {"prompt", "make it dusk"},
                                                                    {"random_seed", "7"},
                                                                    {"response_format", "url"},
                                                                    {"strength", "1.0"},
                                                                    {"style", "any"}}));
  EXPECT_EQ(run.events()[0].second["message"], "Recraft: editing 2 image(s)");
}

TEST(ImageExpandGeometry, CanvasesAnchorsAndLimits) {
  struct Case {
    std::int64_t width, height;
    std::string ratio, anchor;
    // Its six numbers are the canvas width and height, then the pixels added at the left, right,
    // top and bottom.
    ImageExpandGeometry geometry;
  };
  // The side that grows is rounded up: 4000 * 16 / 9 is 7111.1 and gives 7112. The anchor says
  // where the source sits, so right puts all 778 new columns at the left. An odd remainder goes to
  // the far side: 1778 - 1001 = 777 splits into 388 and 389. An unknown anchor means center, and
  // blanks in the ratio are ignored.
  const std::vector<Case> cases = {
      {1000, 1000, "16:9", "center", {1778, 1000, 389, 389, 0, 0}},
      {1000, 1000, "16:9", "right", {1778, 1000, 778, 0, 0, 0}},
      {1001, 1000, "16:9", "center", {1778, 1000, 388, 389, 0, 0}},
      {1000, 1000, "16:9", "somewhere", {1778, 1000, 389, 389, 0, 0}},
      {3000, 4000, "16:9", "center", {7112, 4000, 2056, 2056, 0, 0}},
      {1000, 1000, "9:16", "bottom_right", {1000, 1778, 0, 0, 778, 0}},
      {1000, 1000, "9:16", "top", {1000, 1778, 0, 0, 0, 778}},
      {1000, 1000, " 2 : 1 ", "top_left", {2000, 1000, 0, 1000, 0, 0}},
      {1920, 1080, "16:9", "center", {1920, 1080, 0, 0, 0, 0}},
      {1, 1, "10000:1", "left", {10000, 1, 0, 9999, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_expand_geometry(c.width, c.height, c.ratio, c.anchor), c.geometry) << c.ratio << " " << c.anchor;
  }
  // The three messages separate a ratio that cannot be read, a number that is zero or negative,
  // and a canvas that is too big.
  const std::string invalid = "Image Expand requires a valid target aspect ratio.";
  const std::string positive = "Image Expand dimensions must be positive.";
  const std::string large = "Image Expand canvas would be too large.";
  struct Refusal {
    std::int64_t width, height;
    std::string ratio, message;
  };
  // A ratio needs two whole numbers of at most 10000 around a colon; 0:9 and -16:9 can be read and
  // so fail as not positive. A 30000 x 1 source at 1:10000 would need 300,000,000 rows. The last
  // two are so large that plain 64-bit products would overflow: 2^40 squared, and 2^62 times
  // 10000. They must still be refused as too large and not wrap round to a small canvas.
  const std::vector<Refusal> refusals = {
      {10, 10, "16-9", invalid},
      {10, 10, "16:x", invalid},
      {10, 10, "1.5:1", invalid},
      {10, 10, "", invalid},
      {10, 10, "10001:1", invalid},
      {10, 10, "1:99999999999999999999", invalid},
      {10, 10, "0:9", positive},
      {10, 10, "-16:9", positive},
      {0, 10, "16:9", positive},
      {10, -1, "16:9", positive},
      {30000, 1, "1:10000", large},
      {15812, 15812, "10000:1", large},
      {std::int64_t{1} << 40, 1, "1:1", large},
      {1, std::int64_t{1} << 62, "10000:1", large},
  };
  // The anchor is fixed because no refusal here depends on it.
  for (const auto& r : refusals) {
    EXPECT_EQ(test::outcome_of([&] { image_expand_geometry(r.width, r.height, r.ratio, "center"); }),
              (Outcome{"ValueError", r.message}))
        << r.width << "x" << r.height << " " << r.ratio;
  }
  // 250,000,000 pixels exactly is accepted.
  EXPECT_EQ(image_expand_geometry(25000, 10000, "5:2", "center").canvas_width, 25000);
}

TEST_F(PaidNodes, ImageExpandKeepsTheSourceRectangleBitForBit) {
  // A 16-bit source with a varying alpha, expanded to 16:9; the provider
  // answers one pixel narrower than the canvas.
  cv::Mat source(48, 64, CV_16UC4);
  // The upper bound of randu is not included, so 65536 lets every 16-bit value occur, in alpha as
  // well as in the colours.
  cv::randu(source, cv::Scalar::all(0), cv::Scalar::all(65536));
  const image_io::ImageResult image = stored(source, "portrait", true);
  // The canvas is 86 wide, since 48 * 16 / 9 is 85.3 and is rounded up. An answer of 85 columns
  // therefore has to be fitted to the canvas before the source is laid over it.
  generated = cv::Mat(48, 85, CV_8UC3, cv::Scalar(40, 80, 120));
  core::Mapping inputs;
  inputs.set("image", image.to_value());
  auto ctx = context();
  // No ratio or anchor is given, so the defaults apply: 16:9 and centred.
  const Value out = image_expand_handler(
      http, ctx, test::params_of(Json{{"model", "bria_expand"}, {"prompt", " sea "}, {"seed", 3}}), inputs);
  const image_io::ImageResult result = image_io::ImageResult::from_value(out);
  EXPECT_EQ(result.width, 86);
  EXPECT_EQ(result.height, 48);
  // The stored name has no extension, and the result gains both the prefix and .png.
  EXPECT_EQ(result.name, "image-expand-portrait.png");
  EXPECT_TRUE(result.lossless);
  EXPECT_TRUE(result.has_alpha);
  EXPECT_EQ(result.provider_format, "png");
  const image_io::PixelArray pixels = stores.image_store.load(result);
  const cv::Mat expanded = image_io::mat_view(pixels);
  // The provider's picture has 8 bits and no alpha, but the result takes the depth and channels of
  // the source; otherwise the source's samples could not survive.
  ASSERT_EQ(expanded.type(), CV_16UC4);
  // 86 - 64 leaves 22 new columns, 11 on each side, so the source covers columns 11 to 74.
  const cv::Mat rectangle = expanded(cv::Rect(11, 0, 64, 48));
  // The infinity norm is the largest single difference in any channel, so 0.0 means that not one
  // sample changed. Resampling the source or blending it at the edges would show up here.
  EXPECT_EQ(cv::norm(rectangle, source, cv::NORM_INF), 0.0);
  // These are the outermost new columns and the two touching the source. They must be opaque
  // although the source's alpha varies. Multiplying by 257 takes 8 bits to 16, as 255 * 257 =
  // 65535, so 40 becomes 10280; the tolerance of 514 is two 8-bit steps for the resize.
  for (const int x : {0, 10, 75, 85}) {
    EXPECT_EQ(expanded.at<cv::Vec4w>(20, x)[3], 65535) << x;
    EXPECT_NEAR(expanded.at<cv::Vec4w>(20, x)[0], 40 * 257, 2 * 257) << x;
  }
  // The list is complete and in order, so an extra argument fails the test as much as a missing
  // one.
  EXPECT_EQ(member_names(fal_arguments), (std::vector<std::string>{"image_url", "canvas_size", "original_image_size",
                                                                   "original_image_location", "prompt", "seed"}));
  EXPECT_EQ(fal_arguments["canvas_size"], Json::array({86, 48}));
  // The location is the source's top left corner on the canvas, the same 11 that the rectangle
  // above uses.
  EXPECT_EQ(fal_arguments["original_image_location"], Json::array({11, 0}));
  EXPECT_EQ(fal_arguments["prompt"], "sea");
  // The source travels inside the request body as a data URI, so no separate upload comes before
  // the submission.
  EXPECT_TRUE(fal_arguments["image_url"].get<std::string>().starts_with("data:image/png;base64,"));
  const auto events = run.events();
  EXPECT_EQ(events.front().second["message"], "Bria Expand: expanding canvas");
  EXPECT_EQ(events.back().second["message"], "Bria Expand: complete");
  EXPECT_EQ(events.back().second["fraction"], 1.0);
  // One submission is one spend; the polls and the download add none.
  EXPECT_EQ(spends, 1);

  // FLUX.2 Pro's arguments, in order, on an 8-bit opaque source.
  generated = cv::Mat(100, 178, CV_8UC3, cv::Scalar(1, 2, 3));
  core::Mapping opaque;
  // The stored name is empty, which makes the result fall back to image as its base name.
  opaque.set("image", stored(cv::Mat(100, 100, CV_8UC4, cv::Scalar(9, 9, 9, 255)), "", false).to_value());
  const Value flux = image_expand_handler(
      http, ctx, test::params_of(Json{{"model", "flux_2_pro"}, {"anchor", "left"}, {"flux_mode", "fast"}}), opaque);
  EXPECT_EQ(image_io::ImageResult::from_value(flux).name, "image-expand-image.png");
  // The long image text is copied from what was sent, so the comparison is about the other
  // arguments. A 100 x 100 source at 16:9 needs 178 columns, and the left anchor puts all 78 new
  // ones at the right.
  EXPECT_EQ(fal_arguments, Json::parse(R"({"image_url":")" + fal_arguments["image_url"].get<std::string>() +
                                       R"(","expand_top":0,"expand_bottom":0,"expand_left":0,"expand_right":78,
       "auto_crop":false,"mode":"fast","enable_safety_checker":true,"output_format":"png"})"));
  EXPECT_EQ(member_names(fal_arguments).back(), "output_format");
}

TEST_F(PaidNodes, ImageExpandChecksEverySizeBeforeTheKey) {
  environment.unset("FAL_KEY");
  auto ctx = context();
  // Width comes first here while Mat takes rows first, hence the swap. The outcome is returned, so
  // each call below reads as a size, its parameters and the expected refusal.
  const auto expand = [&](int width, int height, Json params) {
    core::Mapping inputs;
    inputs.set("image", stored(cv::Mat(height, width, CV_8UC4, cv::Scalar(5, 5, 5, 255)), "s.png", false).to_value());
    return test::outcome_of([&] { image_expand_handler(http, ctx, test::params_of(params), inputs); });
  };
  // 32 x 18 is exactly 16:9, so there would be nothing to add and nothing worth paying for.
  EXPECT_EQ(expand(32, 18, Json::object()),
            (Outcome{"ValueError", "The selected aspect ratio already matches the source image."}));
  // The canvas would be 7112 x 4000, about 28 million pixels. The general limit allows that, so it
  // is the model's own limit that refuses it.
  EXPECT_EQ(expand(3000, 4000, Json::object()),
            (Outcome{"ValueError", "Bria Expand requires a final canvas below 5000 x 5000 pixels."}));
  EXPECT_EQ(expand(10, 10, Json{{"aspect_ratio", "abc"}}),
            (Outcome{"ValueError", "Image Expand requires a valid target aspect ratio."}));
  // 20000 columns at 1:10000 would need 200,000,000 rows. The other model is named here, so the
  // general limit is seen to hold for it as well.
  EXPECT_EQ(expand(20000, 1, Json{{"aspect_ratio", "1:10000"}, {"model", "flux_2_pro"}}),
            (Outcome{"ValueError", "Image Expand canvas would be too large."}));
  // A 10 x 10 source gives an 18 x 10 canvas, which passes the size checks. The unknown model is
  // not what gets reported, so the key is looked up before the model is judged.
  EXPECT_EQ(expand(10, 10, Json{{"model", "other"}}),
            (Outcome{"ValueError", "FAL API key is missing. Add it in Settings."}));
  // With a key in place the same call gets one step further and is refused for its model.
  environment.set("FAL_KEY", "fal-key-1");
  EXPECT_EQ(expand(10, 10, Json{{"model", "other"}}), (Outcome{"ValueError", "Unsupported Image Expand model."}));
  core::Mapping none;
  EXPECT_EQ(test::outcome_of([&] { image_expand_handler(http, ctx, {}, none); }),
            (Outcome{"ValueError", "Connect an Image input."}));
  // This covers the calls made with a key too: an unknown model or a missing image must stop the
  // handler before it announces or submits anything.
  EXPECT_EQ(fake.recorder.count(), 0u);
  EXPECT_TRUE(kinds().empty());
  EXPECT_EQ(spends, 0);
}

}  // namespace paid_nodes_test
}  // namespace tessary::nodes
