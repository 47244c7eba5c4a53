#include "providers/provider_input_encoders.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/byte_encoding.hpp"
#include "core/error.hpp"

namespace tessary::providers {

namespace {

constexpr std::string_view PROFILE_NAME = "Kiv ICC";
constexpr std::size_t ICC_HEADER_BYTES = 128;

// The screen's windows and thresholds.
constexpr int SCREEN_WINDOW = 256;
constexpr double MAX_MEAN_ERROR = 1.5;
constexpr double MAX_P99_ERROR = 24.0;
constexpr double MIN_SIMILARITY = 0.93;
constexpr double SIMILARITY_C1 = 6.5025;   // (0.01 x 255)^2
constexpr double SIMILARITY_C2 = 58.5225;  // (0.03 x 255)^2

void append_be32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

// The mean error per channel and the 99th percentile of the absolute error
// of one window (first three channels of `input` against `decoded`). The
// errors are whole levels, so a histogram gives the percentile exactly, with
// linear interpolation between the two nearest ranks.
bool errors_within_limits(const cv::Mat& input, const cv::Mat& decoded) {
  const int input_channels = input.channels();
  const int decoded_channels = decoded.channels();
  std::array<std::int64_t, 3> sums{};
  std::array<std::uint64_t, 256> histogram{};
  for (int y = 0; y < input.rows; ++y) {
    const std::uint8_t* a = input.ptr<std::uint8_t>(y);
    const std::uint8_t* b = decoded.ptr<std::uint8_t>(y);
    for (int x = 0; x < input.cols; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int difference = int(a[x * input_channels + c]) - int(b[x * decoded_channels + c]);
        sums[c] += difference;
        ++histogram[static_cast<std::size_t>(std::abs(difference))];
      }
    }
  }
  const double count = static_cast<double>(input.rows) * input.cols;
  for (const std::int64_t sum : sums) {
    if (std::abs(static_cast<double>(sum) / count) > MAX_MEAN_ERROR) return false;
  }
  const std::uint64_t samples = static_cast<std::uint64_t>(count) * 3;
  const double position = 0.99 * static_cast<double>(samples - 1);
  const auto low_rank = static_cast<std::uint64_t>(std::floor(position));
  const std::uint64_t high_rank = std::min(low_rank + 1, samples - 1);
  // The values at two ranks of the sorted errors.
  const auto value_at = [&histogram](std::uint64_t rank) {
    std::uint64_t seen = 0;
    for (std::size_t value = 0; value < histogram.size(); ++value) {
      seen += histogram[value];
      if (seen > rank) return static_cast<double>(value);
    }
    return 255.0;
  };
  const double low = value_at(low_rank);
  const double high = value_at(high_rank);
  const double p99 = low + (high - low) * (position - static_cast<double>(low_rank));
  return p99 <= MAX_P99_ERROR;
}

// Planes of one window, kept across windows and channels: each fresh
// allocation of this size costs page faults that would outweigh the blurs.
struct SimilarityScratch {
  cv::Mat samples, x, y, mu_x, mu_y, xx, yy, xy, product;
};

// The lowest per-channel mean of the structural similarity map of two
// windows, after a light blur of both. Reals are 32-bit; the means are
// summed in double.
double lowest_similarity(const cv::Mat& input, const cv::Mat& decoded, SimilarityScratch& s) {
  const auto blurred_plane = [&s](const cv::Mat& window, int channel, cv::Mat& plane) {
    cv::extractChannel(window, s.samples, channel);
    s.samples.convertTo(plane, CV_32F);
    cv::GaussianBlur(plane, plane, cv::Size(3, 3), 0.8);
  };
  const auto local_mean = [](const cv::Mat& plane, cv::Mat& out) {
    cv::GaussianBlur(plane, out, cv::Size(11, 11), 1.5);
  };
  // The map without a 5-pixel border, when the window is large enough.
  const int border = input.rows > 10 && input.cols > 10 ? 5 : 0;
  double lowest = 1.0;
  for (int c = 0; c < 3; ++c) {
    blurred_plane(input, c, s.x);
    blurred_plane(decoded, c, s.y);
    local_mean(s.x, s.mu_x);
    local_mean(s.y, s.mu_y);
    cv::multiply(s.x, s.x, s.product);
    local_mean(s.product, s.xx);
    cv::multiply(s.y, s.y, s.product);
    local_mean(s.product, s.yy);
    cv::multiply(s.x, s.y, s.product);
    local_mean(s.product, s.xy);
    double sum = 0.0;
    for (int r = border; r < s.x.rows - border; ++r) {
      const float* mx = s.mu_x.ptr<float>(r);
      const float* my = s.mu_y.ptr<float>(r);
      const float* sxx = s.xx.ptr<float>(r);
      const float* syy = s.yy.ptr<float>(r);
      const float* sxy = s.xy.ptr<float>(r);
      for (int k = border; k < s.x.cols - border; ++k) {
        const double var_x = std::max(double(sxx[k]) - double(mx[k]) * mx[k], 0.0);
        const double var_y = std::max(double(syy[k]) - double(my[k]) * my[k], 0.0);
        const double covariance = double(sxy[k]) - double(mx[k]) * my[k];
        sum += ((2.0 * mx[k] * my[k] + SIMILARITY_C1) * (2.0 * covariance + SIMILARITY_C2)) /
               ((double(mx[k]) * mx[k] + double(my[k]) * my[k] + SIMILARITY_C1) * (var_x + var_y + SIMILARITY_C2));
      }
    }
    const double count = static_cast<double>(s.x.rows - 2 * border) * static_cast<double>(s.x.cols - 2 * border);
    lowest = std::min(lowest, sum / count);
  }
  return lowest;
}

// Rounds (halves to even, as cvRound does) and clips a real plane into the
// sample type `depth`.
cv::Mat to_samples(const cv::Mat& reals, int depth) {
  cv::Mat out;
  reals.convertTo(out, depth);
  return out;
}

}  // namespace

std::string png_profile_chunk(std::string_view profile) {
  if (profile.empty()) return {};
  if (profile.size() < ICC_HEADER_BYTES || profile.substr(16, 4) != "RGB " || profile.substr(36, 4) != "acsp") {
    throw ValueError("The source color profile requires a color-safe RGB conversion before preparation.");
  }
  std::string body = "iCCP";
  body.append(PROFILE_NAME);
  body.push_back('\0');  // end of the name
  body.push_back('\0');  // compression method: deflate
  body += core::zlib_compress(profile, -1);
  std::string chunk;
  chunk.reserve(body.size() + 8);
  append_be32(chunk, static_cast<std::uint32_t>(body.size() - 4));
  chunk += body;
  append_be32(chunk, core::crc32_update(0, body));
  return chunk;
}

std::vector<cv::Rect> jpeg_screen_windows(cv::Size size) {
  const int window_height = std::min(SCREEN_WINDOW, size.height);
  const int window_width = std::min(SCREEN_WINDOW, size.width);
  const auto offset = [](double fraction, int side) {
    return std::max(0, static_cast<int>(fraction * static_cast<double>(side - SCREEN_WINDOW)));
  };
  // A small image gives the same window many times over; each is kept once.
  std::set<std::pair<int, int>> corners;
  for (const double top : {0.0, 0.25, 0.5, 0.75, 1.0}) {
    for (const double left : {0.0, 0.5, 1.0}) corners.emplace(offset(top, size.height), offset(left, size.width));
  }
  std::vector<cv::Rect> windows;
  for (const auto& [top, left] : corners) windows.emplace_back(left, top, window_width, window_height);
  return windows;
}

bool jpeg_windows_are_close(const cv::Mat& input, const std::vector<cv::Rect>& windows,
                            const std::function<cv::Mat(const cv::Rect&)>& decoded_window) {
  if (input.empty() || input.depth() != CV_8U || (input.channels() != 3 && input.channels() != 4)) return false;
  SimilarityScratch scratch;
  for (const cv::Rect& window : windows) {
    const cv::Mat a = input(window);
    const cv::Mat b = decoded_window(window);
    if (b.size() != a.size() || b.depth() != CV_8U || b.channels() < 3) return false;
    if (!errors_within_limits(a, b)) return false;
    if (lowest_similarity(a, b, scratch) < MIN_SIMILARITY) return false;
  }
  return true;
}

bool jpeg_is_close(const cv::Mat& input, const std::optional<cv::Mat>& decoded) {
  if (!decoded || decoded->empty() || input.empty()) return false;
  if (decoded->rows != input.rows || decoded->cols != input.cols || decoded->type() != CV_8UC3) return false;
  const cv::Mat& pixels = *decoded;
  return jpeg_windows_are_close(input, jpeg_screen_windows(input.size()),
                                [&pixels](const cv::Rect& window) { return pixels(window); });
}

cv::Mat resize_source(const cv::Mat& pixels, int width, int height) {
  const cv::Size size(width, height);
  const int depth = pixels.depth();
  const double full = depth == CV_16U ? 65535.0 : 255.0;
  cv::Mat alpha;
  if (pixels.channels() == 4) cv::extractChannel(pixels, alpha, 3);
  double lowest = full;
  if (!alpha.empty()) cv::minMaxLoc(alpha, &lowest);
  cv::Mat out;
  if (alpha.empty() || lowest >= full) {
    cv::resize(pixels, out, size, 0, 0, cv::INTER_AREA);
    return out;
  }
  // One colour plane at a time as reals keeps the memory near that of the
  // input and the output.
  cv::Mat weight;
  alpha.convertTo(weight, CV_32F, 1.0 / full);
  cv::Mat resized_weight;
  cv::resize(weight, resized_weight, size, 0, 0, cv::INTER_AREA);
  const cv::Mat transparent = resized_weight <= 0.0f;
  std::array<cv::Mat, 4> planes;
  for (int c = 0; c < 3; ++c) {
    cv::Mat plane;
    cv::extractChannel(pixels, plane, c);
    plane.convertTo(plane, CV_32F);
    plane = plane.mul(weight);
    cv::Mat resized;
    cv::resize(plane, resized, size, 0, 0, cv::INTER_AREA);
    cv::divide(resized, resized_weight, resized);
    resized.setTo(0.0f, transparent);
    planes[static_cast<std::size_t>(c)] = to_samples(resized, depth);
  }
  planes[3] = to_samples(resized_weight * full, depth);
  cv::merge(planes.data(), planes.size(), out);
  return out;
}

}  // namespace tessary::providers
