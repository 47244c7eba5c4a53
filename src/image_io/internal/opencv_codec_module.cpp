// The module side of codec_module.hpp: OpenCV's image codecs, built into
// "libtessary_image_codecs.so" and opened on first use.
#include <opencv2/imgcodecs.hpp>

#include "image_io/internal/codec_module.hpp"

namespace tessary::image_io::internal {

namespace {

// Forwards each call to the matching cv:: function with its arguments unchanged, so results and
// exceptions are OpenCV's own. It holds no data.
class OpenCvCodecs final : public ImageCodecModule {
 public:
  cv::Mat decode(cv::InputArray buffer, int flags) const override { return cv::imdecode(buffer, flags); }
  bool encode(const std::string& extension, cv::InputArray image, std::vector<uchar>& bytes,
              const std::vector<int>& params) const override {
    return cv::imencode(extension, image, bytes, params);
  }
  cv::Mat read(const std::string& path, int flags) const override { return cv::imread(path, flags); }
  bool write(const std::string& path, cv::InputArray image, const std::vector<int>& params) const override {
    return cv::imwrite(path, image, params);
  }
};

}  // namespace

}  // namespace tessary::image_io::internal

// C linkage keeps the symbol name unmangled and default visibility exports it, so it can be looked
// up by name.
extern "C" __attribute__((visibility("default"))) const tessary::image_io::internal::ImageCodecModule*
tessary_image_codec_module() {
  // Built once, on the first call, even when threads race for it; callers borrow the pointer and
  // must not delete it.
  static const tessary::image_io::internal::OpenCvCodecs codecs;
  return &codecs;
}
