/*
 * Reads a node's parameter and input mappings into typed values for its handler. The parameter
 * readers answer a bad value with the caller's fallback, while input_image throws on a missing
 * port. integer_param leans on number_param for whatever is not already an integer, so both turn
 * away NaN and infinity.
 */
#include "nodes/handler_support.hpp"

#include <algorithm>
#include <cmath>

#include "core/error.hpp"

namespace tessary::nodes {

double number_param(const core::Mapping& params, std::string_view name, double fallback) {
  const core::Value* value = params.find(name);
  if (value == nullptr || !value->is_number() || !std::isfinite(value->as_number())) return fallback;
  return value->as_number();
}

std::int64_t integer_param(const core::Mapping& params, std::string_view name, std::int64_t fallback) {
  const core::Value* value = params.find(name);
  if (value != nullptr && value->is_int()) return value->as_int();
  // The fallback passes through a double here, so only up to 2^53 in size is it sure to stay
  // exact. -2.9 gives -2, and the clamp keeps the cast inside int64, outside which it would be
  // undefined.
  const double number = number_param(params, name, static_cast<double>(fallback));
  return static_cast<std::int64_t>(std::clamp(std::trunc(number), -9.0e18, 9.0e18));
}

std::string text_param(const core::Mapping& params, std::string_view name, std::string_view fallback) {
  const core::Value* value = params.find(name);
  return value != nullptr && value->is_text() ? value->as_text() : std::string(fallback);
}

void emit_warning(const graph::NodeContext& context, const std::string& text) {
  core::Mapping data;
  data.set("message", core::Value(text));
  data.set("warning", core::Value(text));
  context.emit("node_warning", data);
}

image_io::ImageResult input_image(const core::Mapping& inputs, std::string_view port) {
  const core::Value* value = inputs.find(port);
  if (value == nullptr) throw KeyError(std::string(port));
  return image_io::ImageResult::from_value(*value);
}

std::string result_stem(const image_io::ImageResult& image, std::string_view fallback) {
  std::string_view name = image.name;
  // The folder part goes first so that a dot in it is not taken for an extension: "v1.2/mask"
  // gives "mask", and "a/b.tar.gz" gives "b.tar".
  name = name.substr(name.find_last_of('/') == std::string_view::npos ? 0 : name.find_last_of('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name.empty() ? fallback : name);
}

std::optional<std::string> icc_bytes(const image_io::ImageStore& store, const image_io::ImageResult& image) {
  try {
    return store.load_icc(image);
  } catch (const OSError&) {
    return std::nullopt;
  }
}

}  // namespace tessary::nodes
