// face_crop.hpp — a face crop for edits that work best close up, and the
// edit put back.
//
// `face_bbox` finds the largest frontal face (the stock Haar cascade, one
// classifier per thread) and `prep_crop` cuts it out at a size a provider
// takes; `reinsert_face` puts the edited crop back into the full image through a
// soft mask, optionally moving its colour statistics to the unedited crop's;
// `match_global_color` is the same colour transfer for whole images.
//
// Pixels are 8-bit BGR cv::Mat (height x width x 3) unless a function says
// otherwise. Reals become 8-bit levels by clipping to 0..255 and dropping the
// fraction. Nothing here keeps state apart from the classifiers, so every
// function may run on several threads at once.
#pragma once

#include <opencv2/core/mat.hpp>

namespace tessary::imaging {

// A rectangle inside an image, in pixels.
struct FaceBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const FaceBox&) const = default;
};

// The largest frontal face the stock Haar cascade finds over the whole image
// (scale step 1.2, 5 neighbours, at least 80 x 80; among equal areas the
// first found), grown by `expand` of its size on every side and clipped to
// the image. The whole image when no face is found or the detector fails.
FaceBox face_bbox(const cv::Mat& bgr, double expand = 0.55);

// A face crop ready to send: the cut-out resized (bicubic) so its longer side
// is about `target`, each side a multiple of 8 and at least 512.
struct CropRecord {
  cv::Mat crop;
  FaceBox box;
  cv::Size size;  // the cut-out's size before resizing
};
CropRecord prep_crop(const cv::Mat& bgr, int target = 1024);

struct ReinsertOptions {
  // A CV_32FC1 weight plane of the full image's size (clipped to 0..1); when
  // empty, a blurred ellipse around the box is used.
  cv::Mat mask;
  bool match_color = true;
  int blend_radius = 30;
  bool soft_mask = true;
};

// `full` with `result` (the edited crop, any size) resized back into `box`
// (bicubic), colour-matched to the unedited crop when asked, and feathered
// into the surroundings through the soft mask. Pixels outside the box never
// change.
cv::Mat reinsert_face(const cv::Mat& full, const cv::Mat& result, const FaceBox& box, cv::Size crop_size,
                  const ReinsertOptions& options = {});

// `result` (8-bit BGR or BGRA) with each of its first three channels moved to
// the mean and spread of `reference` (resized to the result's size by area);
// a fourth channel is kept.
cv::Mat match_global_color(const cv::Mat& result, const cv::Mat& reference);

}  // namespace tessary::imaging
