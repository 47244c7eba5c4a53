// The Gemini image handlers against an HTTPS fake of Gemini's generateContent
// and interactions endpoints: the model coercions, the bodies as sent, the
// key only in its own header, no submission for text to image and one for
// an edit, and images already paid for kept when a later request fails.

#include "nodes/gemini_image_nodes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/byte_encoding.hpp"
#include "image_io/image_result.hpp"
#include "image_io/opencv_codecs.hpp"
#include "support/node_handler_support.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace gemini_nodes_test {

using core::Json;
using core::Value;
using test::CanaryKey;
using test::Outcome;
using test::png_of;

// Checks how the Gemini handlers turn node settings into requests and replies into stored images.
// The first test covers the pure function that fits size and aspect ratio to a model and route.
// The others run the two handlers through a fixture whose fake server gives a set answer, or
// starts to fail from a chosen request onward. Text to image and edit use different endpoints and
// reply shapes but share the fixture's counters, which keep growing during a test, so later checks
// compare against a count taken just before.
TEST(GeminiShape, CoercionsPerModelAndRoute) {
  struct Case {
    std::string model, size, ratio;
    GeminiRoute route;
    GeminiShape expected;
  };
  // Size and ratio are fitted separately. gemini-3-pro-image raises 0.5K to 1K and has no 8:1,
  // which becomes 1:1 for text to image but auto for an edit. gemini-3.1-flash-image keeps both
  // 0.5K and 8:1. Lower-case sizes come back in upper case, so 2k gives 2K where the model allows
  // it.
  const std::vector<Case> cases = {
      {"gemini-2.5-flash-image", "4K", "16:9", GeminiRoute::TEXT_TO_IMAGE, {"1K", "16:9"}},
      {"gemini-3.1-flash-lite-image", "2k", "1:1", GeminiRoute::IMAGE_EDIT, {"1K", "1:1"}},
      {"gemini-3-pro-image", "0.5K", "8:1", GeminiRoute::TEXT_TO_IMAGE, {"1K", "1:1"}},
      {"gemini-3-pro-image", "2k", "8:1", GeminiRoute::IMAGE_EDIT, {"2K", "auto"}},
      {"gemini-3-pro-image", "4K", "1:4", GeminiRoute::IMAGE_EDIT, {"4K", "auto"}},
      {"gemini-3.1-flash-image", "0.5k", "8:1", GeminiRoute::TEXT_TO_IMAGE, {"0.5K", "8:1"}},
      {"gemini-3.1-flash-image", "1K", "1:8", GeminiRoute::IMAGE_EDIT, {"1K", "1:8"}},
      {"other-model", "1K", "4:1", GeminiRoute::TEXT_TO_IMAGE, {"1K", "1:1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gemini_shape(c.model, c.size, c.ratio, c.route), c.expected)
        << c.model << " " << c.size << " " << c.ratio;
  }
}

class GeminiNodes : public ::testing::Test, protected test::PaidNodeRun, protected test::FakeProviders {
 protected:
  GeminiNodes() : FakeProviders("gemini-nodes") {
    environment.set("GEMINI_API_KEY", std::string(CanaryKey::VALUE));
    auto& server = fake.server();
    // Records the raw target rather than the decoded path, because decoding would hide whether the
    // model name was escaped. The request is counted before the failure check, so fail_from counts
    // from 1.
    server.Post("/v1beta/models/(.+)", [this](const httplib::Request& request, httplib::Response& response) {
      paths.push_back(request.target);
      body = Json::parse(request.body);
      ++requests;
      const bool failing = fail_from > 0 && requests >= fail_from;
      response.status = failing ? 503 : status;
      response.set_content(failing ? R"({"error":{"status":"UNAVAILABLE","message":"Overloaded"}})" : answer,
                           "application/json");
    });
    // Shares the counter and the failure switch with the route above but fails with 500 and a
    // different error body.
    server.Post("/v1beta/interactions", [this](const httplib::Request& request, httplib::Response& response) {
      body = Json::parse(request.body);
      ++requests;
      const bool failing = fail_from > 0 && requests >= fail_from;
      response.status = failing ? 500 : status;
      response.set_content(failing ? R"({"error":{"message":"Server busy"}})" : answer, "application/json");
    });
  }

  // Puts a text part ahead of the image part, so the handler has to look past the first part to
  // find the image. The mime argument changes only the label; the bytes are PNG either way.
  static std::string inline_answer(const cv::Mat& pixels, const std::string& mime = "image/png") {
    return Json{
        {"candidates",
         Json::array(
             {Json{{"content", Json{{"parts", Json::array({Json{{"text", "Here it is"}},
                                                           Json{{"inlineData", Json{{"mimeType", mime},
                                                                                    {"data", core::base64_encode(png_of(
                                                                                                 pixels))}}}}})}}}}})}}
        .dump();
  }

  Value generate(const Json& params, const std::string& prompt = "a fox") {
    core::Mapping inputs;
    inputs.set("prompt", Value(prompt));
    auto ctx = context();
    // Calling generate with empty braces yields a null Json, so it is replaced with an empty
    // object before it is turned into parameters. The edit helper does the same.
    return gemini_text_to_image_handler(http, ctx, test::params_of(params.is_null() ? Json::object() : params), inputs);
  }

  Value edit(const Json& params, const core::Mapping& inputs) {
    auto ctx = context();
    return skin_gemini_handler(http, ctx, test::params_of(params.is_null() ? Json::object() : params), inputs);
  }

  int status = 200;
  int requests = 0;
  // The request number at which failures start, with 0 meaning none. Later requests fail as well,
  // so repeating a failed request would not succeed.
  int fail_from = 0;
  std::string answer = inline_answer(cv::Mat(6, 9, CV_8UC3, cv::Scalar(1, 2, 3)));
  std::vector<std::string> paths;
  // Holds only the most recent request body, so after a run of several images it describes the
  // last one.
  Json body;
};

// Each image needs its own request, as the body has no field for a count. The 0.5K and 8:1
// settings must arrive as 1K and 1:1, in line with the shape table.
TEST_F(GeminiNodes, TextToImageSendsOneRequestPerImageAndReportsNoSubmission) {
  const Value out = generate(
      Json{{"model", "gemini-3-pro-image"}, {"image_size", "0.5K"}, {"aspect_ratio", "8:1"}, {"num_images", 2}},
      "  a fox ");
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1beta/models/gemini-3-pro-image:generateContent",
                                             "/v1beta/models/gemini-3-pro-image:generateContent"}));
  EXPECT_EQ(body, Json::parse(R"({"contents":[{"parts":[{"text":"a fox"}]}],
      "generationConfig":{"responseModalities":["TEXT","IMAGE"],"imageConfig":{"aspectRatio":"1:1","imageSize":"1K"}}})"));
  ASSERT_EQ(out.as_list().size(), 2u);
  EXPECT_EQ(image_io::ImageResult::from_value(out.as_list()[1]).name, "gemini-3-pro-image-2.png");
  // This route counts no spend and sends no submitted event even though it makes two requests. The
  // edit route below does count one.
  EXPECT_EQ(spends, 0);
  EXPECT_EQ(count_of("submitted"), 0);
  EXPECT_EQ(count_of("artifact"), 2);
  EXPECT_EQ(run.events().back().second["message"], "Gemini text-to-image complete");
  // A JPEG part is named jpg; a model name never leaves its path segment.
  answer = inline_answer(cv::Mat(6, 9, CV_8UC3, cv::Scalar(1, 2, 3)), "image/jpeg");
  const Value jpeg = generate(Json{{"model", "m/../x?y=1"}});
  // The stored name keeps the model text as typed, while in the request path the slashes, question
  // mark and equals sign are escaped so they cannot alter the URL. The jpg ending comes from the
  // reply's mime label, since the bytes are still PNG.
  EXPECT_EQ(image_io::ImageResult::from_value(jpeg.as_list()[0]).name, "m/../x?y=1-1.jpg");
  EXPECT_EQ(paths.back(), "/v1beta/models/m%2F..%2Fx%3Fy%3D1:generateContent");
  for (const auto& request : fake.recorder.requests()) {
    EXPECT_TRUE(request.has_header("x-goog-api-key"));
    EXPECT_FALSE(request.has_header("Authorization"));
  }
  // Searches the stores' temporary directory for the key, which must not turn up in anything
  // written there.
  EXPECT_TRUE(canary.found_in({}, {stores.temp.path()}).empty());
}

TEST_F(GeminiNodes, FailuresAreWordedAndEarlierImagesStayStored) {
  struct Case {
    int status;
    std::string body, kind, message;
  };
  // A reply with text alone, with no candidates or with a body that is not JSON gives the same
  // message about no image. Image data that is present but cannot be decoded has its own message,
  // and an HTTP error passes on Gemini's reason.
  const std::vector<Case> cases = {
      {400, R"({"error":{"message":"Bad ratio"}})", "RuntimeError",
       "Gemini text-to-image failed (HTTP 400): Bad ratio"},
      {200, R"({"candidates":[{"content":{"parts":[{"text":"no"}]}}]})", "RuntimeError",
       "Gemini returned no generated image."},
      {200, R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":""}}]}}]})", "RuntimeError",
       "Gemini returned no generated image."},
      {200, R"({"candidates":[]})", "RuntimeError", "Gemini returned no generated image."},
      {200, "not json", "RuntimeError", "Gemini returned no generated image."},
      {200, R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":"bm90IGFuIGltYWdl"}}]}}]})", "RuntimeError",
       "Gemini returned an unreadable image."},
  };
  for (const auto& c : cases) {
    status = c.status;
    answer = c.body;
    EXPECT_EQ(test::outcome_of([&] { generate({}); }), (Outcome{c.kind, c.message})) << c.body;
  }
  status = 200;
  answer = inline_answer(cv::Mat(6, 9, CV_8UC3, cv::Scalar(1, 2, 3)));
  // Lets the next request through and fails the one after. Of the three images asked for, the
  // first is stored and the second ends the run, hence exactly one more artifact.
  fail_from = requests + 2;
  const long before = count_of("artifact");
  EXPECT_EQ(test::outcome_of([&] { generate(Json{{"num_images", 3}}); }).kind, "RuntimeError");
  EXPECT_EQ(count_of("artifact"), before + 1);
  environment.unset("GEMINI_API_KEY");
  const std::size_t sent = fake.recorder.count();
  EXPECT_EQ(test::outcome_of([&] { generate({}); }),
            (Outcome{"ValueError", "Gemini API key is missing. Add it in Settings."}));
  // The key is still unset, yet the prompt message appears, so the prompt is checked before the
  // key.
  EXPECT_EQ(test::outcome_of([&] { generate({}, " "); }), (Outcome{"ValueError", "Connect a Prompt node with text."}));
  EXPECT_EQ(fake.recorder.count(), sent);
}

// Sends one source image and two references, then checks the body, the stored names, a failure
// part way through, malformed replies and a missing key.
TEST_F(GeminiNodes, AnEditSendsEveryImageAndSubmitsOnce) {
  answer = R"({"output_image":{"data":")" +
           core::base64_encode(png_of(cv::Mat(16, 16, CV_8UC4, cv::Scalar(9, 8, 7, 20)))) + R"("}})";
  core::Mapping inputs;
  inputs.set("image",
             stored(cv::Mat(16, 16, CV_16UC4, cv::Scalar(100, 200, 300, 65535)), "deep.png", false).to_value());
  core::List references;
  for (int i = 0; i < 2; ++i) {
    // At 3000 rows by 20 columns the height is far over the limit, so the reference has to be
    // scaled down before it is sent.
    references.push_back(stored(cv::Mat(3000, 20, CV_8UC4, cv::Scalar(i, 2, 3, 255)), "r.png", false).to_value());
  }
  inputs.set("reference", Value(std::move(references)));
  inputs.set("prompt", Value(" softer "));
  const Value out = edit(
      Json{{"model", "gemini-3-pro-image"}, {"aspect_ratio", "8:1"}, {"image_size", "2k"}, {"num_images", 2}}, inputs);
  ASSERT_EQ(out.as_list().size(), 2u);
  // The name joins the prefix gemini, the model, the image number and the source's file name. The
  // model id already starts with gemini, so the word appears twice.
  EXPECT_EQ(image_io::ImageResult::from_value(out.as_list()[1]).name, "gemini-gemini-3-pro-image-2_deep.png");
  EXPECT_FALSE(image_io::ImageResult::from_value(out.as_list()[0]).has_alpha);  // the answer's alpha is dropped
  EXPECT_EQ(test::member_names(body), (std::vector<std::string>{"model", "input", "response_format"}));
  // There is no aspect ratio here because 8:1 becomes auto for this model on the edit route. The
  // size 2k is sent as 2K.
  EXPECT_EQ(body["response_format"], Json::parse(R"({"type":"image","mime_type":"image/png","image_size":"2K"})"));
  // Four entries: the trimmed prompt first, then the source image, then the two references.
  ASSERT_EQ(body["input"].size(), 4u);
  EXPECT_EQ(body["input"][0], Json::parse(R"({"type":"text","text":"softer"})"));
  EXPECT_EQ(body["input"][1]["mime_type"], "image/png");  // a 16-bit source stays lossless
  // References are downscaled to 1536 pixels on their long side.
  const std::string reference = core::base64_decode_lenient(body["input"][2]["data"].get<std::string>());
  const cv::Mat decoded =
      tessary::image_io::imdecode(std::vector<unsigned char>(reference.begin(), reference.end()), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(decoded.rows, 1536);
  // Two images were made, but the run counts a single spend, unlike text to image, which counts
  // none.
  EXPECT_EQ(spends, 1);
  EXPECT_EQ(run.events().back().second["message"], "Gemini gemini-3-pro-image: complete");

  // With requests at 2, for example, this sets 4: request 3 succeeds and request 4 fails. The
  // first image stays stored and the spend for the run still counts.
  fail_from = requests + 2;
  const long before = count_of("artifact");
  EXPECT_EQ(test::outcome_of([&] {
              edit(Json{{"num_images", 2}}, inputs);
            }),
            (Outcome{"RuntimeError", "Gemini image edit failed (HTTP 500): Server busy"}));
  EXPECT_EQ(count_of("artifact"), before + 1);
  EXPECT_EQ(spends, 2);
  fail_from = 0;
  // Covers replies with the wrong structure, including an output_image that is a string and a top
  // level that is an array. They must end in the worded error, not in a JSON type error.
  for (const std::string bad : {R"({"output_image":{"data":""}})", R"({"output_image":"x"})", "[]"}) {
    answer = bad;
    EXPECT_EQ(test::outcome_of([&] { edit({}, inputs); }),
              (Outcome{"RuntimeError", "Gemini returned no edited image."}));
  }
  environment.unset("GEMINI_API_KEY");
  // Earlier runs have already raised both counters, so the missing key is checked against these
  // snapshots instead of zero.
  const int before_spends = spends;
  const std::size_t sent = fake.recorder.count();
  EXPECT_EQ(test::outcome_of([&] { edit({}, inputs); }),
            (Outcome{"ValueError", "Gemini API key is missing. Add it in Settings."}));
  EXPECT_EQ(spends, before_spends);
  EXPECT_EQ(fake.recorder.count(), sent);
}

}  // namespace gemini_nodes_test
}  // namespace tessary::nodes
