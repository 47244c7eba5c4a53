// codec_module.hpp — the table of OpenCV's image codecs, which live in a
// module of their own (core/program_module.hpp).
//
// OpenCV's imgcodecs library brings GDAL, GDCM, OpenEXR, OpenJPEG, PROJ and
// protobuf with it, over a hundred shared libraries that would otherwise be
// mapped at every start; the module "libtessary_image_codecs.so" carries it
// instead and is opened at the first decode or encode that needs it. The
// table forwards to the OpenCV functions of the same names, unchanged; what
// they throw (`cv::Exception`) crosses as it is, since the module is built by
// the same compiler against the same OpenCV.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tessary::image_io::internal {

class ImageCodecModule {
 public:
  virtual cv::Mat decode(cv::InputArray buffer, int flags) const = 0;
  virtual bool encode(const std::string& extension, cv::InputArray image, std::vector<uchar>& bytes,
                      const std::vector<int>& params) const = 0;
  virtual cv::Mat read(const std::string& path, int flags) const = 0;
  virtual bool write(const std::string& path, cv::InputArray image, const std::vector<int>& params) const = 0;

 protected:
  ~ImageCodecModule() = default;
};

// The module's file name and its one C symbol: a function answering the
// table, which lives as long as the process.
inline constexpr std::string_view IMAGE_CODEC_MODULE_FILE = "libtessary_image_codecs.so";
inline constexpr const char* IMAGE_CODEC_MODULE_ENTRY = "tessary_image_codec_module";
using ImageCodecModuleEntry = const ImageCodecModule* (*)();

}  // namespace tessary::image_io::internal
