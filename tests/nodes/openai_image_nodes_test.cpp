// The OpenAI GPT Image handlers against an HTTPS fake of OpenAI's image API:
// the generation body and the edit form exactly as sent, the mask OpenAI
// receives, nothing sent (and no submission reported) on bad input or a
// missing key, failures worded from the answer, and images already paid for
// kept and announced when a later request of the item fails.

#include "nodes/openai_image_nodes.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/byte_encoding.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/pixel_convert.hpp"
#include "support/graph_run_support.hpp"
#include "support/node_handler_support.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace openai_nodes_test {

using core::Json;
using core::Value;
using test::CanaryKey;
using test::Outcome;

using test::member_names;
using test::png_of;

// The handlers take the GPT Image 2.5 limits as an argument, so the size and quality refusals
// below are tested against the packaged model data. The result is a reference into those models,
// which must outlive the handler call that receives it.
const providers::GptImage25& gpt() { return *test::packaged_provider_models()->gpt_image25; }

// A part of a multipart form as the fake read it.
struct Part {
  // The edit route fills this with a brace list, so the order of the members must stay name,
  // filename, content type, content; all four are strings, and a swap would compile without a
  // word.
  std::string name, filename, content_type, content;
};

// The routes run on the fake server's threads and touch the members below without a lock. That
// works because a handler call returns after its requests were answered, and the tests set and
// read these members between calls.
class OpenAiNodes : public ::testing::Test, protected test::PaidNodeRun, protected test::FakeProviders {
 protected:
  OpenAiNodes() : FakeProviders("openai-nodes") {
    // The key is the canary value, so a test can search the temp store afterwards and prove that
    // the key was not written there.
    environment.set("OPENAI_API_KEY", std::string(CanaryKey::VALUE));
    auto& server = fake.server();
    // Status and answer are read when the request arrives, so a test can change them between two
    // calls without registering the route again. The parsed body is overwritten by every request.
    server.Post("/v1/images/generations", [this](const httplib::Request& request, httplib::Response& response) {
      generation_body = Json::parse(request.body);
      response.status = status;
      response.set_content(answer, "application/json");
    });
    server.Post("/v1/images/edits", [this](const httplib::Request& request, httplib::Response& response) {
      // Clearing first makes parts and fields describe the latest edit alone. When one item sends
      // two edits, the form of the first is gone once the second arrives.
      parts.clear();
      fields.clear();
      // httplib keeps the form in a multimap, so this loop runs by part name and not in the order
      // sent. Parts sharing a name keep their arrival order, which is what lets the tests tell the
      // source from the references.
      for (const auto& [name, part] : request.files) {
        // A part without a filename is a plain text field; one with a filename is an uploaded
        // file.
        if (part.filename.empty()) {
          fields.emplace_back(name, part.content);
        } else {
          parts.push_back({name, part.filename, part.content_type, part.content});
        }
      }
      ++edits;
      // The counter has already been raised, so the comparison is with this request's own number,
      // counted from 1. With fail_from_edit at 4, edits 1 to 3 succeed and edit 4 and later ones
      // fail; 0 turns the failures off.
      const bool failing = fail_from_edit > 0 && edits >= fail_from_edit;
      response.status = failing ? 500 : status;
      response.set_content(failing ? R"({"error":{"message":"Server busy"}})" : answer, "application/json");
    });
    server.Get("/result/(\\d+)\\.png", [](const httplib::Request& request, httplib::Response& response) {
      // The number in the path picks the outcome: 404 fails the download, and other numbers give
      // the same PNG, 12 wide and 8 high. It is PNG whatever output format the request asked for.
      if (request.matches[1] == "404") {
        response.status = 404;
        return;
      }
      response.set_content(png_of(cv::Mat(8, 12, CV_8UC3, cv::Scalar(10, 20, 30))), "image/png");
    });
  }

  // An edit answer holding `pixels` inline.
  static std::string inline_answer(const cv::Mat& pixels) {
    // The image travels inside the JSON as base64, so an edit answered this way needs no download
    // afterwards.
    return Json{{"data", Json::array({Json{{"b64_json", core::base64_encode(png_of(pixels))}}})}}.dump();
  }

  // Writing {} for params gives a null Json, which is replaced by an empty object so that the
  // handler sees its defaults. The context is new for each call, while events and spends add up in
  // the fixture over the whole test.
  Value edit(const Json& params, const core::Mapping& inputs) {
    auto ctx = context();
    return skin_openai_handler(http, gpt(), ctx, test::params_of(params.is_null() ? Json::object() : params), inputs);
  }

  Value generate(const Json& params, const std::string& prompt = "a fox") {
    core::Mapping inputs;
    inputs.set("prompt", Value(prompt));
    auto ctx = context();
    return openai_text_to_image_handler(http, gpt(), ctx, test::params_of(params.is_null() ? Json::object() : params),
                                        inputs);
  }

  int status = 200;
  int edits = 0;
  // The number of the first edit to answer with 500, counted over the whole test; 0 means none.
  int fail_from_edit = 0;
  // The string in the middle is not a usable entry. It leaves a gap, so the tests can see whether
  // result names count entries or images.
  std::string answer =
      R"({"data":[{"url":"https://media.provider.test/result/1.png"},"skipped",{"url":"https://media.provider.test/result/2.png"}]})";
  Json generation_body;
  std::vector<Part> parts;
  std::vector<std::pair<std::string, std::string>> fields;
};

TEST_F(OpenAiNodes, TextToImageSendsOneRequestAndNamesEveryEntry) {
  struct Case {
    Json params;
    Json expected;
  };
  // The second case shows what gpt-image-1 does not get: its size falls back to 1024x1024 and the
  // background is dropped, while HIGH and PNG are lowercased. The third shows a 2.5 model keeping
  // its own size, quality and background.
  const std::vector<Case> cases = {
      {Json::object(), Json::parse(R"({"model":"gpt-image-2","prompt":"a fox","size":"1024x1024",
                                      "quality":"medium","n":1,"output_format":"jpeg"})")},
      {Json{{"model", "gpt-image-1"},
            {"quality", "HIGH"},
            {"num_images", 3},
            {"background", "transparent"},
            {"size", "3840x2160"},
            {"output_format", "PNG"}},
       Json::parse(R"({"model":"gpt-image-1","prompt":"a fox","size":"1024x1024","quality":"high","n":3,
                       "output_format":"png"})")},
      {Json{{"model", "gpt-image-2.5-flare"},
            {"quality", "xhigh"},
            {"size", "2048x1152"},
            {"background", "Transparent"},
            {"output_format", "webp"}},
       Json::parse(R"({"model":"gpt-image-2.5-flare","prompt":"a fox","size":"2048x1152","quality":"xhigh","n":1,
                       "output_format":"webp","background":"transparent"})")},
  };
  for (const auto& c : cases) {
    const Value out = generate(c.params, "  a fox ");
    EXPECT_EQ(generation_body, c.expected) << c.params;
    // member_names keeps the order in which the members were written, so this pins the order of
    // the body too.
    EXPECT_EQ(member_names(generation_body), member_names(c.expected)) << c.params;
    ASSERT_EQ(out.as_list().size(), 2u);
    const auto second = image_io::ImageResult::from_value(out.as_list()[1]);
    const std::string format = c.expected["output_format"];
    // The number is the position in the answer's list, counting the skipped string: the second
    // image is entry 3, as in gpt-image-2-3.jpeg. The extension follows the requested format,
    // although the bytes are PNG.
    EXPECT_EQ(second.name, c.expected["model"].get<std::string>() + "-3." + format);
    EXPECT_EQ(second.provider_format, "png");  // sniffed from the bytes
  }
  // The events of all three calls are in one list, so the first two belong to the first case and
  // the last one to the third.
  const auto events = run.events();
  EXPECT_EQ(events[0].first, "progress");
  EXPECT_EQ(events[0].second["message"], "OpenAI gpt-image-2: generating 1 image(s)");
  EXPECT_EQ(events[1].first, "submitted");
  EXPECT_EQ(events.back().second["message"], "OpenAI gpt-image-2.5-flare: complete");
  // A spend is counted per request and not per image: the second case asks for three images and
  // still adds one. Three calls storing two images each give the six artifacts.
  EXPECT_EQ(spends, 3);
  EXPECT_EQ(count_of("artifact"), 6);
  // Both directions are checked: API paths must carry the key, and the result downloads must not,
  // since they go to another host.
  for (const auto& request : fake.recorder.requests()) {
    EXPECT_EQ(request.has_header("Authorization"), request.path.starts_with("/v1/")) << request.path;
  }
  EXPECT_TRUE(canary.found_in({}, {stores.temp.path()}).empty());
}

TEST_F(OpenAiNodes, BadInputOrAMissingKeySendsNothingAndReportsNoSubmission) {
  const std::string mismatch = "The connected mask must have the same dimensions as the source image.";
  core::Mapping source;
  source.set("image", stored(cv::Mat(16, 16, CV_8UC4, cv::Scalar(1, 2, 3, 255)), "s.png", false).to_value());
  core::Mapping small_mask = source;
  // Mat takes rows first, so this mask is 16 wide and 8 high. It differs from the 16x16 source in
  // height alone.
  small_mask.set("mask", stored(cv::Mat(8, 16, CV_8UC4, cv::Scalar::all(255)), "m.png", false).to_value());
  core::Mapping mask = source;
  mask.set("mask", stored(cv::Mat(16, 16, CV_8UC4, cv::Scalar::all(255)), "m.png", false).to_value());
  // The actions are stored here and run in the loop below while the key is still set, so each
  // refusal comes from the input and not from a missing key.
  const std::vector<std::pair<std::function<void()>, Outcome>> cases = {
      {[&] { generate({}, "   "); }, {"ValueError", "Connect a Prompt node with text."}},
      {[&] {
         // No output format is given, so the default jpeg applies, and that cannot hold
         // transparency.
         generate({{"model", "gpt-image-2.5-flare"}, {"background", "transparent"}});
       },
       {"ValueError", "Transparent output requires PNG or WebP."}},
      {[&] {
         // 1000 / 16 is 62.5, so the size breaks the 16-pixel rule although its aspect is plain.
         generate({{"model", "gpt-image-2.5-flare"}, {"size", "1000x1000"}});
       },
       {"ValueError", "GPT Image 2.5 dimensions must satisfy its 16-pixel, aspect and pixel-area limits."}},
      {[&] {
         generate({{"model", "gpt-image-2.5-flare"}, {"quality", "ultra"}});
       },
       {"ValueError", "GPT Image 2.5 quality must be auto, low, medium, high, xhigh or max."}},
      {[&] { edit({}, core::Mapping{}); }, {"ValueError", "Connect an Image input."}},
      {[&] { edit({}, small_mask); }, {"ValueError", mismatch}},
      {[&] {
         // This mask matches the source in size, so the model is the one reason left to refuse it.
         edit({{"model", "gpt-image-1"}}, mask);
       },
       {"ValueError", "This OpenAI model does not support a connected mask."}},
      {[&] {
         // The edit path applies the same size limits as generation: 17 is not a multiple of 16.
         edit({{"model", "gpt-image-2.5-sunburst"}, {"size", "17x17"}}, source);
       },
       {"ValueError", "GPT Image 2.5 dimensions must satisfy its 16-pixel, aspect and pixel-area limits."}},
  };
  for (const auto& [action, expected] : cases) EXPECT_EQ(test::outcome_of(action), expected) << expected.message;
  environment.unset("OPENAI_API_KEY");
  const Outcome missing{"ValueError", "OpenAI API key is missing. Add it in Settings."};
  EXPECT_EQ(test::outcome_of([&] { generate({}); }), missing);
  // The inputs hold no prompt, yet the complaint is about the key, so an edit gets as far as the
  // key check without one.
  EXPECT_EQ(test::outcome_of([&] { edit({}, source); }), missing);
  // These totals cover the whole test. No event of any kind may appear, so a refusal has to come
  // before the first progress message as well as before the request.
  EXPECT_EQ(fake.recorder.count(), 0u);
  EXPECT_TRUE(kinds().empty());
  EXPECT_EQ(spends, 0);
}

TEST_F(OpenAiNodes, TextToImageFailuresAreWordedFromTheAnswer) {
  struct Case {
    int status;
    std::string body, message;
  };
  // A message is quoted when error is an object holding one; a plain string or an HTML page leaves
  // just the status. Under status 200 there are three further stages: no list or an empty one, a
  // list without a single object, and an entry whose location or image data cannot be used. The
  // http address is refused because it is not https.
  const std::vector<Case> cases = {
      {400, R"({"error":{"message":"Bad size"}})", "OpenAI text-to-image failed (HTTP 400): Bad size"},
      {429, R"({"error":"slow down"})", "OpenAI text-to-image failed (HTTP 429)"},
      {502, "<html>bad gateway</html>", "OpenAI text-to-image failed (HTTP 502)"},
      {200, "not json", "OpenAI returned no generated images."},
      {200, R"({"data":[]})", "OpenAI returned no generated images."},
      {200, R"({"data":{"url":"x"}})", "OpenAI returned no generated images."},
      {200, R"({"data":[1,"two",null]})", "OpenAI returned no usable generated images."},
      {200, R"({"data":[{"url":"http://media.provider.test/result/1.png"}]})",
       "OpenAI returned an unsupported result location."},
      {200, R"({"data":[{"b64_json":"bm90IGFuIGltYWdl"}]})", "OpenAI returned an unreadable image."},
  };
  for (const auto& c : cases) {
    status = c.status;
    answer = c.body;
    EXPECT_EQ(test::outcome_of([&] { generate({}); }), (Outcome{"RuntimeError", c.message})) << c.body;
  }
  // A later entry failing keeps the earlier one stored and announced.
  status = 200;
  answer =
      R"({"data":[{"url":"https://media.provider.test/result/1.png"},{"url":"https://media.provider.test/result/404.png"}]})";
  // Counting from here keeps the check independent of the cases above. The good entry comes first
  // in the answer, so it is stored before the failing download is tried.
  const long before = count_of("artifact");
  EXPECT_EQ(test::outcome_of([&] { generate({}); }),
            (Outcome{"RuntimeError", "OpenAI result download failed (HTTP 404)."}));
  EXPECT_EQ(count_of("artifact"), before + 1);
}

TEST_F(OpenAiNodes, EditFormPartsFollowTheReferencesAndTheModel) {
  answer = inline_answer(cv::Mat(16, 16, CV_8UC3, cv::Scalar(7, 8, 9)));
  core::Mapping inputs;
  inputs.set("image", stored(cv::Mat(16, 16, CV_8UC4, cv::Scalar(1, 2, 3, 255)), "s.png", false).to_value());
  inputs.set("prompt", Value("  warmer  "));
  struct Case {
    Json params;
    int references;
    std::vector<std::string> part_names;
    std::vector<std::string> field_names;
  };
  // There is no n among the fields: several edited images are asked for by repeating the request.
  const std::vector<std::string> plain_fields{"model", "prompt", "size", "quality", "output_format"};
  std::vector<std::string> fidelity_fields = plain_fields;
  // Fidelity is expected for gpt-image-1.5 even when the parameters leave it out, and for
  // gpt-image-1, but not for the mini model, the default or 2.5. In the same way the 2.5 model
  // sends a background nobody set.
  fidelity_fields.push_back("input_fidelity");
  std::vector<std::string> background_fields = plain_fields;
  background_fields.push_back("background");
  // A lone source is sent as image. One reference or more renames all the pictures to image[], so
  // two references give three parts of that name.
  const std::vector<Case> cases = {
      {Json::object(), 0, {"image"}, plain_fields},
      {Json{{"model", "gpt-image-1.5"}}, 2, {"image[]", "image[]", "image[]"}, fidelity_fields},
      {Json{{"model", "gpt-image-1"}, {"input_fidelity", "low"}}, 1, {"image[]", "image[]"}, fidelity_fields},
      {Json{{"model", "gpt-image-1-mini"}}, 0, {"image"}, plain_fields},
      {Json{{"model", "gpt-image-2.5-flare"}}, 0, {"image"}, background_fields},
  };
  for (const auto& c : cases) {
    core::Mapping with = inputs;
    core::List references;
    for (int i = 0; i < c.references; ++i) {
      references.push_back(stored(cv::Mat(12, 10, CV_8UC4, cv::Scalar(i, 2, 3, 255)), "r.png", false).to_value());
    }
    // Without references the input stays unset, so the handler meets a missing input and not an
    // empty list.
    if (c.references > 0) with.set("reference", Value(std::move(references)));
    const Value out = edit(c.params, with);
    std::vector<std::string> names;
    for (const auto& part : parts) names.push_back(part.name);
    EXPECT_EQ(names, c.part_names) << c.params;
    std::vector<std::string> field_names;
    for (const auto& [name, value] : fields) field_names.push_back(name);
    // The fields arrive sorted by name from the multimap, so the expected names are sorted too;
    // the order in which they were sent is not checked.
    std::sort(field_names.begin(), field_names.end());
    std::vector<std::string> expected = c.field_names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(field_names, expected) << c.params;
    // The ten characters end with the dot, which leaves the extension and so the upload format
    // open.
    EXPECT_EQ(parts[0].filename.substr(0, 10), "kiv-input.");
    if (c.references > 0) {
      EXPECT_TRUE(parts[1].filename.starts_with("kiv-reference-1.")) << parts[1].filename;
    }
    ASSERT_EQ(out.as_list().size(), 1u);
    // The name joins the model, the image's number and the source's name, as in
    // openai-gpt-image-2-1_s.png.
    EXPECT_EQ(image_io::ImageResult::from_value(out.as_list()[0]).name,
              "openai-" + c.params.value("model", std::string("gpt-image-2")) + "-1_s.png");
  }
  // The fields are still those of the last case, a 2.5 model, so the checks from here on speak of
  // that request alone.
  const auto prompt = std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f.first == "prompt"; });
  EXPECT_EQ(prompt->second, "warmer");
  const auto fidelity_sent =
      std::count_if(fields.begin(), fields.end(), [](const auto& f) { return f.first == "input_fidelity"; });
  EXPECT_EQ(fidelity_sent, 0);
}

TEST_F(OpenAiNodes, TheMaskTravelsAsAlphaOfTheEditArea) {
  answer = inline_answer(cv::Mat(16, 16, CV_8UC3, cv::Scalar(7, 8, 9)));
  // A deep source with a profile-free 16-bit sample range must stay PNG.
  cv::Mat source(16, 16, CV_16UC4, cv::Scalar(1000, 2000, 3000, 65535));
  core::Mapping inputs;
  inputs.set("image", stored(source, "deep.png", false).to_value());
  // Alpha in use: its alpha plane is the mask (left half edited).
  cv::Mat alpha_mask(16, 16, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  // The rectangle covers columns 0 to 7 in all rows. Alpha 255 marks what to edit here, the
  // reverse of what is sent.
  alpha_mask(cv::Rect(0, 0, 8, 16)).setTo(cv::Scalar(0, 0, 0, 255));
  // Opaque: its grey conversion is the mask (top rows edited).
  cv::Mat grey_mask(16, 16, CV_8UC4, cv::Scalar(0, 0, 0, 255));
  // Rows 0 to 3 become grey 200. Alpha is 255 throughout, so taking it for the mask would mark the
  // whole picture as edited.
  grey_mask(cv::Rect(0, 0, 16, 4)).setTo(cv::Scalar(200, 200, 200, 255));
  struct Case {
    cv::Mat mask;
    bool has_alpha;
    cv::Point edited, kept;
    int edited_alpha;
  };
  // Points are x, y. The sent alpha is 255 minus the mask value: 255 gives 0 at (2, 10), grey 200
  // gives 55 at (5, 1), and the untouched 0 gives 255 at both kept points. A partly grey mask is
  // passed on as it is and not cut to black and white.
  const std::vector<Case> cases = {{alpha_mask, true, {2, 10}, {12, 10}, 0}, {grey_mask, false, {5, 1}, {5, 10}, 55}};
  for (const auto& c : cases) {
    core::Mapping with = inputs;
    with.set("mask", stored(c.mask, "mask.png", c.has_alpha).to_value());
    edit(Json{{"model", "gpt-image-2"}}, with);
    // The source comes first because image sorts before mask.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].content_type, "image/png");
    EXPECT_EQ(parts[1].name, "mask");
    EXPECT_EQ(parts[1].filename, "kiv-mask.png");
    EXPECT_EQ(parts[1].content_type, "image/png");
    // The unchanged flag keeps the fourth channel; a plain colour read would drop the very alpha
    // being checked.
    const cv::Mat sent = tessary::image_io::imdecode(
        std::vector<unsigned char>(parts[1].content.begin(), parts[1].content.end()), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(sent.type(), CV_8UC4);
    EXPECT_EQ(sent.at<cv::Vec4b>(c.edited)[3], c.edited_alpha);
    EXPECT_EQ(sent.at<cv::Vec4b>(c.kept)[3], 255);
    EXPECT_EQ(sent.at<cv::Vec4b>(c.kept)[0], 255);
  }
  // Bytes that are no image must end in a worded ValueError and not in an exception from the
  // decoder.
  EXPECT_EQ(test::outcome_of([] { openai_mask_png("not a png"); }),
            (Outcome{"ValueError", "The edit mask could not be encoded."}));
}

TEST_F(OpenAiNodes, EachEditIsItsOwnRequestAndEarlierOnesStayStored) {
  answer = inline_answer(cv::Mat(16, 16, CV_8UC4, cv::Scalar(7, 8, 9, 128)));
  core::Mapping inputs;
  inputs.set("image", stored(cv::Mat(16, 16, CV_8UC4, cv::Scalar(1, 2, 3, 255)), "s.png", false).to_value());
  // A transparent GPT Image 2.5 edit keeps the provider's alpha; others drop it.
  const Value transparent =
      edit(Json{{"model", "gpt-image-2.5-flare"}, {"background", "transparent"}, {"output_format", "png"}}, inputs);
  // The answer has alpha 128 for both edits here, so the difference between the two results comes
  // from the request and not from the picture.
  EXPECT_TRUE(image_io::ImageResult::from_value(transparent.as_list()[0]).has_alpha);
  const Value opaque = edit(Json{{"model", "gpt-image-2"}}, inputs);
  EXPECT_FALSE(image_io::ImageResult::from_value(opaque.as_list()[0]).has_alpha);
  EXPECT_EQ(spends, 2);

  // Two edits have been sent, so this is 4: the first request of the next item is number 3 and
  // succeeds, the second is number 4 and fails.
  fail_from_edit = edits + 2;
  const long artifacts = count_of("artifact");
  EXPECT_EQ(test::outcome_of([&] {
              edit(Json{{"num_images", 2}}, inputs);
            }),
            (Outcome{"RuntimeError", "OpenAI image edit failed (HTTP 500): Server busy"}));
  EXPECT_EQ(count_of("artifact"), artifacts + 1);
  EXPECT_EQ(spends, 3);  // one submission for the item's two requests
  const auto events = run.events();
  std::vector<std::string> messages;
  for (const auto& [kind, data] : events) {
    // Not every progress event is sure to have a message, so its presence is tested before it is
    // read.
    if (kind == "progress" && data.contains("message")) messages.push_back(data["message"].get<std::string>());
  }
  // The second request failed, so finding this message shows that progress is announced without
  // waiting for its success.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "OpenAI gpt-image-2: editing image 2/2"), messages.end());
  // The inline answers without an image.
  fail_from_edit = 0;
  // An empty list, an entry that is no object and a body that is itself a list all end in the same
  // message, although the status is 200.
  for (const std::string body : {R"({"data":[]})", R"({"data":["x"]})", "[]"}) {
    answer = body;
    EXPECT_EQ(test::outcome_of([&] { edit({}, inputs); }),
              (Outcome{"RuntimeError", "OpenAI returned no edited image."}));
  }
  EXPECT_TRUE(canary.found_in({}, {stores.temp.path()}).empty());
}

}  // namespace openai_nodes_test
}  // namespace tessary::nodes
