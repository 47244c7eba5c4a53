// Stitch Restore on the real service: graphs posted to /api/run over a
// loopback port with Image Input fixtures in the profile's own folder (and
// painted masks beside them), each job followed through its event stream and
// the restored pixels read back from the image store; the node's row in the
// schema and its validation; admission refusing mask files outside the
// approved folders.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/json_text.hpp"
#include "image_io/pixel_convert.hpp"
#include "support/alignment_fixtures.hpp"
#include "support/service_runs.hpp"

namespace tessary::server::restore_graph_runs_test {
namespace {

using namespace server::testing;

// An 8-bit BGR picture as an opaque canonical array.
PixelArray opaque(const cv::Mat& bgr) {
  return image_io::combine_bgr_alpha(bgr, cv::Mat(bgr.size(), CV_8U, cv::Scalar(255)));
}

// A grey picture (CV_8UC1) as an opaque canonical array.
PixelArray grey_picture(const cv::Mat& grey) {
  cv::Mat bgr;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  return opaque(bgr);
}

cv::Mat bgr_of(const PixelArray& pixels) { return image_io::split_bgr_alpha_u8(pixels).bgr; }

// How much brighter `a` is than `b` over `area`, on average.
double mean_lift(const cv::Mat& a, const cv::Mat& b, const cv::Rect& area) {
  cv::Mat a_real;
  cv::Mat b_real;
  a(area).convertTo(a_real, CV_32F);
  b(area).convertTo(b_real, CV_32F);
  const cv::Scalar lift = cv::mean(a_real - b_real);
  return (lift[0] + lift[1] + lift[2]) / 3.0;
}

// The mean absolute difference of two BGR images over `area`.
double mean_difference(const cv::Mat& a, const cv::Mat& b, const cv::Rect& area) {
  cv::Mat difference;
  cv::absdiff(a(area), b(area), difference);
  const cv::Scalar mean = cv::mean(difference);
  return (mean[0] + mean[1] + mean[2]) / 3.0;
}

Json restore_graph(const std::string& wide, const std::string& clean, const Json& params = Json::object()) {
  return graph_of(
      Json::array({node("wide", "image_source", {{"path", wide}}), node("clean", "image_source", {{"path", clean}}),
                   node("restore", "restore", params)}),
      Json::array({edge("wide", "image", "restore", "stitching"), edge("clean", "image", "restore", "main")}));
}

// Anchor pairs at the given fractions of a 160 x 120 clean image, each
// landing where a pixel-centred doubling puts it on a 320 x 240 wide image
// (half a wide pixel further).
Json anchors_at(const std::vector<std::array<double, 2>>& points) {
  Json pairs = Json::array();
  for (const auto& p : points) {
    pairs.push_back({{"main", {p[0], p[1]}}, {"stitching", {p[0] + 0.5 / 320.0, p[1] + 0.5 / 240.0}}});
  }
  return Json{{"pairs", pairs}};
}

class RestoreRuns : public ServiceRuns {
 protected:
  // A textured 320 x 240 wide picture.
  const cv::Mat wide_ = fixtures::textured_scene({320, 240}, 21);

  // The wide picture at half size, `brighter` levels brighter: two renders
  // of one framing, so the registered-frame shortcut aligns them.
  cv::Mat registered_clean(int brighter = 0) const {
    cv::Mat half;
    cv::resize(wide_, half, {160, 120}, 0, 0, cv::INTER_AREA);
    half += cv::Scalar::all(brighter);
    return half;
  }

  // A rotated, smaller view of the middle of the wide picture: only SIFT
  // features align it.
  cv::Mat sift_clean() const {
    return fixtures::clean_view(wide_, fixtures::similarity(1.0, 6.0, {180, 130}, {160, 120}), {180, 130});
  }

  std::string wide_file() { return fixture("wide.png", opaque(wide_)); }

  std::vector<std::string> progress_of(const std::vector<Event>& events) {
    return messages(events, "progress", "restore");
  }

  PixelArray restored(const std::vector<Event>& events) { return stitched_pixels(events, "restore"); }
};

TEST_F(RestoreRuns, ARegisteredPairIsRestoredOntoTheReference) {
  const std::string clean = fixture("clean.png", opaque(registered_clean()));
  const auto events = run(restore_graph(wide_file(), clean));
  ASSERT_EQ(result()["status"], "done") << all_text(events);
  const auto progress = progress_of(events);
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0], "Stitch Restore: matching features at 3200px");
  EXPECT_THAT(progress[1], ::testing::MatchesRegex("Stitch Restore: registered frame at (9[4-9]|100)% confidence; "
                                                   "blending the high-quality result"));
  EXPECT_EQ(progress[2], "Stitch Restore: complete");
  const Json descriptor = preview_of(events, "restore");
  EXPECT_EQ(descriptor["name"], "restored_clean.png");
  EXPECT_EQ(descriptor["width"], 320);
  EXPECT_EQ(descriptor["height"], 240);
  EXPECT_EQ(descriptor["bit_depth"], 8);
  EXPECT_EQ(descriptor["has_alpha"], false);
  const PixelArray out = restored(events);
  EXPECT_LT(mean_difference(bgr_of(out), wide_, {30, 30, 260, 180}), 4.0);
}

TEST_F(RestoreRuns, ASiftPairLandsOnTheWideImage) {
  const std::string clean = fixture("clean.png", opaque(sift_clean()));
  const auto events = run(restore_graph(wide_file(), clean, {{"match_resolution", "1600"}}));
  ASSERT_EQ(result()["status"], "done") << result().dump();
  const auto progress = progress_of(events);
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0], "Stitch Restore: matching features at 1600px");
  EXPECT_THAT(progress[1], ::testing::MatchesRegex("Stitch Restore: SIFT features at [0-9]+% confidence; blending the "
                                                   "high-quality result"));
  const cv::Mat out = bgr_of(restored(events));
  // Inside the overlap the restored image is the scene again; outside it the
  // reference is untouched.
  EXPECT_LT(mean_difference(out, wide_, {110, 80, 100, 80}), 6.0);
  EXPECT_LE(cv::norm(out(cv::Rect(0, 0, 40, 240)), wide_(cv::Rect(0, 0, 40, 240)), cv::NORM_INF), 1.0);
}

// Deep samples are reduced to 8 bits; the result keeps the Stitch Image's
// profile and, over a reference with alpha, says it has alpha.
TEST_F(RestoreRuns, DeepInputsGiveAnEightBitResultWithTheStitchImagesProfile) {
  const std::string icc = fixtures::icc_profile("RGB ", 9);
  cv::Mat deep;
  registered_clean().convertTo(deep, CV_16U, 257.0);
  const PixelArray clean_pixels = image_io::to_bgra(deep);
  const std::string clean = fixture("deep.png", clean_pixels, false, icc);
  const std::string wide = fixture("wide.png", opaque(wide_), true);
  const auto events = run(restore_graph(wide, clean));
  ASSERT_EQ(result()["status"], "done") << result().dump();
  const Json descriptor = preview_of(events, "restore");
  EXPECT_EQ(descriptor["name"], "restored_deep.png");
  EXPECT_EQ(descriptor["bit_depth"], 8);
  EXPECT_EQ(descriptor["has_alpha"], true);
  const ImageResult handle = image_from_descriptor(descriptor, *app_->state().paths);
  EXPECT_EQ(image_store().load_icc(handle), icc);
  EXPECT_LT(mean_difference(bgr_of(restored(events)), wide_, {30, 30, 260, 180}), 4.0);
}

// The stitched image alone: transparent where the clean image does not
// reach, flagged as having alpha.
TEST_F(RestoreRuns, WithoutTheOriginalBelowTheSurroundingsAreTransparent) {
  const std::string clean = fixture("clean.png", opaque(sift_clean()));
  const auto events = run(restore_graph(wide_file(), clean, {{"show_original_below", false}}));
  ASSERT_EQ(result()["status"], "done") << result().dump();
  EXPECT_EQ(preview_of(events, "restore")["has_alpha"], true);
  const PixelArray out = restored(events);
  EXPECT_EQ(test::sample_at(out, 5, 5, 3), 0);
  EXPECT_EQ(test::sample_at(out, 160, 120, 3), 255);
}

// A painted composite mask limits the composite in clean space, a
// destination mask in wide space; the clean image is 30 levels brighter than
// the reference so that what was pasted shows.
TEST_F(RestoreRuns, CompositeAndDestinationMasksChooseWhatIsPasted) {
  const std::string wide = wide_file();
  const std::string clean = fixture("clean.png", opaque(registered_clean(30)));
  const cv::Rect left(30, 60, 80, 120);
  const cv::Rect right(210, 60, 80, 120);

  auto events = run(restore_graph(wide, clean));
  ASSERT_EQ(result()["status"], "done") << result().dump();
  cv::Mat out = bgr_of(restored(events));
  EXPECT_GT(mean_lift(out, wide_, left), 25.0);
  EXPECT_GT(mean_lift(out, wide_, right), 25.0);

  cv::Mat clean_paint(120, 160, CV_8U, cv::Scalar(0));
  clean_paint.colRange(0, 80).setTo(255);
  events = run(restore_graph(wide, clean, {{"manual_mask_path", fixture("paint.png", grey_picture(clean_paint))}}));
  ASSERT_EQ(result()["status"], "done") << result().dump();
  out = bgr_of(restored(events));
  EXPECT_GT(mean_lift(out, wide_, left), 25.0);
  EXPECT_LT(mean_difference(out, wide_, right), 1.0);

  // Painted at another resolution, in wide space, with no transform.
  cv::Mat wide_paint(60, 80, CV_8U, cv::Scalar(0));
  wide_paint.colRange(40, 80).setTo(255);
  events =
      run(restore_graph(wide, clean, {{"composite_mask_path", fixture("destination.png", grey_picture(wide_paint))}}));
  ASSERT_EQ(result()["status"], "done") << result().dump();
  out = bgr_of(restored(events));
  EXPECT_LT(mean_difference(out, wide_, left), 1.0);
  EXPECT_GT(mean_lift(out, wide_, right), 25.0);
}

TEST_F(RestoreRuns, AlignmentAnchorsWithAndWithoutSift) {
  const std::string wide = wide_file();
  const std::string clean = fixture("clean.png", opaque(registered_clean(30)));
  const cv::Rect middle(60, 60, 200, 120);
  auto events = run(restore_graph(wide, clean));
  ASSERT_EQ(result()["status"], "done") << result().dump();
  const cv::Mat registered = bgr_of(restored(events));
  const Json four = anchors_at({{0.1, 0.1}, {0.9, 0.12}, {0.88, 0.9}, {0.12, 0.85}});

  events = run(restore_graph(wide, clean, {{"alignment_anchor_pairs", four}, {"alignment_anchor_use_sift", false}}));
  ASSERT_EQ(result()["status"], "done") << result().dump();
  EXPECT_EQ(progress_of(events)[1], "Stitch Restore: affine+anchors; blending the high-quality result");
  cv::Mat out = bgr_of(restored(events));
  EXPECT_GT(mean_lift(out, wide_, middle), 25.0);
  EXPECT_LT(mean_difference(out, registered, middle), 3.0);

  events = run(restore_graph(wide, clean, {{"alignment_anchor_pairs", four}}));
  ASSERT_EQ(result()["status"], "done") << result().dump();
  EXPECT_TRUE(progress_of(events)[1].starts_with("Stitch Restore: registered frame at ")) << progress_of(events)[1];
  out = bgr_of(restored(events));
  EXPECT_LT(mean_difference(out, registered, middle), 3.0);

  // Too few anchors, anchors on one line, and a point that is no pair of
  // numbers fail the node with their messages.
  struct Case {
    Json params;
    std::string message;
  };
  const Case cases[] = {
      {{{"alignment_anchor_pairs", anchors_at({{0.1, 0.1}, {0.9, 0.9}})}, {"alignment_anchor_use_sift", false}},
       "Alignment anchors require at least 3 point pairs."},
      {{{"alignment_anchor_pairs", anchors_at({{0.1, 0.1}, {0.3, 0.3}, {0.6, 0.6}, {0.9, 0.9}})},
        {"alignment_anchor_use_sift", false},
        {"affine", false}},
       "Could not solve the alignment anchors."},
      {{{"alignment_anchor_pairs", Json{{"pairs", {{{"main", {0.1, 0.2, 0.3}}, {"stitching", {0.1, 0.2}}}}}}}},
       "Each anchor point must be two finite numbers."},
  };
  for (const Case& c : cases) {
    const auto failed = run(restore_graph(wide, clean, c.params));
    EXPECT_EQ(messages(failed, "item_failed", "restore"), std::vector<std::string>{c.message}) << c.params.dump();
  }
}

// Nothing to match on a flat reference: the primary and the structural
// fallback both fail, and the node reports both in one message.
TEST_F(RestoreRuns, AFlatReferenceFailsWithTheCombinedMessage) {
  const std::string wide = fixture("flat.png", opaque(cv::Mat(240, 320, CV_8UC3, cv::Scalar(90, 120, 150))));
  const std::string clean = fixture("clean.png", opaque(sift_clean()));
  const auto events = run(restore_graph(wide, clean));
  EXPECT_NE(result()["status"], "done") << result().dump();
  const auto failed = messages(events, "item_failed", "restore");
  ASSERT_EQ(failed.size(), 1u) << all_text(events);
  EXPECT_TRUE(failed[0].starts_with("Not enough features detected to align the images. Structural fallback: "))
      << failed[0];
}

// A painted mask edited in place under the same path is read again: the
// second run is no cache hit and follows the new paint.
TEST_F(RestoreRuns, AMaskEditedInPlaceIsReadAgain) {
  const std::string wide = wide_file();
  const std::string clean = fixture("clean.png", opaque(registered_clean(30)));
  cv::Mat paint(120, 160, CV_8U, cv::Scalar(0));
  paint.colRange(0, 80).setTo(255);
  const std::string mask = fixture("paint.png", grey_picture(paint));
  const Json graph = restore_graph(wide, clean, {{"manual_mask_path", mask}});
  const cv::Rect left(30, 60, 80, 120);
  auto events = run(graph);
  ASSERT_EQ(result()["status"], "done") << result().dump();
  EXPECT_GT(mean_lift(bgr_of(restored(events)), wide_, left), 25.0);

  paint.setTo(0);
  paint.colRange(80, 160).setTo(255);
  fixture("paint.png", grey_picture(paint));
  events = run(graph);
  ASSERT_EQ(result()["status"], "done") << result().dump();
  EXPECT_TRUE(messages(events, "item_cached", "restore").empty());
  EXPECT_LT(mean_difference(bgr_of(restored(events)), wide_, left), 1.0);
}

TEST_F(RestoreRuns, AnUnreadablePaintedMaskIsReportedAndTheRunGoesOn) {
  const std::string clean = fixture("clean.png", opaque(registered_clean()));
  const fs::path broken = temp_.path() / "data" / "fixtures" / "broken.png";
  test::spit(broken, "not a png");
  const auto events = run(restore_graph(wide_file(), clean, {{"warp_mask_path", broken.string()}}));
  ASSERT_EQ(result()["status"], "done") << result().dump();
  EXPECT_EQ(messages(events, "node_warning", "restore"),
            std::vector<std::string>{"Warp region was left out because " + broken.string() +
                                     " could not be read as an image."});
}

// Every member that names a mask file is checked by admission: a file
// outside the approved folders is refused before anything runs.
TEST_F(RestoreRuns, MaskFilesOutsideTheApprovedFoldersAreRefused) {
  const std::string wide = wide_file();
  const std::string clean = fixture("clean.png", opaque(registered_clean()));
  const fs::path outside = temp_.path() / "outside" / "mask.png";
  write_png(outside, grey_picture(cv::Mat(120, 160, CV_8U, cv::Scalar(255))));
  for (const char* member : {"composite_mask_path", "warp_mask_path", "align_mask_path", "manual_mask_path"}) {
    const auto answer = post("/api/run", Json{{"graph", restore_graph(wide, clean, {{member, outside.string()}})}});
    ASSERT_EQ(answer.status, 422) << member << " " << answer.body;
    EXPECT_EQ(core::parse_json(answer.body)["code"], "source_not_authorized") << member;
  }
}

TEST_F(RestoreRuns, TheSchemaRowAndValidation) {
  const auto answer = get("/api/nodes");
  ASSERT_EQ(answer.status, 200);
  Json row;
  const Json schema = core::parse_json(answer.body);
  for (const auto& n : schema["nodes"]) {
    if (n["type"] == "restore") row = n;
  }
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["label"], "Stitch Restore");
  EXPECT_EQ(row["category"], "Stitch Restore");
  EXPECT_EQ(row["behavior"], "map");
  EXPECT_EQ(row["version"], "2");
  EXPECT_EQ(row["reactive"], true);
  EXPECT_EQ(row["cache_retention"], "latest_per_node");
  ASSERT_EQ(row["params"].size(), 36u);
  for (const auto& p : row["params"]) {
    if (p["name"] == "composite_transparency_distance" || p["name"] == "composite_transparency_transition") {
      EXPECT_EQ(p["slider_maximum"], 300) << p.dump();
      EXPECT_TRUE(!p.contains("maximum") || p["maximum"].is_null()) << p.dump();
    }
  }
  std::vector<std::string> inputs;
  for (const auto& port : row["inputs"]) inputs.push_back(port["name"]);
  EXPECT_EQ(inputs, (std::vector<std::string>{"stitching", "main"}));

  const std::string wide = wide_file();
  const std::string clean = fixture("clean.png", opaque(registered_clean()));
  const auto validate = [&](const Json& graph) { return core::parse_json(post("/api/graph/validate", graph).body); };
  EXPECT_EQ(validate(restore_graph(wide, clean))["valid"], true);
  EXPECT_EQ(validate(restore_graph(wide, clean, {{"composite_transparency_distance", 500}}))["valid"], true);
  for (const Json& bad : {Json{{"feather", 301}}, Json{{"erode", -201}}, Json{{"ratio", 0.96}},
                          Json{{"match_resolution", "2000"}}, Json{{"feather", 20.0}}}) {
    EXPECT_EQ(validate(restore_graph(wide, clean, bad))["valid"], false) << bad.dump();
  }
  Json one_input = restore_graph(wide, clean);
  one_input["edges"].erase(1);
  EXPECT_EQ(validate(one_input)["valid"], false);
}

}  // namespace
}  // namespace tessary::server::restore_graph_runs_test
