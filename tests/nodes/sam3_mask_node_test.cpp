// The guided selection mask (fal SAM 3): the mask plane of every kind of
// returned image, the prompts made from text, explicit lists and rough
// paint, and the handler against HTTPS fakes of fal's storage, queue and
// media host — arguments in order, one submission, the metadata log, masks
// and cutouts stored, and nothing sent for bad input.

#include "nodes/sam3_mask_node.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/value_json.hpp"
#include "image_io/image_result.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/pixel_convert.hpp"
#include "support/node_handler_support.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace sam3_test {

using core::Json;
using core::Value;
using test::CanaryKey;
using test::Outcome;

// Lets the tests write parameters as JSON while the code under test gets the mapping type it
// takes. The document must be a JSON object.
core::Mapping sam3_params(const Json& document) { return core::value_from_json(document).as_mapping(); }

TEST(Sam3MaskPlane, EachKindOfReturnedImage) {
  cv::Mat grey(4, 6, CV_8UC1, cv::Scalar(77));
  // NORM_INF is the largest absolute difference, so 0 means that every sample is unchanged. The
  // two numbers after the image are height and then width.
  EXPECT_EQ(cv::norm(fal_sam3_mask_plane(grey, 4, 6), grey, cv::NORM_INF), 0.0);

  // Transparency somewhere: the alpha is the mask, whatever the colour.
  cv::Mat cut(4, 6, CV_8UC4, cv::Scalar(255, 255, 255, 200));
  // The colour is white, so a grey conversion would give 255 everywhere; reading 10 and 200 proves
  // that the plane came from the alpha.
  cut.at<cv::Vec4b>(1, 2)[3] = 10;
  const cv::Mat from_alpha = fal_sam3_mask_plane(cut, 4, 6);
  EXPECT_EQ(from_alpha.at<std::uint8_t>(1, 2), 10);
  EXPECT_EQ(from_alpha.at<std::uint8_t>(0, 0), 200);

  // Opaque colour (with or without an alpha channel): its grey conversion.
  const cv::Scalar colour(10, 100, 200);  // B, G, R
  // The sum is 1.14 + 58.7 + 59.8 = 119.64, which rounds to 120. The check below allows a
  // difference of 1 for rounding inside the conversion.
  const int expected = cvRound(0.114 * 10 + 0.587 * 100 + 0.299 * 200);
  for (const cv::Mat& image : {cv::Mat(4, 6, CV_8UC3, colour), cv::Mat(4, 6, CV_8UC4, cv::Scalar(10, 100, 200, 255))}) {
    const cv::Mat plane = fal_sam3_mask_plane(image, 4, 6);
    ASSERT_EQ(plane.type(), CV_8UC1);
    EXPECT_NEAR(plane.at<std::uint8_t>(2, 3), expected, 1) << image.channels();
  }

  // Deep samples come down to 8 bits; another size is resized linearly.
  const cv::Mat deep(2, 3, CV_16UC1, cv::Scalar(257 * 90));
  const cv::Mat plane = fal_sam3_mask_plane(deep, 8, 12);
  ASSERT_EQ(plane.type(), CV_8UC1);
  EXPECT_EQ(plane.size(), cv::Size(12, 8));
  EXPECT_EQ(plane.at<std::uint8_t>(7, 11), 90);

  // The node finishes masks as managed deliveries do: 16-bit samples keep
  // their high byte (0x12FF is 18, where dividing by 257 would give 19), and
  // a deep alpha just below its full value is still a mask.
  EXPECT_EQ(fal_sam3_mask_plane(cv::Mat(2, 2, CV_16UC1, cv::Scalar(0x12FF)), 2, 2).at<std::uint8_t>(0, 0), 0x12);
  // 65534 is 0xFFFE and its high byte is already 255, so transparency has to be judged before the
  // samples are reduced. Judged afterwards, the image would look opaque and its black colour would
  // give 0 instead of 255.
  const cv::Mat deep_alpha(2, 2, CV_16UC4, cv::Scalar(0, 0, 0, 65534));
  EXPECT_EQ(fal_sam3_mask_plane(deep_alpha, 2, 2).at<std::uint8_t>(1, 1), 255);
}

// A guidance plane with one painted rectangle.
cv::Mat painted(cv::Size size, const cv::Rect& area) {
  // Painted pixels are 1 rather than 255, so the box and point tests pass only if such a low value
  // counts as paint.
  cv::Mat guidance(size, CV_8UC1, cv::Scalar(0));
  guidance(area).setTo(1);
  return guidance;
}

// Prompts come from three sources: text, explicit lists and paint. fal_sam3_prompts gathers the
// lists and the paint into points and boxes, and refuses when there is nothing to send;
// fal_sam3_arguments then turns the result into the request body.
TEST(Sam3Prompts, TextListsAndPaint) {
  // An empty matrix stands for no paint at all.
  const cv::Mat none;
  // A text prompt alone sends neither list.
  const Sam3Prompts text = fal_sam3_prompts(sam3_params(Json::object()), "a cat", none);
  const Json arguments = fal_sam3_arguments(sam3_params(Json::object()), text, "https://fal.media/s.png");
  // The names are compared in order, so this pins the sequence of the arguments as well as the
  // absence of point and box lists.
  EXPECT_EQ(test::member_names(arguments),
            (std::vector<std::string>{"image_url", "apply_mask", "sync_mode", "output_format", "return_multiple_masks",
                                      "max_masks", "include_scores", "include_boxes", "prompt"}));
  // No parameters were given, so these values are the defaults.
  EXPECT_EQ(arguments["max_masks"], 3);
  EXPECT_EQ(arguments["output_format"], "png");
  EXPECT_EQ(arguments["include_scores"], true);

  // Items that are not mappings are dropped, mappings copied unchanged.
  const Sam3Prompts listed = fal_sam3_prompts(
      sam3_params(Json{{"point_prompts", Json::parse(R"([3, {"x": 5, "y": 6, "label": 0, "extra": "kept"}])")}}), "",
      none);
  // The bare 3 is gone, while label 0 and the unknown key survive, so the mapping is neither
  // validated nor trimmed.
  EXPECT_EQ(listed.points, Json::parse(R"([{"x": 5, "y": 6, "label": 0, "extra": "kept"}])"));
  EXPECT_TRUE(listed.boxes.empty());

  const std::string not_arrays = "SAM 3 point and box prompts must be JSON arrays.";
  const std::string nothing = "Connect a prompt, paint roughly over an object, or provide SAM 3 point or box prompts.";
  // The text is left empty here, so a refusal depends on the lists and the paint alone.
  const auto refusal = [&](const Json& params, const cv::Mat& guidance) {
    return test::outcome_of([&] { fal_sam3_prompts(sam3_params(params), "", guidance); });
  };
  EXPECT_EQ(refusal(Json{{"point_prompts", Json{{"x", 1}}}}, none), (Outcome{"ValueError", not_arrays}));
  // A string that spells an empty array is still a string and is refused like any other value that
  // is not an array.
  EXPECT_EQ(refusal(Json{{"box_prompts", "[]"}}, none), (Outcome{"ValueError", not_arrays}));
  EXPECT_EQ(refusal(Json::object(), none), (Outcome{"ValueError", nothing}));
  // The list is a valid array, but both items are dropped as non-mappings, which leaves nothing to
  // send.
  EXPECT_EQ(refusal(Json{{"point_prompts", Json::array({1, "x"})}}, none), (Outcome{"ValueError", nothing}));
  // A paint mode of neither kind adds nothing.
  EXPECT_EQ(refusal(Json{{"paint_mode", "outline"}}, painted({200, 100}, {50, 20, 100, 40})),
            (Outcome{"ValueError", nothing}));

  // Paint 100 wide, padding 0.08: 8 pixels more on each side, corners
  // inclusive; clipped at the image edge.
  const Sam3Prompts box = fal_sam3_prompts(sam3_params(Json{{"paint_mode", "box"}, {"context_padding", 0.08}}), "",
                                           painted({200, 100}, {50, 20, 100, 40}));
  EXPECT_TRUE(box.points.empty());
  // The paint covers x 50 to 149 and y 20 to 59. Across, 8 pixels of padding give 42 and 157;
  // down, 40 * 0.08 = 3.2 comes to 3 whole pixels and gives 17 and 62.
  EXPECT_EQ(box.boxes, Json::parse(R"([{"x_min": 42, "y_min": 17, "x_max": 157, "y_max": 62, "object_id": 0}])"));
  const Sam3Prompts edge =
      fal_sam3_prompts(sam3_params(Json{{"paint_mode", "box"}, {"box_prompts", Json::parse(R"([{"x_min": 1}])")}}), "",
                       painted({200, 100}, {150, 0, 50, 100}));
  // The explicit box comes first and stays incomplete as given. The paint is 50 wide and no
  // padding is set, yet x_min moves from 150 to 146, which matches a default of 0.08. The other
  // three sides stop at the last valid pixels, 0, 199 and 99.
  EXPECT_EQ(edge.boxes, Json::parse(R"([{"x_min": 1},
                                        {"x_min": 146, "y_min": 0, "x_max": 199, "y_max": 99, "object_id": 0}])"));

  // Points only, after the explicit ones, at most `point_count`.
  const Sam3Prompts points = fal_sam3_prompts(
      sam3_params(Json{{"paint_mode", "points"}, {"point_count", 2}, {"point_prompts", Json::parse(R"([{}])")}}), "",
      painted({200, 100}, {50, 20, 100, 40}));
  EXPECT_TRUE(points.boxes.empty());
  // One explicit point plus two from the paint: point_count limits the painted points and does not
  // count the explicit one.
  ASSERT_EQ(points.points.size(), 3u);
  EXPECT_EQ(points.points[0], Json::object());
  EXPECT_EQ(points.points[1]["label"], 1);
  // Painted points carry the same object_id as the painted box, 0, so both describe one object.
  EXPECT_EQ(points.points[1]["object_id"], 0);
  const int x = points.points[1]["x"].get<int>();
  const int y = points.points[1]["y"].get<int>();
  // The exact position is left open; a painted point just has to lie on the painted rectangle, not
  // in its padding.
  EXPECT_TRUE(x >= 50 && x < 150 && y >= 20 && y < 60) << x << "," << y;
  // Both by default.
  const Sam3Prompts both = fal_sam3_prompts(sam3_params(Json::object()), "", painted({200, 100}, {50, 20, 100, 40}));
  EXPECT_EQ(both.boxes.size(), 1u);
  // With no point_count set, this paint yields four points.
  EXPECT_EQ(both.points.size(), 4u);
}

// Runs the handler against a fake server that plays fal's storage, queue and media host. The
// routes follow one job: ask for an upload address, put the source there, submit, poll the status,
// fetch the result and download each mask. Tests shape a run by changing masks, answer or
// cancel_with_result before calling segment, and afterwards read what the routes recorded in
// arguments and uploaded.
class Sam3Node : public ::testing::Test, protected test::PaidNodeRun, protected test::FakeProviders {
 protected:
  Sam3Node() : FakeProviders("sam3") {
    environment.set("FAL_KEY", std::string(CanaryKey::VALUE));
    auto& server = fake.server();
    // Two addresses come back: the source bytes go to upload_url, while file_url is what the
    // submission must later name as image_url.
    server.Post("/storage/upload/initiate", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(
          Json{{"upload_url", "https://cdn.provider.test/put/1"}, {"file_url", "https://fal.media/files/source.png"}}
              .dump(),
          "application/json");
    });
    // Decoded with IMREAD_UNCHANGED so that the channel count of the upload stays visible; a
    // colour read would hide an alpha channel sent by mistake.
    server.Put("/put/1", [this](const httplib::Request& request, httplib::Response& response) {
      uploaded = tessary::image_io::imdecode(std::vector<unsigned char>(request.body.begin(), request.body.end()),
                                             cv::IMREAD_UNCHANGED);
      response.status = 200;
    });
    // Keeps the body of the latest submission. The returned id selects the status and result
    // routes below.
    server.Post("/fal-ai/sam-3/image", [this](const httplib::Request& request, httplib::Response& response) {
      arguments = Json::parse(request.body);
      response.set_content(R"({"request_id":"req-3"})", "application/json");
    });
    // The job is complete at the first poll, so no test has to wait for a queue.
    server.Get("/fal-ai/sam-3/requests/req-3/status", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"status":"COMPLETED","logs":[]})", "application/json");
    });
    // Raising the cancel flag here places the cancel after fal has accepted the job but before any
    // mask is downloaded. The answer is read at request time, so a test may replace it between
    // runs.
    server.Get("/fal-ai/sam-3/requests/req-3", [this](const httplib::Request&, httplib::Response& response) {
      if (cancel_with_result) run.cancel_flag = true;
      response.set_content(answer, "application/json");
    });
    // The digit in the path is the index into masks, and at() throws if an answer names a mask
    // that the test did not supply.
    server.Get("/mask/(\\d)\\.png", [this](const httplib::Request& request, httplib::Response& response) {
      response.set_content(test::png_of(masks.at(std::stoi(request.matches[1]))), "image/png");
    });
  }

  // Each call gets a fresh context and always connects the source, so the case without an image
  // has to call the handler directly.
  Value segment(const Json& params) {
    auto ctx = context();
    core::Mapping inputs;
    inputs.set("image", source.to_value());
    return fal_sam3_mask_handler(http, ctx, sam3_params(params), inputs);
  }

  // The exact path match leaves out the status and result requests, which go to other paths; each
  // match adds 1.
  std::size_t submissions() const {
    std::size_t count = 0;
    for (const auto& request : fake.recorder.requests()) count += request.path == "/fal-ai/sam-3/image";
    return count;
  }

  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& [kind, fields] : run.events()) {
      if (kind == "log") out.push_back(fields.value("message", ""));
    }
    return out;
  }

  // A 30 x 20 picture, opaque except for a 5 x 5 corner with alpha 100. That corner shows whether
  // the source's own transparency survives in the stored results.
  image_io::ImageResult source = stored(
      [] {
        cv::Mat pixels(20, 30, CV_8UC4, cv::Scalar(40, 80, 120, 255));
        pixels(cv::Rect(0, 0, 5, 5)).setTo(cv::Scalar(40, 80, 120, 100));
        return pixels;
      }(),
      "photo", true);
  // The first mask is half the source size with one channel, the second full size with three, so a
  // default run covers both resizing and colour conversion.
  std::vector<cv::Mat> masks = {cv::Mat(10, 15, CV_8UC1, cv::Scalar(255)), cv::Mat(20, 30, CV_8UC3, cv::Scalar(0))};
  // Two scores but only one box, and a null metadata member, so the log test can see that values
  // are passed on as they came and that null is left out.
  std::string answer = R"({"masks":[{"url":"https://fal.media/mask/0.png"},{"url":"https://fal.media/mask/1.png"}],
                           "scores":[0.9,0.5],"boxes":[[1,2,3,4]],"metadata":null})";
  Json arguments;
  cv::Mat uploaded;
  bool cancel_with_result = false;
};

TEST_F(Sam3Node, MasksAreStoredAtTheSourceSizeAfterOneSubmission) {
  const Value out = segment(Json{{"prompt", "  the bowl "}, {"return_multiple_masks", true}, {"max_masks", 2}});
  ASSERT_EQ(out.as_list().size(), 2u);
  const auto first = image_io::ImageResult::from_value(out.as_list()[0]);
  // The number in the name counts from 1, followed by the name of the source.
  EXPECT_EQ(first.name, "fal_sam3_mask_1_photo");
  EXPECT_EQ(image_io::ImageResult::from_value(out.as_list()[1]).name, "fal_sam3_mask_2_photo");
  // The returned mask was 15 x 10, so it was scaled up to the 30 x 20 source before it was stored.
  EXPECT_EQ(first.width, 30);
  EXPECT_EQ(first.height, 20);
  EXPECT_FALSE(first.has_alpha);
  const cv::Mat pixels = image_io::mat_view(stores.image_store.load(first)).clone();
  // A stored mask is a grey level repeated in the three colour channels with full alpha, which is
  // why has_alpha is false above.
  EXPECT_EQ(pixels.at<cv::Vec4b>(10, 10), cv::Vec4b(255, 255, 255, 255));
  // One submission counts as one spend, although it returned two masks.
  EXPECT_EQ(spends, 1);
  EXPECT_EQ(submissions(), 1u);
  EXPECT_EQ(arguments["image_url"], "https://fal.media/files/source.png");
  // The spaces around the prompt are trimmed before it is sent.
  EXPECT_EQ(arguments["prompt"], "the bowl");
  EXPECT_EQ(arguments["max_masks"], 2);
  EXPECT_FALSE(arguments.contains("box_prompts"));
  // The source colour went up without its alpha.
  ASSERT_FALSE(uploaded.empty());
  // The stored source has four channels, so three here means that the alpha was dropped before the
  // upload.
  EXPECT_EQ(uploaded.channels(), 3);
  EXPECT_EQ(logs().back(), R"(FAL SAM 3 metadata: {"scores":[0.9,0.5],"boxes":[[1,2,3,4]]})");
  const auto events = run.events();
  EXPECT_EQ(events.front().second["message"], "FAL SAM 3: segmenting");
  EXPECT_EQ(events.back().second["message"], "FAL SAM 3: complete");
  EXPECT_EQ(events.back().second["fraction"], 1.0);
  // The key went only to fal's queue and storage ticket.
  for (const auto& request : fake.recorder.requests()) {
    // Comparing two truth values checks both directions: these two hosts must get the header, and
    // any other host, such as the upload target or the media host, must not.
    EXPECT_EQ(request.has_header("Authorization"),
              request.host == "queue.fal.run" || request.host == "rest.alpha.fal.ai")
        << request.host << request.path;
  }
  // The key must not end up in the files the stores wrote either.
  EXPECT_TRUE(canary.found_in({}, {stores.temp.path()}).empty());
}

// The flag is already set when the masks are downloaded and stored, so those steps must not stop
// on a cancel: the job has been spent, and dropping its result would lose it.
TEST_F(Sam3Node, ACancelAfterFalAcceptedStillStoresThePaidMasks) {
  cancel_with_result = true;
  const Value out = segment(Json{{"prompt", "x"}});
  EXPECT_EQ(out.as_list().size(), 2u);
  EXPECT_EQ(spends, 1);
}

TEST_F(Sam3Node, TransparencyFeatherAndCutouts) {
  masks = {cv::Mat(20, 30, CV_8UC1, cv::Scalar(0))};
  // Columns 0 to 14 are selected and 15 to 29 are not, which puts the edge between columns 14 and
  // 15.
  masks[0](cv::Rect(0, 0, 15, 20)).setTo(255);
  answer = R"({"masks":[{"url":"https://fal.media/mask/0.png"}],"scores":[],"boxes":null})";
  // Transparency over the source: the mask times the source's own alpha.
  const auto clear =
      image_io::ImageResult::from_value(segment(Json{{"prompt", "x"}, {"convert_to_transparency", true}}).as_list()[0]);
  EXPECT_TRUE(clear.has_alpha);
  const cv::Mat alpha = image_io::mat_view(stores.image_store.load(clear)).clone();
  // In the corner the mask is 255 and the source alpha 100, giving 100. At column 10 both are 255,
  // giving 255, and at column 20 the mask is 0, giving 0.
  EXPECT_EQ(alpha.at<cv::Vec4b>(2, 2)[3], 100);
  EXPECT_EQ(alpha.at<cv::Vec4b>(10, 10)[3], 255);
  EXPECT_EQ(alpha.at<cv::Vec4b>(10, 20)[3], 0);
  // The red value of the source, 120, is kept under a fully transparent pixel, so only the alpha
  // is masked.
  EXPECT_EQ(alpha.at<cv::Vec4b>(10, 20)[2], 120);
  // Neither scores nor boxes: no metadata log.
  for (const auto& message : logs()) EXPECT_EQ(message.find("metadata"), std::string::npos) << message;

  // A feather softens the edge of the plane.
  const auto soft = image_io::ImageResult::from_value(segment(Json{{"prompt", "x"}, {"feather", 3.0}}).as_list()[0]);
  const cv::Mat blurred = image_io::mat_view(stores.image_store.load(soft)).clone();
  // These are the two columns beside the edge. Without a feather they would be exactly 0 and 255.
  EXPECT_GT(blurred.at<cv::Vec4b>(10, 15)[0], 0);
  EXPECT_LT(blurred.at<cv::Vec4b>(10, 14)[0], 255);

  // With apply_mask the returned colour is stored over the source's alpha,
  // and feather and transparency change nothing.
  masks = {cv::Mat(10, 15, CV_8UC4, cv::Scalar(9, 8, 7, 0))};
  const auto cutout = image_io::ImageResult::from_value(segment(Json{{"prompt", "x"},
                                                                     {"apply_mask", true},
                                                                     {"feather", 5.0},
                                                                     {"convert_to_transparency", true},
                                                                     {"output_format", "webp"}})
                                                            .as_list()[0]);
  EXPECT_EQ(cutout.name, "fal-sam3-cutout-1_photo");
  EXPECT_EQ(cutout.width, 30);
  EXPECT_TRUE(cutout.has_alpha);
  // The fake serves PNG bytes, so this value follows the requested output_format and not the data
  // received.
  EXPECT_EQ(cutout.provider_format, "webp");
  const cv::Mat cut = image_io::mat_view(stores.image_store.load(cutout)).clone();
  // The returned image had alpha 0 everywhere, yet the pixel is opaque: the alpha comes from the
  // source, which is also why the corner below keeps 100.
  EXPECT_EQ(cut.at<cv::Vec4b>(10, 20), cv::Vec4b(9, 8, 7, 255));
  EXPECT_EQ(cut.at<cv::Vec4b>(2, 2)[3], 100);
  // Three runs in this test, one spend each.
  EXPECT_EQ(spends, 3);
}

TEST_F(Sam3Node, BadInputAndFailuresSendNothingOrKeepTheirWords) {
  const test::TempDir paint_dir("sam3-paint");
  const auto small_paint = paint_dir.path() / "small.png";
  cv::Mat paint(20, 30, CV_8UC1, cv::Scalar(0));
  // Four painted pixels in a paint image of the source's size, few enough to be refused as too
  // small.
  paint(cv::Rect(0, 0, 2, 2)).setTo(255);
  ASSERT_TRUE(tessary::image_io::imwrite(small_paint.string(), paint));
  struct Case {
    Json params;
    Outcome outcome;
  };
  // Each of these must fail before anything is sent. In the second case a usable text prompt does
  // not excuse a malformed point list.
  const std::vector<Case> cases = {
      {Json::object(),
       {"ValueError", "Connect a prompt, paint roughly over an object, or provide SAM 3 point or box prompts."}},
      {Json{{"prompt", "x"}, {"point_prompts", Json{{"x", 1}}}},
       {"ValueError", "SAM 3 point and box prompts must be JSON arrays."}},
      {Json{{"rough_mask_path", (paint_dir.path() / "missing.png").string()}},
       {"ValueError", "The rough subject mask could not be read."}},
      {Json{{"rough_mask_path", small_paint.string()}},
       {"ValueError", "Paint a larger rough subject area before refining it."}},
  };
  for (const auto& c : cases) EXPECT_EQ(test::outcome_of([&] { segment(c.params); }), c.outcome) << c.params.dump();
  auto ctx = context();
  EXPECT_EQ(test::outcome_of([&] { fal_sam3_mask_handler(http, ctx, {}, {}); }),
            (Outcome{"ValueError", "Connect an Image input."}));
  // The parameters and the image are valid in the next call, so the missing key is the only reason
  // left to refuse.
  environment.unset("FAL_KEY");
  EXPECT_EQ(test::outcome_of([&] {
              segment(Json{{"prompt", "x"}});
            }),
            (Outcome{"ValueError", "FAL API key is missing. Add it in Settings."}));
  // Covers all the calls above: not even the upload was requested, nothing was spent, and no
  // progress event was reported, so the checks come before the first "segmenting" message.
  EXPECT_EQ(fake.recorder.count(), 0u);
  EXPECT_EQ(spends, 0);
  EXPECT_TRUE(run.events().empty());

  // After the submission: no masks, and a mask that does not decode.
  environment.set("FAL_KEY", std::string(CanaryKey::VALUE));
  answer = R"({"masks":[]})";
  EXPECT_EQ(test::outcome_of([&] {
              segment(Json{{"prompt", "x"}});
            }),
            (Outcome{"RuntimeError", "FAL SAM 3 returned no usable masks."}));
  // The mask is inline, so no download is involved and the failure comes from decoding its bytes.
  answer = R"({"masks":[{"url":"data:image/png;base64,AAAA"}]})";
  EXPECT_EQ(test::outcome_of([&] {
              segment(Json{{"prompt", "x"}});
            }),
            (Outcome{"RuntimeError", "FAL returned an unreadable SAM 3 mask."}));
  // Both failing runs still count as spends, because the job had been submitted before its answer
  // turned out to be unusable.
  EXPECT_EQ(spends, 2);
}

}  // namespace sam3_test
}  // namespace tessary::nodes
