// features_module.hpp — the table of the features module
// (opencv_features.hpp), "libtessary_features.so", opened on first use
// (core/program_module.hpp). Each entry forwards to the OpenCV call
// opencv_features.hpp names.
#pragma once

#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace tessary::imaging::internal {

// Gives callers the OpenCV feature, fitting, cloning and drawing calls through virtual functions,
// so they need no direct link to the code behind them. The order and signatures of the virtuals
// form the table layout that both sides compile against, so any change here means rebuilding the
// module and its users together.
class FeaturesModule {
 public:
  virtual cv::Mat estimate_affine_partial(cv::InputArray from, cv::InputArray to, cv::OutputArray inliers, int method,
                                          double threshold) const = 0;
  virtual cv::Mat find_homography(cv::InputArray from, cv::InputArray to, int method, double threshold,
                                  cv::OutputArray mask) const = 0;
  virtual void seamless_clone(cv::InputArray source, cv::InputArray destination, cv::InputArray mask, cv::Point centre,
                              cv::OutputArray blend, int flags) const = 0;
  virtual void detect_sift(const cv::Mat& image, int features, std::vector<cv::KeyPoint>& keypoints,
                           cv::Mat& descriptors) const = 0;
  // Fills one inner list per query row, nearest first. OpenCV may return fewer than k entries when
  // the train set is small, so check the length before reading a second neighbour.
  virtual void flann_knn_match(const cv::Mat& query, const cv::Mat& train,
                               std::vector<std::vector<cv::DMatch>>& neighbours, int k) const = 0;
  // The norm must suit the descriptors: L2 fits SIFT's float rows, Hamming only binary ones.
  virtual void brute_force_knn_match(const cv::Mat& query, const cv::Mat& train,
                                     std::vector<std::vector<cv::DMatch>>& neighbours, int k, int norm) const = 0;
  virtual void draw_kept_matches(const cv::Mat& first, const std::vector<cv::KeyPoint>& first_points,
                                 const cv::Mat& second, const std::vector<cv::KeyPoint>& second_points,
                                 const std::vector<cv::DMatch>& matches, cv::Mat& out, const cv::Scalar& match_colour,
                                 const cv::Scalar& point_colour, const std::vector<char>& mask) const = 0;

 protected:
  // Protected and not virtual: users cannot delete the table through this type, so holding a
  // pointer to it never means owning it.
  ~FeaturesModule() = default;
};

inline constexpr std::string_view FEATURES_MODULE_FILE = "libtessary_features.so";
// A null-terminated string, the form that symbol lookups such as dlsym take.
inline constexpr const char* FEATURES_MODULE_ENTRY = "tessary_features_module";

}  // namespace tessary::imaging::internal
