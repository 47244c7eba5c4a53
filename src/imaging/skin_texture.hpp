// skin_texture.hpp — restoring believable skin texture on over-smoothed skin,
// with classical image processing and no model.
//
// Faces are found with OpenCV's stock frontal Haar cascade; skin colour is
// keyed in YCrCb from the face's own chroma (a fixed range without a face);
// only the luma changes, so hue and chroma keep their 8-bit values (up to the
// rounding of one YCrCb round trip). Two paths share the mask:
// - `graft_texture` transplants a reference photograph's pore texture: the
//   reference is scaled so its pores match about half the face width, its
//   texture band is re-synthesised at full size by random phases over its
//   power spectrum (so it never tiles) and soft-light blended into the luma;
// - `skin_realism` synthesises a pore field and lifts existing detail where
//   the skin looks plastic.
// Generators are `cv::RNG(seed)`, drawn in a fixed order, so equal inputs
// give equal textures. Blurs whose sigma grows with the image go through the
// reduced wide blur of numeric_rules.hpp, so time stays linear in pixels;
// the full-size float planes are checked against free memory first.
//
// Images are 8-bit BGR (CV_8UC3); masks CV_32FC1 in 0..1. The cascade is
// loaded once per thread (detection on a shared classifier is not
// thread-safe); everything else is pure. Any thread may call these.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tessary::imaging {

// Where the stock frontal-face cascade is installed, or nothing.
std::optional<std::filesystem::path> face_cascade_path();

// The frontal faces of a grey image searched whole with the stock cascade
// on this thread's classifier, in the detector's order; none when the
// cascade cannot be loaded or detection fails.
std::vector<cv::Rect> detect_frontal_faces(const cv::Mat& grey, double scale_factor, int min_neighbours,
                                           cv::Size min_size);

// The faces of a BGR image (scale 1.2, 5 neighbours, at least 70 x 70
// pixels); none when the cascade cannot be loaded or detection fails.
// Images with a side above 1024 are searched at a reduced size.
std::vector<cv::Rect> detect_faces(const cv::Mat& bgr);

// Filled ellipses over the faces, blurred with sigma 0.012 x the longer
// side; nothing without a face.
std::optional<cv::Mat> detect_face_mask(const cv::Mat& bgr, double expand = 0.32);
// The same from faces already found.
std::optional<cv::Mat> face_mask_of(const std::vector<cv::Rect>& faces, cv::Size size, double expand = 0.32);

// 0/1 skin colour key, keyed from the face's chroma when the face mask
// covers at least 100 pixels, else Cr 133..182 and Cb 77..130.
cv::Mat skin_color_mask_adaptive(const cv::Mat& bgr, const std::optional<cv::Mat>& face_mask);
cv::Mat skin_color_mask_adaptive(const cv::Mat& bgr);

// The soft skin mask: a painted mask, blurred with sigma 3, when given;
// otherwise the colour key weighted by the face (12 % outside it) and
// blurred with sigma 0.006 x the longer side.
cv::Mat build_skin_mask(const cv::Mat& bgr, const std::optional<cv::Mat>& manual_mask, bool use_face = true);

// A rows x cols texture with the band's power spectrum and random phases,
// zero-mean, standard deviation `scale`.
cv::Mat synthesize_texture_fft(const cv::Mat& band, int rows, int cols, unsigned seed = 7, double scale = 1.0);
// The normalised difference of two blurs of the Lab lightness.
cv::Mat extract_texture_band(const cv::Mat& reference_bgr, double pore_sigma = 1.6, double band_sigma = 6.0);
// 0..1: how much of a band is structure rather than pixel noise.
double texture_quality(const cv::Mat& band);
// (x, y, width, height) of the largest face grown by `expand`, or the whole
// image.
cv::Rect face_box(const cv::Mat& bgr, double expand = 0.45);
// A mask grown (or shrunk) by a square of side 2|grow| + 1 and feathered
// with sigma `feather`.
cv::Mat refine_mask(const cv::Mat& mask, int grow_px = 0, double feather_px = 0.0);

enum class SkinCoverage {
  plastic,  // only where the skin lacks detail
  all,      // all masked skin
};

struct GraftOptions {
  double amount = 0.7;
  double texture_strength = 0.55;
  double pore_scale = 1.0;
  double micro_contrast = 0.25;
  bool use_face = true;
  std::optional<cv::Mat> manual_mask = std::nullopt;
  SkinCoverage coverage = SkinCoverage::plastic;
  int mask_grow = 0;
  double mask_feather = 0.0;
  unsigned seed = 7;
};

struct GraftResult {
  cv::Mat result;  // 8-bit BGR
  cv::Mat mask;
  double ref_quality = 0.0;
  double ref_scale = 1.0;
};

GraftResult graft_texture(const cv::Mat& bgr, const cv::Mat& reference_bgr, const GraftOptions& options = {});

// A rows x cols normalised pore field (fine and coarse noise bands).
cv::Mat pore_field(int rows, int cols, double scale, unsigned seed = 7);

struct RealismOptions {
  double amount = 0.7;
  double texture = 0.6;
  double pore_scale = 1.0;
  double detail_boost = 0.5;
  double micro_contrast = 0.3;
  bool use_face = true;
  std::optional<cv::Mat> manual_mask = std::nullopt;
};

struct RealismResult {
  cv::Mat result;  // 8-bit BGR
  cv::Mat mask;
};

RealismResult skin_realism(const cv::Mat& bgr, const RealismOptions& options = {});

// An 8-bit 3-channel grey picture of a reference's texture band, reduced so
// its longer side is at most `size`.
cv::Mat texture_band_preview(const cv::Mat& reference_bgr, int size = 420);

}  // namespace tessary::imaging
