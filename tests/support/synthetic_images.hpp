// synthetic_images.hpp — test pictures made in the test: textured float
// images that optical flow, template matching and blends can work on, exact
// translations of them, and drawn faces the stock face detector finds.
#pragma once

#include <algorithm>
#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace fixtures {

// A B, G, R float image (0..255 levels) of smooth random blobs: noise blurred
// with `grain` and stretched to 20..235, different per channel and seed.
inline cv::Mat smooth_texture(cv::Size size, std::uint64_t seed, double grain = 3.0) {
  cv::RNG rng(seed);
  cv::Mat noise(size, CV_32FC3);
  rng.fill(noise, cv::RNG::UNIFORM, 0.0, 255.0);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), grain);
  cv::Mat flat = noise.reshape(1);
  double low = 0;
  double high = 0;
  cv::minMaxLoc(flat, &low, &high);
  const double gain = 215.0 / std::max(high - low, 1e-6);
  cv::Mat out;
  noise.convertTo(out, CV_32F, gain, 20.0 - low * gain);
  return out;
}

// A CV_32FC1 plane of ones over `box` and zeros elsewhere: a coverage or
// validity of a placed image.
inline cv::Mat box_plane(cv::Size size, cv::Rect box) {
  cv::Mat plane = cv::Mat::zeros(size, CV_32FC1);
  plane(box).setTo(1.0);
  return plane;
}

// `image` moved by (dx, dy) pixels: out(x, y) = image(x - dx, y - dy), with the
// edge repeated where the source runs out.
inline cv::Mat translated(const cv::Mat& image, double dx, double dy) {
  const cv::Matx23d shift(1, 0, dx, 0, 1, dy);
  cv::Mat out;
  cv::warpAffine(image, out, shift, image.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

// The mean absolute difference of two images over the pixels where `where`
// (CV_8UC1) is non-zero.
inline double mean_difference(const cv::Mat& a, const cv::Mat& b, const cv::Mat& where) {
  cv::Mat difference;
  cv::absdiff(a, b, difference);
  const cv::Scalar mean = cv::mean(difference, where);
  return (mean[0] + mean[1] + mean[2]) / 3.0;
}

// A drawn face the stock frontal cascade finds: skin oval, eyes, brows,
// nose and mouth, softened.
inline void draw_face(cv::Mat& image, cv::Point centre, int size) {
  const double s = size;
  cv::ellipse(image, centre, cv::Size(int(s * 0.42), int(s * 0.55)), 0, 0, 360, cv::Scalar(150, 170, 210), -1);
  for (const int side : {-1, 1}) {
    cv::ellipse(image, centre + cv::Point(int(side * s * 0.18), int(-s * 0.12)),
                cv::Size(int(s * 0.09), int(s * 0.045)), 0, 0, 360, cv::Scalar(40, 40, 40), -1);
    cv::ellipse(image, centre + cv::Point(int(side * s * 0.18), int(-s * 0.22)),
                cv::Size(int(s * 0.11), int(s * 0.025)), 0, 0, 360, cv::Scalar(60, 60, 60), -1);
  }
  cv::ellipse(image, centre + cv::Point(0, int(s * 0.05)), cv::Size(int(s * 0.05), int(s * 0.1)), 0, 0, 360,
              cv::Scalar(120, 140, 180), -1);
  cv::ellipse(image, centre + cv::Point(0, int(s * 0.28)), cv::Size(int(s * 0.16), int(s * 0.05)), 0, 0, 360,
              cv::Scalar(60, 60, 130), -1);
}

inline cv::Mat softened(const cv::Mat& image, double sigma) {
  cv::Mat out;
  cv::GaussianBlur(image, out, cv::Size(0, 0), sigma);
  return out;
}

}  // namespace fixtures
