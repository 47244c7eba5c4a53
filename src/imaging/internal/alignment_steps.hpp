// alignment_steps.hpp — the steps the primary matcher and the structural
// fallback share, and the attempts `match_features` chains.
//
// Work images: each image is searched at its own work scale s; a work pixel
// centre u sits at u = s x + (s - 1) / 2 of the full image (OpenCV's resize
// aligns pixel centres), so transforms and points go back to full resolution
// through that map, never through a bare diag(s, s, 1).
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

#include "imaging/alignment_info.hpp"
#include "imaging/feature_alignment.hpp"

namespace tessary::imaging::internal {

// ValueError unless `image` is a non-empty CV_8UC3 array.
void require_bgr_image(const cv::Mat& image, std::string_view name);
// ValueError unless the options can run (mask of one channel, positive
// budget and resolution, finite ratio).
void require_match_options(const MatchOptions& options);

// Writes `text` plus a line feed to standard output with one call and flushes.
void write_output_line(std::string text);
// Writes "[restore_core] loaded build: <tag>" once per process.
void announce_restore_core_build();

// The SIFT feature budget: `max_features`, at least 16000 with a mask.
int sift_feature_budget(int max_features, bool has_mask);

struct DetectedFeatures {
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;  // one CV_32F row per keypoint
};

// SIFT keypoints and descriptors of an 8-bit image (BGR or grey).
DetectedFeatures detect_sift_features(const cv::Mat& image, int budget);

// A keypoint's position with pixel centres on integer coordinates. OpenCV's
// SIFT searches an image enlarged twice (pixel centres aligned) and halves
// the coordinates it finds there, which leaves every keypoint a quarter pixel
// right of and below the spot it describes; left alone, that offset survives
// a fit multiplied by the scale difference of the two images.
cv::Point2f pixel_centred(const cv::KeyPoint& keypoint);

// Keeps the clean keypoints (and their descriptor rows) where the mask,
// resized bilinearly as 32-bit floats to `work_size`, is above 0.5 at row
// min(h - 1, int(y)) and column min(w - 1, int(x)).
DetectedFeatures keep_masked_features(const DetectedFeatures& features, const cv::Mat& align_mask, cv::Size work_size);

// The map from full-resolution to work-scale coordinates,
// [[s, 0, (s - 1) / 2], [0, s, (s - 1) / 2], [0, 0, 1]].
cv::Matx33d work_scale_map(double scale);
// A transform between work images brought back to full resolution.
cv::Matx33d full_resolution_transform(const cv::Matx33d& work_matrix, double clean_scale, double wide_scale);
// N x 2 CV_32F work-scale points brought back to full resolution.
cv::Mat full_resolution_points(const std::vector<cv::Point2f>& points, double scale);

// Area of the convex hull of the points over max(1, image area); 0 for fewer
// than 3 points.
double point_coverage(const std::vector<cv::Point2d>& points, cv::Size image_size);

// Absolute area of a simple polygon (shoelace formula).
double polygon_area(const std::vector<cv::Point2d>& polygon);

// The four corners (0, 0), (w - 1, 0), (w - 1, h - 1), (0, h - 1).
std::vector<cv::Point2d> image_corners(cv::Size size);
// Points through a 3 x 3 transform (with the perspective division).
std::vector<cv::Point2d> project_points(const cv::Matx33d& matrix, const std::vector<cv::Point2d>& points);

// The registered-frame shortcut: a pure scale when the two images are renders
// of one framing, otherwise nothing.
std::optional<AlignmentResult> registered_frame_transform(const cv::Mat& clean, const cv::Mat& wide);

// The SIFT matcher; raises RuntimeError or AlignmentRescueError.
AlignmentResult match_features_primary(const cv::Mat& clean, const cv::Mat& wide, const MatchOptions& options);

// The error `match_features` raises when both the primary attempt and the
// fallback failed: "<primary> Structural fallback: <fallback>", carrying the
// fallback's rescue set, else the primary's, as an AlignmentRescueError; a
// plain RuntimeError when neither has one.
std::exception_ptr combined_alignment_failure(const std::exception& primary, const std::exception& fallback);

}  // namespace tessary::imaging::internal
