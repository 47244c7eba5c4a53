/*
 * Forwards image matching, transform fitting and seamless cloning to a table of functions held in
 * a separately loaded module. Each public function fetches the table through features() and calls
 * the matching entry, so no image work is done here. The loaded module is the one piece of shared
 * state, and it is created by whichever call comes first.
 */
#include "imaging/opencv_features.hpp"

#include "core/program_module.hpp"
#include "imaging/internal/features_module.hpp"

namespace tessary::imaging {

namespace {

const internal::FeaturesModule& features() {
  // The function-local static is built once even when several threads make the first call
  // together. If its constructor throws, the static stays unbuilt and the next call tries again.
  static core::ProgramModule module(internal::FEATURES_MODULE_FILE, internal::FEATURES_MODULE_ENTRY);
  return module.table<internal::FeaturesModule>("Images cannot be aligned or cloned here");
}

}  // namespace

// The inlier output comes before `method` here, while find_homography takes its mask last; each
// follows its OpenCV counterpart, so take care when swapping one fit for the other.
cv::Mat estimate_affine_partial_2d(cv::InputArray from, cv::InputArray to, cv::OutputArray inliers, int method,
                                   double threshold) {
  return features().estimate_affine_partial(from, to, inliers, method, threshold);
}

cv::Mat find_homography(cv::InputArray from, cv::InputArray to, int method, double threshold, cv::OutputArray mask) {
  return features().find_homography(from, to, method, threshold, mask);
}

void seamless_clone(cv::InputArray source, cv::InputArray destination, cv::InputArray mask, cv::Point centre,
                    cv::OutputArray blend, int flags) {
  features().seamless_clone(source, destination, mask, centre, blend, flags);
}

void sift_detect_and_compute(const cv::Mat& image, int features_wanted, std::vector<cv::KeyPoint>& keypoints,
                             cv::Mat& descriptors) {
  features().detect_sift(image, features_wanted, keypoints, descriptors);
}

void flann_knn_match(const cv::Mat& query, const cv::Mat& train, std::vector<std::vector<cv::DMatch>>& neighbours,
                     int k) {
  features().flann_knn_match(query, train, neighbours, k);
}

// `k` precedes `norm`, and both are plain ints, so swapped arguments would still compile.
void brute_force_knn_match(const cv::Mat& query, const cv::Mat& train, std::vector<std::vector<cv::DMatch>>& neighbours,
                           int k, int norm) {
  features().brute_force_knn_match(query, train, neighbours, k, norm);
}

void draw_kept_matches(const cv::Mat& first, const std::vector<cv::KeyPoint>& first_points, const cv::Mat& second,
                       const std::vector<cv::KeyPoint>& second_points, const std::vector<cv::DMatch>& matches,
                       cv::Mat& out, const cv::Scalar& match_colour, const cv::Scalar& point_colour,
                       const std::vector<char>& mask) {
  features().draw_kept_matches(first, first_points, second, second_points, matches, out, match_colour, point_colour,
                               mask);
}

}  // namespace tessary::imaging
