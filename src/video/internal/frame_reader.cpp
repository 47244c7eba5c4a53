#include "video/internal/frame_reader.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "imaging/numeric_rules.hpp"

namespace tessary::video::internal {

FrameReader::FrameReader(const std::filesystem::path& path) {
  try {
    capture_ = open_ffmpeg_capture(path);
  } catch (const cv::Exception&) {
    capture_.reset();
  }
}

std::optional<cv::Mat> FrameReader::read_after_seek(int property, double position) {
  if (!capture_ || !capture_->is_opened() || !std::isfinite(position)) return std::nullopt;
  try {
    capture_->set(property, position);
    cv::Mat frame;
    if (!capture_->read(frame) || frame.empty() || frame.type() != CV_8UC3) return std::nullopt;
    return frame;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

std::optional<cv::Mat> FrameReader::frame_at_seconds(double seconds) {
  return read_after_seek(cv::CAP_PROP_POS_MSEC, seconds * 1000.0);
}

std::optional<cv::Mat> FrameReader::frame_at_index(std::int64_t index) {
  return read_after_seek(cv::CAP_PROP_POS_FRAMES, static_cast<double>(index));
}

std::int64_t FrameReader::frame_count() {
  if (!capture_ || !capture_->is_opened()) return 0;
  try {
    const double count = capture_->get(cv::CAP_PROP_FRAME_COUNT);
    return std::isfinite(count) && count > 0 && count < 9e15 ? static_cast<std::int64_t>(count) : 0;
  } catch (const cv::Exception&) {
    return 0;
  }
}

cv::Mat shrink_to_longest_side(const cv::Mat& frame, int longest) {
  const int side = std::max(frame.cols, frame.rows);
  if (side <= longest) return frame;
  const double scale = static_cast<double>(longest) / side;
  const int width = std::max(1, static_cast<int>(imaging::round_half_even(frame.cols * scale)));
  const int height = std::max(1, static_cast<int>(imaging::round_half_even(frame.rows * scale)));
  cv::Mat out;
  cv::resize(frame, out, cv::Size(width, height), 0, 0, cv::INTER_AREA);
  return out;
}

}  // namespace tessary::video::internal
