/*
 * Forwards OpenCV-style image decoding, encoding, reading and writing to a function table that
 * comes from a separately loaded module. Each public call fetches the table through one shared
 * accessor and passes its arguments on unchanged.
 */
#include "image_io/opencv_codecs.hpp"

#include "core/program_module.hpp"
#include "image_io/internal/codec_module.hpp"

namespace tessary::image_io {

namespace {

const internal::ImageCodecModule& codecs() {
  // A function-local static is constructed once, on the first call, even when several threads
  // arrive together.
  static core::ProgramModule module(internal::IMAGE_CODEC_MODULE_FILE, internal::IMAGE_CODEC_MODULE_ENTRY);
  return module.table<internal::ImageCodecModule>("Images cannot be decoded or encoded through OpenCV here");
}

}  // namespace

cv::Mat imdecode(cv::InputArray buffer, int flags) { return codecs().decode(buffer, flags); }

bool imencode(const std::string& extension, cv::InputArray image, std::vector<uchar>& bytes,
              const std::vector<int>& params) {
  return codecs().encode(extension, image, bytes, params);
}

cv::Mat imread(const std::string& path, int flags) { return codecs().read(path, flags); }

bool imwrite(const std::string& path, cv::InputArray image, const std::vector<int>& params) {
  return codecs().write(path, image, params);
}

}  // namespace tessary::image_io
