// opencv_features.hpp — OpenCV's feature detection and matching, robust
// transform fits and seamless cloning, loaded on first use.
//
// SIFT and its matchers (features2d, flann), the RANSAC fits (calib3d) and
// the Poisson clone (photo) map four large libraries that only alignment
// and the seamless blend use; they live in the features module
// "libtessary_features.so" beside the program (internal/features_module.hpp),
// which the first of these calls opens. Each call is the OpenCV call its
// comment names, with its arguments and results unchanged; what OpenCV
// throws (`cv::Exception`) reaches the caller as it is, and the fits draw
// from the calling thread's `cv::theRNG()` as before. A module that cannot
// be opened makes every call throw `RuntimeError` with the reason. Any
// thread may call.
#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace tessary::imaging {

// `cv::estimateAffinePartial2D` with its default iterations and confidence.
cv::Mat estimate_affine_partial_2d(cv::InputArray from, cv::InputArray to, cv::OutputArray inliers, int method,
                                   double threshold);

// `cv::findHomography` with its default iterations and confidence.
cv::Mat find_homography(cv::InputArray from, cv::InputArray to, int method, double threshold, cv::OutputArray mask);

// `cv::seamlessClone`.
void seamless_clone(cv::InputArray source, cv::InputArray destination, cv::InputArray mask, cv::Point centre,
                    cv::OutputArray blend, int flags);

// `cv::SIFT::create(features)->detectAndCompute` without a mask.
void sift_detect_and_compute(const cv::Mat& image, int features, std::vector<cv::KeyPoint>& keypoints,
                             cv::Mat& descriptors);

// `knnMatch` of a `cv::FlannBasedMatcher` over 5 KD-trees with 50 checks.
void flann_knn_match(const cv::Mat& query, const cv::Mat& train, std::vector<std::vector<cv::DMatch>>& neighbours,
                     int k);

// `knnMatch` of a `cv::BFMatcher` with the norm `norm`.
void brute_force_knn_match(const cv::Mat& query, const cv::Mat& train, std::vector<std::vector<cv::DMatch>>& neighbours,
                           int k, int norm);

// `cv::drawMatches` of the matches `mask` keeps, without the unmatched
// points (`cv::DrawMatchesFlags::NOT_DRAW_SINGLE_POINTS`).
void draw_kept_matches(const cv::Mat& first, const std::vector<cv::KeyPoint>& first_points, const cv::Mat& second,
                       const std::vector<cv::KeyPoint>& second_points, const std::vector<cv::DMatch>& matches,
                       cv::Mat& out, const cv::Scalar& match_colour, const cv::Scalar& point_colour,
                       const std::vector<char>& mask);

}  // namespace tessary::imaging
