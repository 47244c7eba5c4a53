#include "nodes/internal/image_node_support.hpp"

#include <limits>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "executor/run_services.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/canvas_guard.hpp"

namespace tessary::nodes {

bool switched_on(const core::Mapping& params, std::string_view name) {
  const core::Value* value = params.find(name);
  return value != nullptr && value->is_bool() && value->as_bool();
}

std::optional<image_io::ImageResult> optional_image(const core::Mapping& inputs, std::string_view port) {
  const core::Value* value = inputs.find(port);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return image_io::ImageResult::from_value(*value);
}

image_io::ImageResult required_image(const core::Mapping& inputs, std::string_view port) {
  auto image = optional_image(inputs, port);
  if (!image) throw ValueError(fmt::format("Input '{}' is required.", port));
  return std::move(*image);
}

std::pair<std::int64_t, std::int64_t> image_size(const image_io::ImageStore& store,
                                                 const image_io::ImageResult& image) {
  if (image.width > 0 && image.height > 0) return {image.width, image.height};
  const image_io::ImageResult stored = store.materialize(image);
  return {stored.width, stored.height};
}

std::string result_name(std::string_view prefix, const image_io::ImageResult& image) {
  return fmt::format("{}_{}", prefix, image.name.empty() ? std::string_view("image") : std::string_view(image.name));
}

image_io::PersistOptions same_meaning(const image_io::ImageStore& store, const image_io::ImageResult& like,
                                      std::string name) {
  return image_io::PersistOptions{
      .space = like.space, .icc = store.load_icc(like), .has_alpha = like.has_alpha, .name = std::move(name)};
}

void guard_output(std::int64_t width, std::int64_t height) {
  imaging::guard_canvas({.width = width, .height = height, .channels = 4, .batch = 1, .headroom = 1.6});
  // A pixel array's side and row are counted in ints.
  constexpr std::int64_t limit = std::numeric_limits<int>::max() / 8;
  if (width > limit || height > limit) {
    throw ValueError(fmt::format("The result would be {}x{} pixels, more than an image side can hold.", width, height));
  }
}

std::optional<cv::Mat> image_mask(executor::NodeContext& context, const std::optional<image_io::ImageResult>& image,
                                  int height, int width) {
  if (!image) return std::nullopt;
  const image_io::PixelArray pixels = context.services().image_store.load(*image);
  cv::Mat bgra = image_io::mat_view(pixels);
  cv::Mat sized;
  if (bgra.rows != height || bgra.cols != width) {
    cv::resize(bgra, sized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  } else {
    sized = bgra;
  }
  const double full = pixels.bit_depth() == 16 ? 65535.0 : 255.0;
  cv::Mat alpha;
  cv::extractChannel(sized, alpha, 3);
  double lowest = 0.0;
  cv::minMaxLoc(alpha, &lowest);
  cv::Mat plane = alpha;
  if (lowest >= full) cv::cvtColor(sized, plane, cv::COLOR_BGRA2GRAY);
  cv::Mat mask;
  plane.convertTo(mask, CV_32F, 1.0 / full);
  return mask;
}

}  // namespace tessary::nodes
