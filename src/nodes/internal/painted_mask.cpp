#include "nodes/internal/painted_mask.hpp"

#include <filesystem>

#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/pixel_convert.hpp"
#include "nodes/source_paths.hpp"

namespace tessary::nodes {

PaintedMask read_painted_mask(std::string_view path_text) {
  const std::string text = core::strip_text(path_text);
  if (text.empty()) return {};
  const PaintedMask unreadable{.state = PaintedMaskState::unreadable, .grey = cv::Mat()};
  std::filesystem::path path;
  try {
    path = user_file_path(text);
  } catch (const ValueError&) {
    return unreadable;
  }
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::is_regular_file(status) || core::is_symlink_entry(path)) return unreadable;
  try {
    const image_io::DecodedSource decoded = image_io::read_source(path);
    const image_io::BgrAlpha split = image_io::split_bgr_alpha_u8(decoded.pixels);
    PaintedMask loaded{.state = PaintedMaskState::loaded, .grey = cv::Mat()};
    cv::cvtColor(split.bgr, loaded.grey, cv::COLOR_BGR2GRAY);
    return loaded;
  } catch (const Error&) {
    return unreadable;
  } catch (const cv::Exception&) {
    return unreadable;
  }
}

}  // namespace tessary::nodes
