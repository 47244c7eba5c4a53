/*
 * Finds the largest face, cuts it out at a working size and blends an edited version back, with
 * one colour transfer serving both the blend and whole-image matching. prep_crop takes its
 * rectangle from face_bbox and records it with the cut-out's size; reinsert_face expects that same
 * pair and rejects a size that differs from the box. Input images are only read: the blend writes
 * to a clone of the full image.
 */
#include "imaging/face_crop.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/skin_texture.hpp"

namespace tessary::imaging {
namespace {

constexpr int MIN_CROP_SIDE = 512;

// The first three channels of `pixels` (8-bit, three or four channels) moved
// to the mean and spread of `source`'s (8-bit BGR of the same size); a fourth
// channel is kept. Each channel maps level to level, so the transfer is a
// table per channel.
cv::Mat transfer_color_statistics(const cv::Mat& pixels, const cv::Mat& source) {
  // Splitting copies the channels, so writing the mapped levels back into planes leaves the
  // caller's pixels alone.
  std::vector<cv::Mat> planes;
  cv::split(pixels, planes);
  std::vector<cv::Mat> source_planes;
  cv::split(source, source_planes);
  for (int c = 0; c < 3; ++c) {
    cv::Scalar result_mean, result_spread, source_mean, source_spread;
    cv::meanStdDev(planes[c], result_mean, result_spread);
    cv::meanStdDev(source_planes[c], source_mean, source_spread);
    // The small terms keep the ratio finite for a flat channel; when both channels are flat the
    // gain is 1 and only the mean moves.
    const double gain = (source_spread[0] + 1e-6) / (result_spread[0] + 1e-6);
    cv::Mat table(1, 256, CV_8U);
    for (int level = 0; level < 256; ++level) {
      // With means 100 and 120 and a gain of 1.5, level 110 becomes 135, while level 10 gives -15
      // and is clipped to 0.
      const double value = (level - result_mean[0]) * gain + source_mean[0];
      table.at<std::uint8_t>(level) = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
    }
    cv::LUT(planes[c], table, planes[c]);
  }
  cv::Mat out;
  cv::merge(planes, out);
  return out;
}

// Three-channel input comes back as a header on the same pixels, so callers must only read the
// result.
cv::Mat three_channels(const cv::Mat& pixels) {
  if (pixels.channels() == 3) return pixels;
  cv::Mat out;
  cv::cvtColor(pixels, out, pixels.channels() == 4 ? cv::COLOR_BGRA2BGR : cv::COLOR_GRAY2BGR);
  return out;
}

}  // namespace

FaceBox face_bbox(const cv::Mat& bgr, double expand) {
  const int width = bgr.cols;
  const int height = bgr.rows;
  std::vector<cv::Rect> faces;
  // The grey conversion sits inside the try as well, so an OpenCV error there also counts as
  // finding no face.
  try {
    cv::Mat grey;
    if (bgr.channels() == 1) {
      grey = bgr;
    } else {
      cv::cvtColor(bgr, grey, bgr.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    }
    faces = detect_frontal_faces(grey, 1.2, 5, cv::Size(80, 80));
  } catch (const cv::Exception&) {
    faces.clear();
  }
  if (faces.empty()) return {0, 0, width, height};
  const cv::Rect* largest = &faces.front();
  for (const cv::Rect& face : faces) {
    if (face.area() > largest->area()) largest = &face;
  }
  const cv::Rect& face = *largest;
  // A 200-pixel face at x = 50 grown by 0.55 gains 110 a side: left is clipped from -60 to 0 and
  // right is 360, giving width 360. Margin lost at the border is not added on the other side.
  const int ex = static_cast<int>(face.width * expand);
  const int ey = static_cast<int>(face.height * expand);
  const int left = std::max(0, face.x - ex);
  const int top = std::max(0, face.y - ey);
  const int right = std::min(width, face.x + face.width + ex);
  const int bottom = std::min(height, face.y + face.height + ey);
  return {left, top, right - left, bottom - top};
}

CropRecord prep_crop(const cv::Mat& bgr, int target) {
  const FaceBox box = face_bbox(bgr);
  const cv::Mat cut = bgr(cv::Rect(box.x, box.y, box.width, box.height));
  const double scale = static_cast<double>(target) / std::max(box.width, box.height);
  // A 400 x 300 box with target 1024 scales by 2.56 to 1024 x 768. Each side is raised to the
  // minimum separately, so a 400 x 100 box becomes 1024 x 512 and loses its proportions.
  const auto side = [scale](int length) { return std::max(MIN_CROP_SIDE, 8 * round_to_int(length * scale / 8.0)); };
  CropRecord record;
  cv::resize(cut, record.crop, cv::Size(side(box.width), side(box.height)), 0, 0, cv::INTER_CUBIC);
  record.box = box;
  record.size = cv::Size(box.width, box.height);
  return record;
}

cv::Mat reinsert_face(const cv::Mat& full, const cv::Mat& result, const FaceBox& box, cv::Size crop_size,
                  const ReinsertOptions& options) {
  // The box must lie wholly inside the image, which holds when intersecting it with the image
  // rectangle changes nothing.
  const cv::Rect area(box.x, box.y, box.width, box.height);
  if (full.type() != CV_8UC3 || result.empty() || result.depth() != CV_8U || area.empty() ||
      (area & cv::Rect(0, 0, full.cols, full.rows)) != area || crop_size != area.size()) {
    throw ValueError("The edited crop does not fit its face box.");
  }
  cv::Mat edited;
  cv::resize(three_channels(result), edited, crop_size, 0, 0, cv::INTER_CUBIC);
  // This view is on the untouched input, not on the output, so the blend still reads original
  // levels while it writes.
  const cv::Mat unedited = full(area);
  if (options.match_color) edited = transfer_color_statistics(edited, unedited);
  cv::Mat out = full.clone();
  if (!options.soft_mask) {
    edited.copyTo(out(area));
    return out;
  }
  // The weights matter only inside the box (outside it both terms of the
  // blend are the unedited image), so they are made over the box and a
  // margin as wide as the blur reaches, never over the whole image.
  cv::Mat weights;
  if (!options.mask.empty()) {
    if (options.mask.size() != full.size() || options.mask.channels() != 1) {
      throw ValueError("The blend mask must be one plane of the image's size.");
    }
    // No rescaling happens here: values are weights as they stand, and anything above 1 is clamped
    // to 1 in the blend.
    options.mask(area).convertTo(weights, CV_32F);
  } else {
    const int radius = options.blend_radius;
    // This follows the kernel size OpenCV derives from sigma for float images: radius 30 gives 241
    // taps, so 120 pixels each way plus one spare.
    const int reach = radius > 0 ? (round_to_int(radius * 4.0 * 2 + 1) | 1) / 2 + 1 : 0;
    const cv::Rect region = cv::Rect(area.x - reach, area.y - reach, area.width + 2 * reach, area.height + 2 * reach) &
                            cv::Rect(0, 0, full.cols, full.rows);
    cv::Mat plane = cv::Mat::zeros(region.size(), CV_32F);
    const cv::Point centre(box.x + box.width / 2 - region.x, box.y + box.height / 2 - region.y);
    // The half axes exceed the box's by the radius, yet the corners fall outside: in a 400 x 400
    // box with radius 30 they lie 283 pixels from the centre against an axis of 230, so they stay
    // close to the unedited image.
    cv::ellipse(plane, centre, cv::Size(box.width / 2 + radius, box.height / 2 + radius), 0, 0, 360, cv::Scalar(1.0),
                -1);
    // A radius of 0 keeps the hard ellipse, as GaussianBlur cannot derive a kernel from a sigma of
    // 0.
    if (radius > 0) cv::GaussianBlur(plane, plane, cv::Size(0, 0), radius);
    weights = plane(cv::Rect(area.x - region.x, area.y - region.y, area.width, area.height)).clone();
  }
  // A header on the output's pixels, so the loop below writes straight into the result.
  cv::Mat blended = out(area);
  for (int y = 0; y < area.height; ++y) {
    const float* weight = weights.ptr<float>(y);
    const std::uint8_t* before = unedited.ptr<std::uint8_t>(y);
    const std::uint8_t* after = edited.ptr<std::uint8_t>(y);
    std::uint8_t* target = blended.ptr<std::uint8_t>(y);
    for (int x = 0; x < area.width; ++x) {
      const double w = std::clamp(static_cast<double>(weight[x]), 0.0, 1.0);
      for (int c = 0; c < 3; ++c) {
        const int i = 3 * x + c;
        // Levels 100 before and 180 after with weight 0.25 give 120.
        const double value = before[i] + (static_cast<double>(after[i]) - before[i]) * w;
        target[i] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
      }
    }
  }
  return out;
}

cv::Mat match_global_color(const cv::Mat& result, const cv::Mat& reference) {
  if (result.empty() || result.depth() != CV_8U || result.channels() < 3 || reference.empty() ||
      reference.depth() != CV_8U) {
    throw ValueError("Colour transfer needs 8-bit colour images.");
  }
  cv::Mat fitted;
  // A grey or BGRA reference is accepted because it is brought to three channels first.
  cv::resize(three_channels(reference), fitted, result.size(), 0, 0, cv::INTER_AREA);
  return transfer_color_statistics(result, fitted);
}

}  // namespace tessary::imaging
