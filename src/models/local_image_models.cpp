/*
 * Puts the same checks around every local image model. The public methods assert that the input is
 * a usable image, hand the work to the matching `_impl` method, and throw a RuntimeError when the
 * answer has the wrong size or pixel type, so callers can rely on both. The text functions
 * translate between setting strings and enum values, and `UnavailableLocalImageModels` answers the
 * model calls defined here with an error.
 */
#include "models/local_image_models.hpp"

#include <fmt/format.h>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "settings/settings_document.hpp"

namespace tessary::models {

namespace {

// A bad image is a mistake of the caller, so this is an assertion and not a RuntimeError. The
// attribute covers builds where the assertion expands to nothing and `bgr` would go unused.
void check_bgr([[maybe_unused]] const cv::Mat& bgr) {
  TESSARY_ASSERT(bgr.type() == CV_8UC3 && !bgr.empty(), "local models take a non-empty 8-bit BGR image");
}

// An empty answer fails as well, since its size is 0 by 0 and the input is not empty. A wrong
// pixel type gives the same message as a wrong size.
cv::Mat checked_answer(cv::Mat answer, const cv::Mat& bgr, int type, std::string_view what) {
  if (answer.size() != bgr.size() || answer.type() != type) {
    throw RuntimeError(fmt::format("The local {} model returned a map of the wrong size.", what));
  }
  return answer;
}

}  // namespace

// The match is exact and case-sensitive, so "Fast" gives the caller's fallback.
SubjectQuality subject_quality_from_text(std::string_view text, SubjectQuality fallback) {
  if (text == "fast") return SubjectQuality::fast;
  if (text == "high") return SubjectQuality::high;
  if (text == "ultra") return SubjectQuality::ultra;
  return fallback;
}

std::string_view subject_quality_text(SubjectQuality quality) noexcept {
  switch (quality) {
    case SubjectQuality::fast: return "fast";
    case SubjectQuality::high: return "high";
    case SubjectQuality::ultra: return "ultra";
  }
  // Reached only by a value outside the enumerators; the text is still one that
  // `subject_quality_from_text` accepts.
  return "high";
}

DepthModelSize depth_model_size_from_text(std::string_view text) noexcept {
  if (text == "base") return DepthModelSize::base;
  if (text == "large") return DepthModelSize::large;
  // There is no fallback parameter here: "small" and any unknown text both give the small model.
  return DepthModelSize::small;
}

std::string_view depth_model_size_text(DepthModelSize size) noexcept {
  switch (size) {
    case DepthModelSize::small: return "small";
    case DepthModelSize::base: return "base";
    case DepthModelSize::large: return "large";
  }
  return "small";
}

cv::Mat LocalImageModels::subject_mask(const cv::Mat& bgr, const ModelProgress& progress, SubjectQuality quality,
                                       const CancellationCheck& check_cancelled) const {
  check_bgr(bgr);
  // The mask is the one map in 32-bit floats; depth and line art are single-channel 8-bit.
  return checked_answer(subject_mask_impl(bgr, progress, quality, check_cancelled), bgr, CV_32FC1, "subject mask");
}

cv::Mat LocalImageModels::depth_map(const cv::Mat& bgr, const ModelProgress& progress, DepthModelSize size,
                                    int resolution, const CancellationCheck& check_cancelled) const {
  check_bgr(bgr);
  // `resolution` is passed on unchecked and does not alter the answer's size: a 640 by 480 image
  // must give a 640 by 480 map, whatever size the model works at.
  return checked_answer(depth_map_impl(bgr, progress, size, resolution, check_cancelled), bgr, CV_8UC1, "depth");
}

cv::Mat LocalImageModels::lineart_map(const cv::Mat& bgr, const ModelProgress& progress, int resolution,
                                      const CancellationCheck& check_cancelled) const {
  check_bgr(bgr);
  return checked_answer(lineart_map_impl(bgr, progress, resolution, check_cancelled), bgr, CV_8UC1, "line art");
}

cv::Mat LocalImageModels::upscale(const UpscaleRequest& request) const {
  check_bgr(request.bgr);
  TESSARY_ASSERT(request.scale >= 2 && request.scale <= 4, "upscale scales are 2, 3 or 4");
  cv::Mat answer = upscale_impl(request);
  // `checked_answer` does not fit here because the size changes: 640 by 480 at scale 3 must come
  // back as 1920 by 1440, still in 8-bit BGR.
  if (answer.type() != CV_8UC3 || answer.cols != request.bgr.cols * request.scale ||
      answer.rows != request.bgr.rows * request.scale) {
    throw RuntimeError("Upscayl returned an unreadable image.");
  }
  return answer;
}

// The base class refuses by itself, so an implementation without a face model need not define
// this.
std::filesystem::path LocalImageModels::face_model_impl(const CancellationCheck&) const {
  throw RuntimeError("The local face model is not available in this build.");
}

cv::Mat UnavailableLocalImageModels::subject_mask_impl(const cv::Mat&, const ModelProgress&, SubjectQuality,
                                                       const CancellationCheck&) const {
  // Throwing gives the caller the real reason; an empty image would be reported by
  // `checked_answer` as a map of the wrong size.
  throw RuntimeError("The local subject mask model is not available in this build.");
}

cv::Mat UnavailableLocalImageModels::depth_map_impl(const cv::Mat&, const ModelProgress&, DepthModelSize, int,
                                                    const CancellationCheck&) const {
  throw RuntimeError("The local depth model is not available in this build.");
}

cv::Mat UnavailableLocalImageModels::lineart_map_impl(const cv::Mat&, const ModelProgress&, int,
                                                      const CancellationCheck&) const {
  throw RuntimeError("The local line art model is not available in this build.");
}

}  // namespace tessary::models
