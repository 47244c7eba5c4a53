// The Nano Banana edit's face-crop mode against a loopback fal (queue,
// storage, media). No node declares `crop_face`, so the mode is reached
// only by callers that pass it: the face crop is what fal receives (with
// the source's alpha when it has one), and what comes back is put into the
// face box of the whole source, the rest of the source untouched.

#include "provider_frame/fal_image_edits.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image_io/opencv_codecs.hpp"
#include "imaging/face_crop.hpp"
#include "providers/cloud_edit.hpp"
#include "support/paid_node_support.hpp"
#include "support/provider_fakes.hpp"
#include "support/provider_models_support.hpp"
#include "support/synthetic_images.hpp"
#include "support/test_support.hpp"

namespace tessary::provider_frame {
using namespace providers;
namespace fal_image_edits_test {

using core::Json;
using test::CanaryKey;

// What fal's image model answers: one flat image of its own size.
const cv::Scalar EDITED_COLOUR(30, 200, 90);
const cv::Size EDITED_SIZE(700, 660);

class NanoFaceCrop : public ::testing::Test, protected test::PaidNodeRun, protected test::FakeProviders {
 protected:
  NanoFaceCrop() : FakeProviders("nano-face-crop") {
    environment.set("FAL_KEY", std::string(CanaryKey::VALUE));
    auto& server = fake.server();
    server.Post("/storage/upload/initiate", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard guard(lock);
      const std::string n = std::to_string(initiated++);
      response.set_content(Json{{"upload_url", "https://cdn.provider.test/put/" + n},
                                {"file_url", "https://fal.media/files/" + n + ".png"}}
                               .dump(),
                           "application/json");
    });
    server.Put("/put/(\\d+)", [this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard guard(lock);
      uploads.push_back(request.body);
    });
    server.Post("/fal-ai/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(lock);
      submitted.emplace_back(request.matches[1], Json::parse(request.body));
      response.set_content(R"({"request_id":"req-1"})", "application/json");
    });
    server.Get("/fal-ai/([^/]+)/requests/req-1/status", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"status":"COMPLETED","logs":[]})", "application/json");
    });
    server.Get("/fal-ai/([^/]+)/requests/req-1", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"images":[{"url":"https://fal.media/out/1.png"}]})", "application/json");
    });
    server.Get("/out/1.png", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(test::png_of(cv::Mat(EDITED_SIZE, CV_8UC3, EDITED_COLOUR)), "image/png");
    });
  }

  std::vector<cv::Mat> edit(const cv::Mat& provider_pixels, const char* params) {
    const core::Mapping mapping = test::params_of(params);
    const std::vector<cv::Mat> no_references;
    auto ctx = context();
    return fal_nano_edit(
        {.context = ctx,
         .http = http,
         .models = *test::packaged_provider_models(),
         .sink = {},
         .limits = {.first_delay = std::chrono::milliseconds(10), .longest_delay = std::chrono::milliseconds(10)}},
        {.provider_pixels = provider_pixels,
         .references = no_references,
         .prompt = " sharpen the eyes ",
         .params = mapping});
  }

  // The image fal received, decoded as it was sent.
  cv::Mat uploaded(std::size_t index) {
    std::lock_guard guard(lock);
    EXPECT_LT(index, uploads.size());
    if (index >= uploads.size()) return {};
    const std::vector<unsigned char> bytes(uploads[index].begin(), uploads[index].end());
    return tessary::image_io::imdecode(bytes, cv::IMREAD_UNCHANGED);
  }

  // A grey 1280 x 960 picture with one face the detector finds.
  static cv::Mat portrait() {
    cv::Mat image(960, 1280, CV_8UC3, cv::Scalar(60, 60, 60));
    fixtures::draw_face(image, {660, 450}, 200);
    return fixtures::softened(image, 2.0);
  }

  static double largest_difference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

  std::mutex lock;
  int initiated = 0;
  std::vector<std::string> uploads;
  std::vector<std::pair<std::string, Json>> submitted;
};

TEST_F(NanoFaceCrop, FalEditsTheFaceCropAndOnlyTheFaceBoxOfTheSourceChanges) {
  const cv::Mat source = portrait();
  const imaging::FaceBox box = imaging::face_bbox(source);
  const cv::Rect area(box.x, box.y, box.width, box.height);
  // The detector found the face, not the whole picture.
  ASSERT_LT(area.area(), source.cols * source.rows / 4);

  const std::vector<cv::Mat> results = edit(source, R"({"model": "nano-banana-2", "crop_face": true})");
  ASSERT_EQ(results.size(), 1u);
  const cv::Mat& out = results[0];
  ASSERT_EQ(out.size(), source.size());
  ASSERT_EQ(out.type(), CV_8UC3);

  // fal received the crop, at the prepared crop's size.
  const cv::Mat sent = uploaded(0);
  EXPECT_EQ(sent.size(), imaging::prep_crop(source, 1024).crop.size());
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].first, "nano-banana-2/edit");
  EXPECT_EQ(submitted[0].second["image_urls"], Json::array({"https://fal.media/files/0.png"}));
  EXPECT_EQ(submitted[0].second["prompt"], "sharpen the eyes");
  EXPECT_EQ(spends, 1);

  // Outside the face box the source is untouched; inside it (no soft blend)
  // the edited image replaced the face.
  cv::Mat outside_mask(source.size(), CV_8U, cv::Scalar(255));
  outside_mask(area).setTo(0);
  cv::Mat outside_out, outside_source;
  out.copyTo(outside_out, outside_mask);
  source.copyTo(outside_source, outside_mask);
  EXPECT_EQ(largest_difference(outside_out, outside_source), 0.0);
  EXPECT_LE(largest_difference(out(area), cv::Mat(area.size(), CV_8UC3, EDITED_COLOUR)), 1.0);
}

TEST_F(NanoFaceCrop, ATransparentSourceSendsItsCropWithAlphaAndNoFaceMeansTheWholeImage) {
  // The crop of a source with alpha keeps its alpha on the way to fal.
  cv::Mat with_alpha;
  cv::cvtColor(portrait(), with_alpha, cv::COLOR_BGR2BGRA);
  // A half-transparent band across the face.
  cv::Mat band = with_alpha(cv::Rect(0, 440, with_alpha.cols, 20));
  std::vector<cv::Mat> planes;
  cv::split(band, planes);
  planes[3].setTo(128);
  cv::merge(planes, band);
  const std::vector<cv::Mat> kept = edit(with_alpha, R"({"model": "nano-banana-pro", "crop_face": true})");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].size(), with_alpha.size());
  cv::Mat colour;
  cv::cvtColor(with_alpha, colour, cv::COLOR_BGRA2BGR);
  const cv::Mat sent = uploaded(0);
  EXPECT_EQ(sent.channels(), 4);
  EXPECT_EQ(sent.size(), imaging::prep_crop(colour, 1024).crop.size());

  // No face: the box is the whole image, so the whole source is replaced by
  // fal's image brought to the source's size.
  const cv::Mat plain(300, 420, CV_8UC3, cv::Scalar(90, 120, 200));
  const std::vector<cv::Mat> replaced = edit(plain, R"({"model": "nano-banana-2", "crop_face": true})");
  ASSERT_EQ(replaced.size(), 1u);
  ASSERT_EQ(replaced[0].size(), plain.size());
  EXPECT_LE(largest_difference(replaced[0], cv::Mat(plain.size(), CV_8UC3, EDITED_COLOUR)), 1.0);

  // Without the mode the whole source goes to fal and its answer comes back
  // at fal's size.
  const std::vector<cv::Mat> whole = edit(portrait(), R"({"model": "nano-banana-2"})");
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].size(), EDITED_SIZE);
  EXPECT_EQ(uploaded(2).size(), cv::Size(1280, 960));
  EXPECT_EQ(spends, 3);
}

}  // namespace fal_image_edits_test
}  // namespace tessary::provider_frame
