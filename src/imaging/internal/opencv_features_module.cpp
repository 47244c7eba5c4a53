// The module side of features_module.hpp: OpenCV's SIFT and matchers, RANSAC
// fits and seamless clone, built into "libtessary_features.so" and opened on
// first use.
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/photo.hpp>

#include "imaging/internal/features_module.hpp"

namespace tessary::imaging::internal {

namespace {

// Holds no data and has only const methods, so one instance can serve every caller.
class OpenCvFeatures final : public FeaturesModule {
 public:
  cv::Mat estimate_affine_partial(cv::InputArray from, cv::InputArray to, cv::OutputArray inliers, int method,
                                  double threshold) const override {
    // Only rotation, one uniform scale and translation are fitted, as a 2x3 matrix that is empty
    // when no model is found, so callers must test it before use.
    return cv::estimateAffinePartial2D(from, to, inliers, method, threshold);
  }
  cv::Mat find_homography(cv::InputArray from, cv::InputArray to, int method, double threshold,
                          cv::OutputArray mask) const override {
    return cv::findHomography(from, to, method, threshold, mask);
  }
  void seamless_clone(cv::InputArray source, cv::InputArray destination, cv::InputArray mask, cv::Point centre,
                      cv::OutputArray blend, int flags) const override {
    cv::seamlessClone(source, destination, mask, centre, blend, flags);
  }
  void detect_sift(const cv::Mat& image, int features, std::vector<cv::KeyPoint>& keypoints,
                   cv::Mat& descriptors) const override {
    // `features` keeps the strongest keypoints, and row i of `descriptors` belongs to keypoint i,
    // so filtering one means filtering the other.
    cv::SIFT::create(features)->detectAndCompute(image, cv::noArray(), keypoints, descriptors);
  }
  void flann_knn_match(const cv::Mat& query, const cv::Mat& train, std::vector<std::vector<cv::DMatch>>& neighbours,
                       int k) const override {
    // A KD-tree needs float descriptors such as SIFT's. With 5 trees and 50 checks the search is
    // approximate and can miss the true nearest neighbour.
    cv::FlannBasedMatcher matcher(cv::makePtr<cv::flann::KDTreeIndexParams>(5),
                                  cv::makePtr<cv::flann::SearchParams>(50));
    matcher.knnMatch(query, train, neighbours, k);
  }
  void brute_force_knn_match(const cv::Mat& query, const cv::Mat& train,
                             std::vector<std::vector<cv::DMatch>>& neighbours, int k, int norm) const override {
    // Every pair is compared, so the result is exact under `norm`, which must suit the
    // descriptors: Hamming for binary ones, L2 for SIFT.
    cv::BFMatcher matcher(norm);
    // A train set with fewer than `k` rows gives shorter lists, so check the length before reading
    // a second neighbour.
    matcher.knnMatch(query, train, neighbours, k);
  }
  void draw_kept_matches(const cv::Mat& first, const std::vector<cv::KeyPoint>& first_points, const cv::Mat& second,
                         const std::vector<cv::KeyPoint>& second_points, const std::vector<cv::DMatch>& matches,
                         cv::Mat& out, const cv::Scalar& match_colour, const cv::Scalar& point_colour,
                         const std::vector<char>& mask) const override {
    // An empty mask draws every match; otherwise it needs one entry per match.
    cv::drawMatches(first, first_points, second, second_points, matches, out, match_colour, point_colour, mask,
                    cv::DrawMatchesFlags::NOT_DRAW_SINGLE_POINTS);
  }
};

}  // namespace

}  // namespace tessary::imaging::internal

// C linkage keeps the symbol unmangled, so it can be looked up by its plain name.
extern "C" __attribute__((visibility("default"))) const tessary::imaging::internal::FeaturesModule*
tessary_features_module() {
  // Built once, on the first call, and owned by the library: callers must not delete it.
  static const tessary::imaging::internal::OpenCvFeatures features;
  return &features;
}
