// opencv_codecs.hpp — OpenCV's image decoders and encoders, loaded on first
// use.
//
// The same calls as OpenCV's `cv::imdecode`, `cv::imencode`, `cv::imread`
// and `cv::imwrite`, with the same flags and results, made through the
// image codec module beside the program (internal/codec_module.hpp), which
// the first of them opens. Code outside the module calls these, never
// OpenCV's own, so no program maps OpenCV's codec libraries before it
// decodes or encodes through them. A module that cannot be opened makes
// every call throw `RuntimeError` with the reason. Any thread may call.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/imgcodecs.hpp>

namespace tessary::image_io {

cv::Mat imdecode(cv::InputArray buffer, int flags);
bool imencode(const std::string& extension, cv::InputArray image, std::vector<uchar>& bytes,
              const std::vector<int>& params = {});
cv::Mat imread(const std::string& path, int flags = cv::IMREAD_COLOR);
bool imwrite(const std::string& path, cv::InputArray image, const std::vector<int>& params = {});

}  // namespace tessary::image_io
