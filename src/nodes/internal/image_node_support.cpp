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

graph::PortSchema image_port(std::string_view name, std::string_view label, PortFlags flags) {
  return graph::PortSchema(graph::PortFields{.name = std::string(name),
                                             .port_type = graph::PortType::IMAGE,
                                             .label = std::string(label),
                                             .required = flags.required,
                                             .accepts_many = flags.accepts_many,
                                             .map_many = flags.map_many});
}

graph::PortSchema text_port(std::string_view name, std::string_view label) {
  return graph::PortSchema(
      graph::PortFields{.name = std::string(name), .port_type = graph::PortType::TEXT, .label = std::string(label)});
}

graph::ParamSchema number_param_schema(std::string_view name, std::string_view label, const NumberSpec& spec,
                                       graph::ParamKind kind) {
  graph::ParamFields fields{.name = std::string(name),
                            .label = std::string(label),
                            .kind = kind,
                            .default_value = spec.default_value,
                            .minimum = spec.minimum,
                            .maximum = spec.maximum,
                            .step = spec.step,
                            .help_text = spec.help_text};
  if (spec.slider) fields.control = "slider";
  return graph::ParamSchema(fields);
}

graph::ParamSchema bounded_number(std::string_view name, std::string_view label, double default_value, double minimum,
                                  double maximum, double step, std::string_view help_text, NumberControl control) {
  return number_param_schema(name, label,
                             {.default_value = default_value,
                              .minimum = minimum,
                              .maximum = maximum,
                              .step = step,
                              .slider = control == NumberControl::slider,
                              .help_text = std::string(help_text)});
}

graph::ParamSchema select_param(std::string_view name, std::string_view label, std::string_view default_value,
                                std::initializer_list<std::string_view> choices, std::string_view help_text) {
  core::List listed;
  for (const auto choice : choices) listed.push_back(core::Value(choice));
  return graph::ParamSchema(graph::ParamFields{.name = std::string(name),
                                               .label = std::string(label),
                                               .kind = graph::ParamKind::SELECT,
                                               .default_value = core::Value(default_value),
                                               .choices = std::move(listed),
                                               .help_text = std::string(help_text)});
}

graph::ParamSchema boolean_param(std::string_view name, std::string_view label, bool default_value,
                                 std::string_view help_text) {
  return graph::ParamSchema(graph::ParamFields{.name = std::string(name),
                                               .label = std::string(label),
                                               .kind = graph::ParamKind::BOOLEAN,
                                               .default_value = core::Value(default_value),
                                               .help_text = std::string(help_text)});
}

graph::ParamSchema text_param_schema(std::string_view name, std::string_view label, std::string_view default_value,
                                     std::string_view help_text) {
  return graph::ParamSchema(graph::ParamFields{.name = std::string(name),
                                               .label = std::string(label),
                                               .kind = graph::ParamKind::TEXT,
                                               .default_value = core::Value(default_value),
                                               .help_text = std::string(help_text)});
}

graph::ParamSchema visible_when(const graph::ParamSchema& param, std::string_view when, core::Value value) {
  graph::ParamFields fields = param.fields();
  fields.visible_when = std::string(when);
  fields.visible_value = std::move(value);
  return graph::ParamSchema(fields);
}

graph::ParamSchema with_control(const graph::ParamSchema& param, std::string_view control) {
  graph::ParamFields fields = param.fields();
  fields.control = std::string(control);
  return graph::ParamSchema(fields);
}

graph::ParamSchema advanced(const graph::ParamSchema& param) {
  graph::ParamFields fields = param.fields();
  fields.advanced = true;
  return graph::ParamSchema(fields);
}

}  // namespace tessary::nodes
