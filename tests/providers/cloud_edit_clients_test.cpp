// The OpenAI, fal and Gemini edit clients against HTTPS fakes: the OpenAI
// edit size, its form (repeated image[] parts with references), its answers,
// and the repeat rule on the raw fault server (a request that never left is
// sent again, one that may have arrived is not); the fal upload, subscription
// and download; the Gemini body and answer; and the shared crop-edit-colour
// workflow.

#include "providers/cloud_edit_clients.hpp"

#include <functional>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/byte_encoding.hpp"
#include "providers/krea_client.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::providers {
namespace cloud_edit_clients_test {

using core::Json;
using test::CanaryKey;
using test::Outcome;

// Sizes are width by height. The expected values share four traits: both sides are multiples of
// 16, the longer side stops at 1536, the ratio does not pass 3:1 and small inputs are enlarged. So
// 4000x3000 shrinks to 1536x1152, 3000x200 is widened to exactly 3:1 as 1536x512, and 512x512
// grows to 816x816. In 1024x680 the height lies midway between 672 and 688 and goes down to 672.
TEST(OpenAiImageSize, FollowsTheSizeRules) {
  const std::vector<std::pair<cv::Size, std::string>> cases = {
      {{1024, 1024}, "1024x1024"}, {{4000, 3000}, "1536x1152"}, {{512, 512}, "816x816"},  {{1024, 680}, "1024x672"},
      {{3000, 200}, "1536x512"},   {{1000, 10}, "1392x480"},    {{10, 1000}, "480x1392"}, {{1, 1}, "816x816"}};
  for (const auto& [size, expected] : cases) {
    // The pixels of this matrix are uninitialised, which is fine because the expected result
    // depends on the dimensions alone. The streamed size names the failing case.
    EXPECT_EQ(openai_image_size(cv::Mat(size, CV_8UC3)), expected) << size;
  }
}

// The name is trimmed and lower-cased before it is matched, so " HIGH " passes. An unknown or
// empty name falls back to medium instead of raising an error, which is why the tests below can
// ask for "ultra" and expect "medium".
TEST(EditQuality, OnlyTheThreeNamesPass) {
  EXPECT_EQ(edit_quality(" HIGH "), "high");
  EXPECT_EQ(edit_quality("low"), "low");
  EXPECT_EQ(edit_quality("ultra"), "medium");
  EXPECT_EQ(edit_quality(""), "medium");
}

// The picture the fakes hand back: 20 rows by 30 columns, so its size is 30x20, unlike the 60x40
// input. One flat colour in a lossless PNG lets a test compare decoded pixels exactly and tell an
// edited result from the input by size or colour.
const cv::Mat EDITED(20, 30, CV_8UC3, cv::Scalar(200, 100, 50));

// GoogleTest builds a new fixture for each test, so answers changed and requests captured in one
// test do not reach the next. Within a test the handlers read the answer members when a request
// arrives, so assigning a member between two calls changes what the second call receives.
class EditClients : public ::testing::Test, protected test::FakeProviders {
 protected:
  EditClients() : FakeProviders("edit-clients") {
    auto& server = fake.server();
    // Clearing first means the captured form is that of the latest request. A part with a filename
    // is an upload; one without is a plain text field, and its content is kept for comparison.
    server.Post("/v1/images/edits", [this](const httplib::Request& request, httplib::Response& response) {
      openai_parts.clear();
      openai_fields.clear();
      for (const auto& [name, part] : request.files) {
        openai_parts.emplace_back(name, part.filename);
        if (part.filename.empty()) openai_fields[name] = part.content;
      }
      response.status = openai_status;
      response.set_content(openai_answer, "application/json");
    });
    server.Post("/v1beta/interactions", [this](const httplib::Request& request, httplib::Response& response) {
      gemini_body = Json::parse(request.body);
      response.set_content(gemini_answer, "application/json");
    });
    server.Get("/edited.png", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(test::png_of(EDITED), "image/png");
    });
    // The counter goes up before it is used, so the first upload gets /put/1 and files/1.png and
    // the second gets number 2. The client must put the bytes to upload_url but pass file_url on
    // in the edit arguments; the two use different hosts so that mixing them up shows.
    server.Post("/storage/upload/initiate", [this](const httplib::Request&, httplib::Response& response) {
      const std::string n = std::to_string(++fal_uploads);
      response.set_content(Json{{"upload_url", "https://cdn.provider.test/put/" + n},
                                {"file_url", "https://fal.media/files/" + n + ".png"}}
                               .dump(),
                           "application/json");
    });
    server.Put("/put/([0-9]+)", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
    // The queue sequence starts here. The id req-1 in this answer must match the two routes below,
    // and those sit under the model path without its /edit suffix.
    server.Post("/openai/gpt-image-2/edit", [this](const httplib::Request& request, httplib::Response& response) {
      fal_arguments = Json::parse(request.body);
      response.set_content(R"({"request_id":"req-1"})", "application/json");
    });
    // The first poll already reports completion, so the subscription has nothing to wait for
    // before it fetches the result.
    server.Get("/openai/gpt-image-2/requests/req-1/status", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"status":"COMPLETED","logs":[]})", "application/json");
    });
    server.Get("/openai/gpt-image-2/requests/req-1", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(fal_result, "application/json");
    });
  }

  // Crop and colour matching are off so that the result is the provider's picture untouched. The
  // padded prompt and the unknown quality are deliberate: the tests expect them to arrive as
  // "brighter" and "medium".
  CloudEditOptions plain(std::vector<cv::Mat> references = {}) {
    CloudEditOptions options;
    options.crop_face = false;
    options.match_color = false;
    options.prompt = "  brighter ";
    options.quality = "ultra";
    options.references = std::move(references);
    // The callback stores into the fixture, so the options must not outlive the test. Entries from
    // successive calls pile up in the same list, hence front() belongs to the first call.
    options.progress = [this](double done, double, const std::string& message) {
      progress.emplace_back(done, message);
    };
    return options;
  }

  // A recognisable key value, so that a test can search headers and the places the canary watches
  // for a leaked copy.
  const std::string key{CanaryKey::VALUE};
  cv::Mat image{cv::Mat(40, 60, CV_8UC3, cv::Scalar(10, 20, 30))};
  std::vector<std::pair<std::string, std::string>> openai_parts;
  std::map<std::string, std::string> openai_fields;
  int openai_status = 200;
  // Base64 text holds no quotes or backslashes, so it can be spliced into the JSON without
  // escaping.
  std::string openai_answer = R"({"data":[{"b64_json":")" + core::base64_encode(test::png_of(EDITED)) + R"("}]})";
  Json gemini_body;
  std::string gemini_answer = R"({"output_image":{"data":")" + core::base64_encode(test::png_of(EDITED)) + R"("}})";
  int fal_uploads = 0;
  Json fal_arguments;
  std::string fal_result = R"({"images":[{"url":"https://media.provider.test/edited.png"}]})";
  std::vector<std::pair<double, std::string>> progress;
};

TEST_F(EditClients, OpenAiSendsTheWorkImageThenEachReference) {
  const cv::Mat out = enhance_with_openai_api(http, image, key, plain({image, image}));
  EXPECT_EQ(out.size(), EDITED.size());  // the provider's size, as it came
  EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(200, 100, 50));
  const std::vector<std::pair<std::string, std::string>> files = {
      {"image[]", "tessary-input.png"}, {"image[]", "tessary-ref-1.png"}, {"image[]", "tessary-ref-2.png"}};
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& part : openai_parts) {
    if (!part.second.empty()) seen.push_back(part);
  }
  // Sorting makes the comparison independent of the order in which the form parts were stored;
  // "tessary-input.png" sorts ahead of the "tessary-ref-" names.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, files);
  EXPECT_EQ(progress.front(), std::make_pair(10.0, std::string("OpenAI: uploading image + 2 reference(s) at medium "
                                                               "quality")));
  EXPECT_EQ(progress.back(), std::make_pair(100.0, std::string("OpenAI enhancement complete")));
  // The picture came inline as base64, so the edit takes one request and no download.
  EXPECT_EQ(fake.recorder.count(), 1u);
  // Comparing whole maps also catches an unexpected extra field. The 60x40 input is 3:2 but the
  // requested size is 2:1, so a small image does not keep its exact ratio.
  EXPECT_EQ(openai_fields, (std::map<std::string, std::string>{{"model", OPENAI_IMAGE_MODEL},
                                                               {"prompt", "brighter"},
                                                               {"size", "1152x576"},
                                                               {"quality", "medium"},
                                                               {"output_format", "png"}}));

  // Without references: one part named image.
  enhance_with_openai_api(http, image, key, plain());
  // Five text fields plus one file. This is an ASSERT because the search below makes sense only if
  // the second request's form was captured.
  ASSERT_EQ(openai_parts.size(), 6u);
  EXPECT_NE(std::find(openai_parts.begin(), openai_parts.end(),
                      std::make_pair(std::string("image"), std::string("tessary-input.png"))),
            openai_parts.end());
}

TEST_F(EditClients, OpenAiAnswersAndFailures) {
  struct Case {
    int status;
    std::string answer;
    Outcome outcome;
  };
  // The cases separate the ways an answer can be unusable: an error status, whose message is
  // quoted; an empty list or a body that is not JSON, which share one message; an entry with
  // neither picture form; and a link with no route here, which gives a 404 on download.
  const std::vector<Case> cases = {
      {500,
       R"({"error":{"message":"overloaded"}})",
       {"RuntimeError", "OpenAI image edit failed (HTTP 500): overloaded"}},
      {200, R"({"data":[]})", {"RuntimeError", "OpenAI returned no image data."}},
      {200, "<html>", {"RuntimeError", "OpenAI returned no image data."}},
      {200, R"({"data":[{"revised_prompt":"x"}]})", {"RuntimeError", "OpenAI returned no usable image output."}},
      {200,
       R"({"data":[{"url":"https://media.provider.test/missing.png"}]})",
       {"RuntimeError", "OpenAI result download failed (HTTP 404)"}},
  };
  for (const auto& c : cases) {
    openai_status = c.status;
    openai_answer = c.answer;
    // The recorder keeps requests from earlier cases, so this marks where the current one starts.
    // Only POSTs are counted after it, because the link case adds a GET for the download.
    const std::size_t before = fake.recorder.count();
    EXPECT_EQ(test::outcome_of([&] { enhance_with_openai_api(http, image, key, plain()); }), c.outcome) << c.answer;
    // An answer, whatever its status, ends the attempts.
    const auto requests = fake.recorder.requests();
    EXPECT_EQ(std::count_if(requests.begin() + static_cast<long>(before), requests.end(),
                            [](const auto& r) { return r.method == "POST"; }),
              1)
        << c.answer;
  }
  openai_status = 200;
  openai_answer = R"({"data":[{"url":"https://media.provider.test/edited.png"}]})";
  EXPECT_EQ(enhance_with_openai_api(http, image, key, plain()).size(), EDITED.size());
  // A key made only of blanks counts as missing and is refused as a ValueError, unlike the
  // provider failures above, which are RuntimeErrors.
  EXPECT_EQ(test::outcome_of([&] { enhance_with_openai_api(http, image, " ", plain()); }),
            (Outcome{"ValueError", "An OpenAI API key is required."}));
  EXPECT_TRUE(canary.found_in().empty());
}

TEST_F(EditClients, OnlyARequestThatNeverLeftIsSentAgain) {
  std::vector<double> pauses;
  JobClock clock;
  // Records the requested pause and returns at once, so the retries run without real waiting and
  // their timing can be compared exactly.
  clock.sleep = [&](double seconds) {
    pauses.push_back(seconds);
    return true;
  };
  // Calls the lower-level edit directly because it accepts the clock.
  const auto edit = [&](const net::HttpClient& client) {
    openai_edit_image(client, image, key, "p", "gpt-image-2", "medium", {}, clock);
  };
  // A refused connection: nothing was sent, so three attempts, then the message.
  const net::HttpClient refused(test::loopback_endpoints(authority, 1));
  const Outcome outcome = test::outcome_of([&] { edit(refused); });
  EXPECT_EQ(outcome.kind, "RuntimeError");
  // Only the opening is compared, since the original error appended to it comes from the network
  // layer.
  EXPECT_TRUE(
      outcome.message.starts_with("OpenAI connection failed after 3 attempts. This is a network/TLS connection "
                                  "failure before the API returned an image, not an image-edit setting "
                                  "problem. Original error: "))
      << outcome.message;
  // Three attempts have two gaps, 1.5 and then 3.0 seconds; there is no pause after the last
  // failure.
  EXPECT_EQ(pauses, (std::vector<double>{1.5, 3.0}));

  // A handshake that fails is repeated too.
  pauses.clear();
  test::FaultServer handshake(authority, test::Fault::close_in_handshake);
  const net::HttpClient dropped(handshake.endpoints());
  EXPECT_EQ(test::outcome_of([&] { edit(dropped); }).kind, "RuntimeError");
  // Counts connections, not requests: the handshake never finishes, so no request can reach the
  // server.
  EXPECT_EQ(handshake.connections(), 3);

  // The whole request went out and no answer came: it may be billed, so it
  // is never sent again and its own error comes back.
  pauses.clear();
  test::FaultServer silent(authority, test::Fault::close_after_request);
  const net::HttpClient unanswered(silent.endpoints());
  // The kind tells the two outcomes apart: used-up retries are wrapped as a RuntimeError, while
  // this failure keeps its ConnectionError. One request and no pauses prove that no retry was even
  // begun.
  EXPECT_EQ(test::outcome_of([&] { edit(unanswered); }).kind, "ConnectionError");
  EXPECT_EQ(silent.requests(), 1);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(EditClients, FalUploadsSubscribesAndDownloads) {
  const cv::Mat out = enhance_with_fal_gpt_image_api(http, image, key, plain({image}));
  EXPECT_EQ(out.size(), EDITED.size());
  // One upload for the work image and one for the reference; the URL check below ties their order
  // to the order of image_urls.
  EXPECT_EQ(fal_uploads, 2);
  // The expected names are not alphabetical, so this also fixes the order in which the arguments
  // are written.
  EXPECT_EQ(test::member_names(fal_arguments),
            (std::vector<std::string>{"prompt", "image_urls", "image_size", "quality", "num_images", "output_format"}));
  EXPECT_EQ(fal_arguments["prompt"], "brighter");
  EXPECT_EQ(fal_arguments["image_urls"],
            Json::parse(R"(["https://fal.media/files/1.png","https://fal.media/files/2.png"])"));
  EXPECT_EQ(fal_arguments["quality"], "medium");
  EXPECT_EQ(progress.front().second, "FAL: uploading image + 1 reference(s) at medium quality");
  // No temporary upload file stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("tessary-input-")) << entry.path();
  }
  // From here the upload and the queue still succeed and only the final result changes: first no
  // picture at all, then a link that no route serves.
  fal_result = R"({"images":[]})";
  EXPECT_EQ(test::outcome_of([&] { enhance_with_fal_gpt_image_api(http, image, key, plain()); }),
            (Outcome{"RuntimeError", "FAL returned no usable image URL."}));
  fal_result = R"({"images":[{"url":"https://media.provider.test/nothing.png"}]})";
  EXPECT_EQ(test::outcome_of([&] { enhance_with_fal_gpt_image_api(http, image, key, plain()); }),
            (Outcome{"RuntimeError", "FAL result download failed (HTTP 404)."}));
  EXPECT_EQ(test::outcome_of([&] { enhance_with_fal_gpt_image_api(http, image, "  ", plain()); }),
            (Outcome{"ValueError", "A FAL API key is required."}));
  EXPECT_TRUE(canary.found_in().empty());
}

// A provider that cannot be reached (its origin a closed loopback port, the
// connection refused before any byte left) fails the edit of its own kind,
// still marked as never sent, in the words every provider uses; the key never
// shows.
TEST_F(EditClients, AnUnreachableProviderSaysNothingWasSent) {
  const test::RefusingPort refusing;
  const net::HttpClient offline{refusing.endpoints(authority)};
  struct Case {
    std::string name, opening;
    std::function<void()> edit;
  };
  // Krea takes its own options type, so it cannot use plain(). FAL uploads its pictures before it
  // submits the edit, so these cases also require a failed upload to be reported in the wording of
  // the edit, with or without a reference.
  const std::vector<Case> cases = {
      {"krea enhance", "Krea could not be reached while submitting the enhancement. ",
       [&] {
         KreaEnhanceOptions options;
         options.crop_face = false;
         enhance_with_krea_api(offline, image, key, options);
       }},
      {"gemini edit", "Gemini could not be reached while submitting the image edit. ",
       [&] { enhance_with_gemini_api(offline, image, key, plain()); }},
      {"fal gpt edit", "FAL could not be reached while submitting the image edit. ",
       [&] { enhance_with_fal_gpt_image_api(offline, image, key, plain()); }},
      {"fal gpt edit with a reference", "FAL could not be reached while submitting the image edit. ",
       [&] { enhance_with_fal_gpt_image_api(offline, image, key, plain({image})); }},
  };
  const std::string nothing_sent =
      "Nothing was sent, so the provider neither received nor charged this request. Check the network connection, "
      "then run this node again. Original error: ";
  for (const auto& c : cases) {
    bool marked = false;
    const Outcome outcome = test::outcome_of([&] {
      // The never-sent mark is read from the exception itself, so it must be checked before
      // outcome_of reduces the error to kind and message. The bare throw passes the same exception
      // on.
      try {
        c.edit();
      } catch (const std::exception& error) {
        marked = net::failed_before_sending(error);
        throw;
      }
    });
    EXPECT_EQ(outcome.kind, "ConnectionError") << c.name << " " << outcome;
    EXPECT_TRUE(outcome.message.starts_with(c.opening + nothing_sent)) << c.name << " " << outcome;
    // The message must not also carry the opposite warning, that the provider may have received
    // the request.
    EXPECT_EQ(outcome.message.find("may already have received"), std::string::npos) << c.name;
    EXPECT_TRUE(marked) << c.name;
  }
  EXPECT_TRUE(canary.found_in().empty());
}

TEST_F(EditClients, GeminiSendsItsPartsAndReadsTheOutputImage) {
  CloudEditOptions options = plain({image});
  options.match_color = true;
  const cv::Mat out = enhance_with_gemini_api(http, image, key, options);
  // The whole image was edited and takes the input's colour statistics.
  EXPECT_EQ(out.size(), EDITED.size());
  // The edited picture has blue 200 and the input has blue 10, so a mean near 10 shows that colour
  // matching ran. The tolerance of 1 allows for rounding.
  EXPECT_NEAR(cv::mean(out)[0], 10.0, 1.0);
  EXPECT_EQ(test::member_names(gemini_body), (std::vector<std::string>{"model", "input", "response_format"}));
  // The prompt, the work image and one reference. The ASSERT guards the indexing that follows.
  ASSERT_EQ(gemini_body["input"].size(), 3u);
  EXPECT_EQ(gemini_body["input"][0], Json::parse(R"({"type":"text","text":"brighter"})"));
  EXPECT_EQ(gemini_body["input"][1]["mime_type"], "image/png");
  EXPECT_EQ(gemini_body["response_format"],
            Json::parse(R"({"type":"image","mime_type":"image/png","image_size":"1K"})"));
  EXPECT_EQ(progress.front().second, "Gemini: uploading image + 1 reference(s)");
  // If the key appears in a header, it must be the provider's own key header and no other.
  for (const auto& request : fake.recorder.requests()) {
    for (const auto& [name, value] : request.headers) {
      if (value.find(CanaryKey::VALUE) != std::string::npos) {
        EXPECT_EQ(name, "x-goog-api-key");
      }
    }
  }
  // The output object is present but carries no data, which must be reported as a missing image.
  gemini_answer = R"({"output_image":{}})";
  EXPECT_EQ(test::outcome_of([&] { enhance_with_gemini_api(http, image, key, plain()); }),
            (Outcome{"RuntimeError", "Gemini returned no output image."}));
}

// With cropping on, the result must have the input's 900x700 size although the fake answers with a
// 30x20 picture. Without cropping, as in the test above, the provider's size is kept. An empty
// image is refused as a ValueError.
TEST_F(EditClients, AFaceCropComesBackAtTheInputSize) {
  CloudEditOptions options = plain();
  options.crop_face = true;
  const cv::Mat large(700, 900, CV_8UC3, cv::Scalar(60, 60, 60));
  const cv::Mat out = enhance_with_gemini_api(http, large, key, options);
  EXPECT_EQ(out.size(), large.size());
  EXPECT_EQ(test::outcome_of([&] { enhance_with_gemini_api(http, cv::Mat(), key, options); }),
            (Outcome{"ValueError", "A valid BGR image is required."}));
}

}  // namespace cloud_edit_clients_test
}  // namespace tessary::providers
