// One run of an extended fal model against a loopback fal (queue, storage,
// media): refusals before any upload, a reviewed route's alpha policy,
// uploads then one paid request, and results stored over the source or as
// new images named by model and index.

#include "provider_frame/fal_extended_generation.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image_io/opencv_codecs.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::provider_frame {
using namespace providers;
namespace fal_extended_generation_test {

using core::Json;
using test::CanaryKey;

// The packaged documents, with the reviewed ideogram edit route refusing
// transparent inputs.
ProviderModelsPtr opaque_only_models() {
  const std::filesystem::path web = std::filesystem::path(tessary::test::source_root()) / "web";
  storage::PackagedContracts contracts(web);
  const Json registry = contracts.image_model_registry();
  Json profiles = storage::read_contract_file(web / std::string(FAL_PROFILES_FILE)).parse();
  // Indexing a non-const Json adds any key that is absent, so if the packaged profile were laid
  // out differently this write would land in a new branch instead of failing. The ideogram refusal
  // in RefusalsComeBeforeAnyUpload is what shows that the flag still reaches the real route.
  profiles["models"]["ideogram-v3"]["routes"]["image_to_image"]["batch_one"]["media"]["allow_alpha"] = false;
  const Json extended = storage::read_contract_file(web / std::string(FAL_EXTENDED_CONTRACTS_FILE)).parse();
  const Json byteplus = storage::read_contract_file(web / std::string(BYTEPLUS_PROFILES_FILE)).parse();
  // The documents go in by position and all four variables are Json, so nothing at this call would
  // reveal a swapped pair.
  return build_provider_models({registry, profiles, extended, byteplus});
}

// Each test gets its own loopback fal and a fresh recording of what reached it. The handlers write
// to uploads and submitted while a run is going on, and the tests read them once generate has
// returned.
class FalExtendedRunTest : public ::testing::Test, protected test::PaidNodeRun, protected test::FakeProviders {
 protected:
  FalExtendedRunTest() : FakeProviders("fal-extended"), models(opaque_only_models()) {
    environment.set("FAL_KEY", std::string(CanaryKey::VALUE));
    auto& server = fake.server();
    server.Post("/storage/upload/initiate", [this](const httplib::Request&, httplib::Response& response) {
      // The number is the count of images already stored, so the first ticket gets 0 and, once
      // that image has been PUT, the next gets 1. Two tickets opened before either PUT would share
      // an address.
      const int n = static_cast<int>(uploads.size());
      response.set_content(Json{{"upload_url", "https://cdn.provider.test/put/" + std::to_string(n)},
                                {"file_url", "https://fal.media/files/" + std::to_string(n) + ".png"}}
                               .dump(),
                           "application/json");
    });
    server.Put("/put/(\\d+)",
               [this](const httplib::Request& request, httplib::Response&) { uploads.push_back(request.body); });
    // The capture takes everything after /fal-ai/, slashes included, so a submission to a nested
    // route is recorded whole, as in "ideogram/v3/remix".
    server.Post("/fal-ai/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
      submitted.emplace_back(request.matches[1], Json::parse(request.body));
      response.set_content(R"({"request_id":"req-1"})", "application/json");
    });
    // Only one path segment is allowed before requests, so a run submitted to flux-2-dev/edit has
    // to be polled under flux-2-dev alone. A client that kept the rest of the route would find no
    // handler here.
    server.Get("/fal-ai/([^/]+)/requests/req-1/status", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"status":"COMPLETED","logs":[]})", "application/json");
    });
    server.Get("/fal-ai/([^/]+)/requests/req-1", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(result.dump(), "application/json");
    });
    server.Get("/out/(\\d).png", [](const httplib::Request& request, httplib::Response& response) {
      cv::Mat pixels(12, 16, CV_8UC4, cv::Scalar(10, 20, 30, 255));
      // Both images are served with four channels, but only the second has a pixel below 255. This
      // lets a test tell real transparency from an alpha channel that is merely present.
      if (request.matches[1] == "2") pixels.at<cv::Vec4b>(0, 0)[3] = 100;  // partly transparent
      response.set_content(test::png_of(pixels), "image/png");
    });
  }

  // Runs the whole generation with the given params. The prompt is padded with spaces so that a
  // test can see it trimmed, and the polling delays of 5 to 20 ms keep a run short. A text run
  // passes no images and leaves source null.
  std::vector<image_io::ImageResult> generate(const char* params, const std::vector<cv::Mat>& images,
                                              const image_io::ImageResult* source = nullptr,
                                              const cv::Mat& alpha = {}) {
    const core::Mapping mapping = test::params_of(params);
    return run_fal_extended_generation(
        context(), http, *models,
        {.params = mapping, .prompt = "  a lighthouse  ", .images = images, .source = source, .source_alpha = alpha},
        {.first_delay = std::chrono::milliseconds(5),
         .longest_delay = std::chrono::milliseconds(20),
         .ceiling = std::chrono::seconds(120)});
  }

  ProviderModelsPtr models;
  std::vector<std::string> uploads;
  std::vector<std::pair<std::string, Json>> submitted;
  // The nested braces build an array of two objects, each with one url. Every successful run
  // therefore yields two results, whatever num_images asked for.
  Json result = Json{{"images", {{{"url", "https://fal.media/out/1.png"}}, {{"url", "https://fal.media/out/2.png"}}}}};
};

TEST_F(FalExtendedRunTest, RefusalsComeBeforeAnyUpload) {
  const cv::Mat see_through(8, 8, CV_8UC4, cv::Scalar(1, 2, 3, 40));
  const cv::Mat colour(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
  struct Case {
    const char* params;
    std::vector<cv::Mat> images;
    std::string message;
  };
  // Each case breaks one rule: a transparent input on the route changed above, a width of 511
  // where 512 is the least, two images where one is the limit, and an image given to a model that
  // refuses that input mode.
  const std::vector<Case> cases = {
      {R"({"model": "ideogram-v3"})", {see_through}, std::string(REVIEWED_INPUT_REFUSAL)},
      {R"({"model": "flux-2-dev", "fal_image_size": "custom", "fal_image_width": 511})",
       {},
       "Custom image dimensions must be whole pixels from 512 to 2048."},
      {R"({"model": "joyai-image-edit"})", {colour, colour}, "JoyAI Image Edit accepts at most 1 input images."},
      {R"({"model": "minimax-image-01"})", {colour}, "MiniMax Image 01 does not support this input mode."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::message_of([&] { (void)generate(c.params, c.images); }), c.message) << c.params;
  }
  // The key is removed only after the table, so those refusals are reached with a key present. The
  // params used next are valid for a text run, which leaves the missing key as the reason to stop.
  environment.unset("FAL_KEY");
  EXPECT_EQ(test::message_of([&] { (void)generate(R"({"model": "flux-2-dev", "fal_image_size": "square"})", {}); }),
            "FAL API key is missing. Add it in Settings.");
  // Covers all five refused runs together: neither a storage ticket nor a submission was
  // requested.
  EXPECT_EQ(fake.recorder.count(), 0u);
  EXPECT_EQ(spends, 0);
}

TEST_F(FalExtendedRunTest, OpaqueSourceIsSentAsColourAndResultsKeepTheSource) {
  // The source has an alpha channel, but every value in it is 255, so the route that refuses
  // transparency still accepts it.
  cv::Mat bgra(10, 14, CV_8UC4, cv::Scalar(50, 60, 70, 255));
  const image_io::ImageResult source = stored(bgra, "harbour.png", false);
  cv::Mat alpha(10, 14, CV_8UC1, cv::Scalar(255));
  const auto results = generate(R"({"model": "ideogram-v3"})", {bgra}, &source, alpha);
  ASSERT_EQ(uploads.size(), 1u);
  // IMREAD_UNCHANGED matters here: a plain colour decode would give three channels even if the
  // upload had kept its alpha, and the check below would prove nothing.
  const cv::Mat sent = tessary::image_io::imdecode(std::vector<unsigned char>(uploads[0].begin(), uploads[0].end()),
                                                   cv::IMREAD_UNCHANGED);
  EXPECT_EQ(sent.channels(), 3);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].first, "ideogram/v3/remix");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].name, "ideogram-v3-1_harbour.png");
  // The spend is counted per request, not per image: two results came back from one submission.
  EXPECT_EQ(spends, 1);
  // Looks for the key in the submitted body and in the files under the work and image directories;
  // an empty answer means it was found in none of them.
  EXPECT_TRUE(canary.found_in({submitted[0].second.dump()}, {stores.work_dir, stores.paths.images}).empty());
  EXPECT_TRUE(std::filesystem::is_empty(stores.work_dir));
}

TEST_F(FalExtendedRunTest, TextRunsNameTheirImagesByModelAndIndex) {
  const auto results =
      generate(R"({"model": "flux-2-dev", "fal_image_size": "square", "output_format": "jpeg", "num_images": 2})", {});
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].first, "flux-2-dev");
  EXPECT_EQ(submitted[0].second["prompt"], "a lighthouse");
  EXPECT_TRUE(uploads.empty());
  ASSERT_EQ(results.size(), 2u);
  // The fake serves PNG bytes, so the .jpg ending follows the requested output_format and not the
  // downloaded data.
  EXPECT_EQ(results[0].name, "flux-2-dev-1.jpg");
  EXPECT_EQ(results[1].name, "flux-2-dev-2.jpg");
  // The first image has four channels that are all opaque and counts as having no alpha; the
  // second has one pixel at 100, which is enough.
  EXPECT_FALSE(results[0].has_alpha);
  EXPECT_TRUE(results[1].has_alpha);
  const auto events = run.events();
  EXPECT_EQ(events.back().second.value("message", ""), "FAL FLUX.2 Dev: complete");

  // A reference makes it the model's edit route, the reference as input 0.
  submitted.clear();
  (void)generate(R"({"model": "flux-2-dev"})", {cv::Mat(8, 8, CV_8UC3, cv::Scalar(9, 9, 9))});
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].first, "flux-2-dev/edit");
  // The text run uploaded nothing, so this reference is the first upload of the test and takes
  // number 0.
  EXPECT_EQ(submitted[0].second["image_urls"], Json::array({"https://fal.media/files/0.png"}));
}

}  // namespace fal_extended_generation_test
}  // namespace tessary::provider_frame
