// alignment_fixtures.hpp — synthetic scenes for the feature alignment tests
// and benchmarks: a textured image with detail at many scales, views of it
// through known transforms, and the corner error of an estimated transform.
//
// Everything is generated from a seed, so a fixture is the same on every run.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace fixtures {

// An 8-bit BGR scene of `size`: a smooth colour ramp under thousands of
// randomly placed, sized and coloured discs, boxes, ellipses and strokes,
// lightly blurred. Shapes scale with the long edge, so a scene keeps its look
// at any size and offers corners and blobs to a feature detector everywhere.
inline cv::Mat textured_scene(cv::Size size, std::uint64_t seed) {
  cv::Mat scene(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y) {
    auto* row = scene.ptr<cv::Vec3b>(y);
    for (int x = 0; x < size.width; ++x) {
      row[x] = cv::Vec3b(static_cast<std::uint8_t>(60 + 120 * x / std::max(1, size.width)),
                         static_cast<std::uint8_t>(90 + 60 * y / std::max(1, size.height)),
                         static_cast<std::uint8_t>(140 - 80 * (x + y) / std::max(1, size.width + size.height)));
    }
  }
  cv::RNG rng(seed);
  const double unit = std::max(size.width, size.height);
  const int shapes = static_cast<int>(static_cast<double>(size.area()) / (unit * unit) * 2600.0);
  for (int i = 0; i < shapes; ++i) {
    const cv::Point centre(rng.uniform(0, size.width), rng.uniform(0, size.height));
    const int extent = std::max(2, static_cast<int>(unit * rng.uniform(0.002, 0.014)));
    const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    switch (rng.uniform(0, 4)) {
      case 0: cv::circle(scene, centre, extent, colour, cv::FILLED, cv::LINE_AA); break;
      case 1:
        cv::rectangle(scene, centre, centre + cv::Point(extent, extent * rng.uniform(1, 3)), colour, cv::FILLED);
        break;
      case 2:
        cv::ellipse(scene, centre, cv::Size(extent, std::max(1, extent / 2)), rng.uniform(0.0, 180.0), 0, 360, colour,
                    cv::FILLED, cv::LINE_AA);
        break;
      default:
        cv::line(scene, centre, centre + cv::Point(rng.uniform(-3, 4) * extent, rng.uniform(-3, 4) * extent), colour,
                 std::max(1, extent / 4), cv::LINE_AA);
        break;
    }
  }
  cv::GaussianBlur(scene, scene, cv::Size(0, 0), 0.7);
  return scene;
}

// A similarity mapping clean pixel coordinates to wide ones: scale, rotation
// (degrees) and the wide point the clean centre lands on.
inline cv::Matx33d similarity(double scale, double degrees, cv::Size clean_size, cv::Point2d wide_centre) {
  const double radians = degrees * CV_PI / 180.0;
  const double a = scale * std::cos(radians);
  const double b = scale * std::sin(radians);
  const double cx = (clean_size.width - 1) / 2.0;
  const double cy = (clean_size.height - 1) / 2.0;
  return {a, -b, wide_centre.x - (a * cx - b * cy), b, a, wide_centre.y - (b * cx + a * cy), 0.0, 0.0, 1.0};
}

// The clean view of `wide` under `clean_to_wide`: each clean pixel samples the
// wide image at its mapped centre (bilinear). `blur_sigma` > 0 first smooths
// the wide image, as a camera would, when the view shrinks it.
inline cv::Mat clean_view(const cv::Mat& wide, const cv::Matx33d& clean_to_wide, cv::Size clean_size,
                          double blur_sigma = 0.0) {
  cv::Mat source = wide;
  if (blur_sigma > 0.0) cv::GaussianBlur(wide, source, cv::Size(0, 0), blur_sigma);
  cv::Mat clean;
  cv::warpPerspective(source, clean, cv::Mat(clean_to_wide), clean_size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                      cv::BORDER_REFLECT_101);
  return clean;
}

// A wide scene, a clean view of it and the transform between them.
struct ViewPair {
  cv::Mat wide;
  cv::Mat clean;
  cv::Matx33d truth;  // clean pixel coordinates to wide ones
};

inline ViewPair view_pair(cv::Size wide_size, std::uint64_t seed, const cv::Matx33d& clean_to_wide, cv::Size clean_size,
                          double blur_sigma = 0.0) {
  ViewPair out;
  out.wide = textured_scene(wide_size, seed);
  out.truth = clean_to_wide;
  out.clean = clean_view(out.wide, clean_to_wide, clean_size, blur_sigma);
  return out;
}

// Mean distance, in wide pixels, between the clean corners mapped by the
// estimate and by the truth.
inline double mean_corner_error(const cv::Matx33d& estimate, const cv::Matx33d& truth, cv::Size clean_size) {
  const double right = clean_size.width - 1.0;
  const double bottom = clean_size.height - 1.0;
  const cv::Point2d corners[] = {{0.0, 0.0}, {right, 0.0}, {right, bottom}, {0.0, bottom}};
  double sum = 0.0;
  for (const cv::Point2d& c : corners) {
    const cv::Vec3d e = estimate * cv::Vec3d(c.x, c.y, 1.0);
    const cv::Vec3d t = truth * cv::Vec3d(c.x, c.y, 1.0);
    sum += std::hypot(e[0] / e[2] - t[0] / t[2], e[1] / e[2] - t[1] / t[2]);
  }
  return sum / 4.0;
}

}  // namespace fixtures
