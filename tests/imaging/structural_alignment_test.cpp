/*
 * Runs the structural fallback end to end on synthetic view pairs whose true transform is known,
 * then checks its building blocks alone: ratio clamp, resolution ladder, similarity fits and
 * candidate measures. The end-to-end cases cover a one-rung ladder, a two-rung agreement, a
 * refusal that carries rescue pairs and a plain failure. For the fits, grid_points and mapped
 * produce exact correspondences, so errors can be held to tiny tolerances or provoked on purpose.
 * Tests share the pair from similarity_pair and must leave it unmodified.
 */
#include "imaging/internal/structural_alignment.hpp"

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/error.hpp"
#include "imaging/feature_alignment.hpp"
#include "support/alignment_fixtures.hpp"

namespace tessary::imaging::internal {
namespace {

// A 350 x 260 clean view of a textured 500 x 375 scene, turned by -6 degrees
// and enlarged 1.1 times: both images fit under every rung, so the ladder has
// one rung.
const fixtures::ViewPair& similarity_pair() {
  // Built on first use and then reused, since C++ initialises a function-local static once even
  // when several threads arrive together.
  static const fixtures::ViewPair pair =
      fixtures::view_pair({500, 375}, 21, fixtures::similarity(1.1, -6.0, {350, 260}, {252.5, 185.0}), {350, 260});
  return pair;
}

TEST(StructuralFallback, FindsTheSimilarityAndRepeatsItExactly) {
  const fixtures::ViewPair& pair = similarity_pair();
  const AlignmentResult first = structural_feature_fallback(pair.clean, pair.wide, {});
  AlignmentResult second;
  // The repeat runs on a fresh thread, so a result that leaned on per-thread state, such as
  // OpenCV's thread-local random generator, could differ here. The join must come before any read
  // of second, which the other thread writes.
  std::thread other([&] { second = structural_feature_fallback(pair.clean, pair.wide, {}); });
  other.join();

  EXPECT_LE(fixtures::mean_corner_error(first.matrix, pair.truth, pair.clean.size()), 1.5);
  // Accuracy against the truth gets a tolerance, but the two runs must match exactly, element by
  // element.
  EXPECT_EQ(second.matrix, first.matrix);
  // Comparing the serialised reports makes each key listed further down repeat too, rescue pairs
  // included.
  EXPECT_EQ(alignment_info_json(second.info), alignment_info_json(first.info));

  const AlignmentInfo& info = first.info;
  EXPECT_EQ(info.mode, AlignmentMode::affine);
  EXPECT_EQ(info.alignment_method, AlignmentMethod::structural_consensus);
  EXPECT_FALSE(info.alignment_confidence.has_value());
  EXPECT_FALSE(info.masked_keypoints_clean.has_value());
  EXPECT_FALSE(info.alignment_primary_failure.has_value());
  EXPECT_LE(info.good_matches, 160);
  EXPECT_GE(info.inliers, 12);
  // inl_mask runs parallel to good, one flag per match, whereas src_inliers holds rows for the
  // inliers alone.
  EXPECT_EQ(info.inl_mask.size(), info.good.size());
  EXPECT_EQ(info.src_inliers.rows, info.inliers);
  EXPECT_EQ(info.cs.size(), pair.clean.size());
  ASSERT_TRUE(info.fallback.has_value());
  const StructuralFallbackFacts& facts = *info.fallback;
  // One rung, so the lone candidate was accepted on its own.
  EXPECT_EQ(facts.resolutions_tried, std::vector<int>{1600});
  EXPECT_EQ(facts.resolution, 1600);
  EXPECT_FALSE(facts.consensus_error.has_value());
  // Empty options were passed, so this is the default ratio after clamping; it lies inside the
  // range and comes through unchanged.
  EXPECT_DOUBLE_EQ(facts.fallback_ratio, 0.72);
  EXPECT_DOUBLE_EQ(facts.inlier_ratio, static_cast<double>(info.inliers) / info.good_matches);
  EXPECT_GE(facts.source_coverage, 0.05);
  EXPECT_LT(facts.reprojection_median, 2.0);
  ASSERT_EQ(facts.rescue_pairs.size(), 6u);
  // Rescue pairs are ordered by their second main coordinate; equal values are allowed.
  for (std::size_t i = 1; i < facts.rescue_pairs.size(); ++i) {
    EXPECT_LE(facts.rescue_pairs[i - 1].main[1], facts.rescue_pairs[i].main[1]);
  }

  const nlohmann::ordered_json json = alignment_info_json(info);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  // ordered_json iterates in insertion order, so this pins the order of the keys as well as their
  // names. Optional values keep their key and are written as null, as the consensus error is
  // below.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "keypoints_clean", "keypoints_wide", "masked_keypoints_clean", "good_matches", "inliers", "mode",
                      "alignment_method", "alignment_confidence", "alignment_inlier_ratio", "alignment_fallback",
                      "alignment_resolution", "alignment_fallback_ratio", "alignment_resolutions_tried",
                      "alignment_consensus_error", "alignment_source_coverage", "alignment_destination_coverage",
                      "alignment_reprojection_median", "alignment_rescue_pairs"}));
  EXPECT_TRUE(json["alignment_consensus_error"].is_null());
  EXPECT_EQ(json["alignment_resolutions_tried"], nlohmann::ordered_json::array({1600}));
  EXPECT_EQ(json["alignment_rescue_pairs"]["pairs"].size(), 6u);
}

TEST(StructuralFallback, StopsAtTheFirstTwoRungsThatAgree) {
  // A wide image of 2000 pixels gives the ladder [1600, 2400]; the wide work
  // image of the first rung is reduced, the clean one is not.
  const cv::Size clean_size(900, 660);
  // At 1600 the wide image shrinks by 0.8 to 1600 x 1200; at 2400 both images fit and keep their
  // full size. The two candidates therefore come from different pixels, which gives their
  // agreement some weight.
  const auto [wide, clean, truth] =
      fixtures::view_pair({2000, 1500}, 31, fixtures::similarity(1.6, 4.0, clean_size, {1010.0, 740.0}), clean_size);

  const AlignmentResult result = structural_feature_fallback(clean, wide, {.ratio = 0.8});
  ASSERT_TRUE(result.info.fallback.has_value());
  const StructuralFallbackFacts& facts = *result.info.fallback;
  EXPECT_EQ(facts.resolutions_tried, (std::vector<int>{1600, 2400}));
  // Present because two candidates were compared; in the one-rung test the same field is empty.
  ASSERT_TRUE(facts.consensus_error.has_value());
  EXPECT_LE(*facts.consensus_error, 0.02);
  EXPECT_DOUBLE_EQ(facts.fallback_ratio, 0.8);
  EXPECT_LE(fixtures::mean_corner_error(result.matrix, truth, clean_size), 1.0);
}

TEST(StructuralFallback, AWeakLoneCandidateIsRefusedWithRescuePairs) {
  // Features only in a small window of the clean image: a candidate forms,
  // but its inliers cover too little of the clean image to stand alone.
  const fixtures::ViewPair& pair = similarity_pair();
  // cv::Mat takes rows before columns, so this matches the 350 x 260 clean image. The window holds
  // 75 x 60 = 4500 of 91000 pixels, about 4.9 %, and the message pattern below accepts a source
  // coverage of 4.9 % at most.
  cv::Mat mask(260, 350, CV_32F, cv::Scalar(0.0));
  mask(cv::Rect(150, 100, 75, 60)).setTo(1.0);
  try {
    structural_feature_fallback(pair.clean, pair.wide, {.align_mask = mask});
    // FAIL records the failure and returns from the test without throwing, so the catch below
    // cannot swallow it.
    FAIL() << "expected a refusal";
  } catch (const AlignmentRescueError& error) {
    // Match counts depend on the detected features, so they are left open while the wording and
    // the ladder are fixed.
    EXPECT_THAT(
        error.message(),
        ::testing::MatchesRegex(
            R"(Structural alignment did not repeat consistently across the bounded resolution ladder \[1600\]\. )"
            R"(Best candidate: [0-9]+ inliers from [0-9]+ mutual matches, [0-4]\.[0-9]% source coverage\. )"
            R"(Use Alignment Rescue or Alignment Anchors\.)"));
    ASSERT_FALSE(error.rescue_pairs().empty());
    for (const RescuePair& rescue : error.rescue_pairs()) {
      // main[0] is a fraction of the clean width: the window runs from 150/350 = 0.429 to 225/350
      // = 0.643. The slack of 0.01 is 3.5 pixels.
      EXPECT_GE(rescue.main[0], 150.0 / 350 - 0.01);
      EXPECT_LE(rescue.main[0], 225.0 / 350 + 0.01);
    }
  }
}

TEST(StructuralFallback, WithoutAnyCandidateTheErrorIsPlain) {
  const cv::Mat clean = fixtures::textured_scene({300, 200}, 9);
  // A uniform image has no texture to detect, so no rung can form even a weak candidate.
  const cv::Mat flat(200, 300, CV_8UC3, cv::Scalar(40, 50, 60));
  try {
    structural_feature_fallback(clean, flat, {});
    FAIL() << "expected a failure";
  } catch (const RuntimeError& error) {
    // Catching by reference would also accept a derived error, so the kind is compared to prove
    // that this is the plain one.
    EXPECT_STREQ(error.kind(), "RuntimeError");
    EXPECT_EQ(error.message(),
              "Structural alignment found no geometrically distributed candidate across the bounded resolution "
              "ladder [1600]. Use Alignment Rescue or Alignment Anchors.");
  }
}

TEST(StructuralFallback, RatioIsClampedToItsRange) {
  // Values outside 0.5 to 0.85 are pulled to the nearer end, and the ends themselves pass
  // unchanged.
  const std::pair<double, double> cases[] = {{0.95, 0.85}, {0.3, 0.5}, {0.72, 0.72}, {0.5, 0.5}, {0.85, 0.85}};
  for (const auto& [given, used] : cases) EXPECT_DOUBLE_EQ(fallback_ratio(given), used) << given;
}

TEST(StructuralFallback, LadderKeepsDistinctGeometriesInOrder) {
  struct Case {
    const char* name;
    cv::Size clean;
    cv::Size wide;
    int max_work_dim;
    std::vector<int> rungs;
  };
  // The requested size, clamped to 800..4096, comes first, followed by those of 1600, 2400, 3200
  // and 4096 that give new work sizes. Images are not enlarged to a rung: with a wide side of
  // 2000, rung 2400 already means full size, so 3200 and 4096 would repeat it and are dropped.
  const Case cases[] = {
      {"large, 1600 first and not repeated", {4096, 3072}, {6000, 4000}, 1600, {1600, 2400, 3200, 4096}},
      {"above the cap, clamped and listed first", {4096, 3072}, {6000, 4000}, 5000, {4096, 1600, 2400, 3200}},
      {"below the floor", {4096, 3072}, {6000, 4000}, 300, {800, 1600, 2400, 3200, 4096}},
      {"both small: one rung", {800, 600}, {640, 480}, 1600, {1600}},
      {"small below the floor: one rung", {800, 600}, {640, 480}, 100, {800}},
      {"wide of 2000: two rungs", {900, 600}, {2000, 1500}, 1600, {1600, 2400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> rungs;
    for (const LadderRung& rung : feature_resolution_ladder(c.clean, c.wide, c.max_work_dim)) {
      rungs.push_back(rung.resolution);
    }
    EXPECT_EQ(rungs, c.rungs);
  }
  // The odd wide size shows the rounding: 4001 x 1600 / 6001 = 1066.76 becomes 1067, where
  // truncation would give 1066.
  const std::vector<LadderRung> ladder = feature_resolution_ladder({4096, 3072}, {6001, 4001}, 1600);
  EXPECT_EQ(ladder[0].clean_size, cv::Size(1600, 1200));
  EXPECT_EQ(ladder[0].wide_size, cv::Size(1600, 1067));
}

// Points of a 200 x 150 work image and their images under a similarity.
std::vector<cv::Point2d> grid_points() {
  std::vector<cv::Point2d> out;
  // Thirty points on a slightly skewed grid. The largest coordinates are 10 + 175 + 12 = 197 and
  // 12 + 120 + 10 = 142, so the whole grid stays inside 200 x 150.
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) out.emplace_back(10.0 + 35.0 * x + 3.0 * y, 12.0 + 30.0 * y + 2.0 * x);
  }
  return out;
}

std::vector<cv::Point2d> mapped(const cv::Matx33d& m, const std::vector<cv::Point2d>& points) {
  std::vector<cv::Point2d> out;
  for (const cv::Point2d& p : points) {
    // The third component is dropped without a division, which holds only while the last row of
    // the matrix is 0, 0, 1, as in a similarity.
    const cv::Vec3d h = m * cv::Vec3d(p.x, p.y, 1.0);
    out.emplace_back(h[0], h[1]);
  }
  return out;
}

TEST(DeterministicSimilarity, RecoversAnExactSimilarityDespiteOutliers) {
  const cv::Matx33d truth = fixtures::similarity(1.3, 12.0, {200, 150}, {160.0, 110.0});
  const std::vector<cv::Point2d> clean = grid_points();
  std::vector<cv::Point2d> wide = mapped(truth, clean);
  // A third of the matches point somewhere else entirely.
  for (std::size_t i = 0; i < wide.size(); i += 3) wide[i] += cv::Point2d(40.0 + i, -25.0);

  const std::optional<SimilarityFit> fit = deterministic_similarity(clean, wide, {200, 150}, {320, 240});
  ASSERT_TRUE(fit.has_value());
  // So tight a bound is reachable only if the displaced matches have no share in the final fit.
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(fit->matrix(r, c), truth(r, c), 1e-9);
  }
  // Indices 0, 3, ..., 27 were displaced, ten of thirty, which leaves twenty. The flags follow the
  // input order.
  EXPECT_EQ(fit->inliers, 20);
  for (std::size_t i = 0; i < wide.size(); ++i) EXPECT_EQ(fit->inlier_flags[i], i % 3 == 0 ? 0 : 1) << i;
}

TEST(DeterministicSimilarity, RefusesTooFewOrTooCrowdedPoints) {
  const cv::Matx33d truth = fixtures::similarity(1.0, 0.0, {200, 150}, {100.0, 75.0});
  const std::vector<cv::Point2d> three{{10, 10}, {150, 20}, {90, 130}};
  // Three exact pairs would determine a similarity, yet they are below the number of matches the
  // method demands.
  EXPECT_FALSE(deterministic_similarity(three, mapped(truth, three), {200, 150}, {200, 150}));
  // All clean points closer together than 2 % of the diagonal.
  const std::vector<cv::Point2d> crowded{{50, 50}, {51, 50}, {50, 51}, {52, 52}, {51, 52}};
  // The diagonal of 200 x 150 is 250, so the limit is 5 pixels; the farthest two points here are
  // 2.83 apart.
  EXPECT_FALSE(deterministic_similarity(crowded, mapped(truth, crowded), {200, 150}, {200, 150}));
  // Spread enough apart but covering too little of the clean image (a line).
  const std::vector<cv::Point2d> line{{10, 50}, {60, 50}, {110, 50}, {160, 50}, {190, 50}};
  // These points span 180 pixels but enclose no area.
  EXPECT_FALSE(deterministic_similarity(line, mapped(truth, line), {200, 150}, {200, 150}));
}

TEST(DeterministicSimilarity, LeastSquaresNeedsFullRank) {
  // Coincident points fix neither scale nor rotation, so the fit returns nothing instead of an
  // arbitrary matrix; empty input ends the same way.
  const std::vector<cv::Point2d> same{{5, 5}, {5, 5}, {5, 5}, {5, 5}};
  EXPECT_FALSE(fit_similarity_least_squares(same, same).has_value());
  EXPECT_FALSE(fit_similarity_least_squares({}, {}).has_value());
  const std::vector<cv::Point2d> two{{0, 0}, {10, 0}};
  // Two pairs are the minimum for the four unknowns. The step (10, 0) becomes (0, 10), a quarter
  // turn at scale 1, and the origin lands on (5, 5).
  const std::vector<cv::Point2d> turned{{5, 5}, {5, 15}};
  const std::optional<cv::Matx33d> fit = fit_similarity_least_squares(two, turned);
  ASSERT_TRUE(fit.has_value());
  EXPECT_NEAR((*fit)(0, 0), 0.0, 1e-12);
  EXPECT_NEAR((*fit)(1, 0), 1.0, 1e-12);
  EXPECT_NEAR((*fit)(0, 2), 5.0, 1e-12);
}

TEST(CandidateMeasures, ScoreAgreementAndVisibility) {
  // The summands saturate: at the rates of the next line, a third argument of 400 in place of 20
  // would by itself push the total beyond 3.6.
  EXPECT_DOUBLE_EQ(candidate_score(0.9, 0.9, 400, 1.0), 3.6);
  EXPECT_DOUBLE_EQ(candidate_score(0.1, 0.05, 20, 0.5), 0.2 + 0.15 + 0.5 + 0.5);

  const std::vector<cv::Point2d> quad{{10, 10}, {110, 10}, {110, 80}, {10, 80}};
  std::vector<cv::Point2d> shifted = quad;
  for (cv::Point2d& p : shifted) p += cv::Point2d(6.0, 8.0);  // 10 px everywhere
  EXPECT_DOUBLE_EQ(candidate_agreement(quad, quad, {400, 300}), 0.0);
  // Agreement is an error, so lower is better: the corner distance of 10 is divided by the
  // 500-pixel diagonal of 400 x 300, giving 0.02.
  EXPECT_DOUBLE_EQ(candidate_agreement(quad, shifted, {400, 300}), 10.0 / 500.0);

  struct Case {
    const char* name;
    std::vector<cv::Point2d> quad;
    double fraction;
  };
  // The fraction is the part of the quad's own area that lies on the canvas. A folded quad gives 0
  // although its corners are all inside, and a quad without area gives 0 instead of dividing by
  // zero.
  const Case cases[] = {
      {"inside", quad, 1.0},
      {"half outside", {{-50, 10}, {50, 10}, {50, 80}, {-50, 80}}, 0.5},
      {"off the canvas", {{500, 10}, {600, 10}, {600, 80}, {500, 80}}, 0.0},
      {"folded", {{10, 10}, {110, 80}, {110, 10}, {10, 80}}, 0.0},
      {"degenerate", {{10, 10}, {10, 10}, {10, 10}, {10, 10}}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(projected_visible_fraction(c.quad, {400, 300}), c.fraction, 1e-6);
  }
}

}  // namespace
}  // namespace tessary::imaging::internal
