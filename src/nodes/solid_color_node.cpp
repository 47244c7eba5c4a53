#include "nodes/solid_color_node.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_array.hpp"
#include "nodes/internal/image_node_support.hpp"

namespace tessary::nodes {

namespace {

constexpr std::string_view SOLID_COLOR_MESSAGE = "Color must be a hex colour such as #808080 or #808080ff.";

int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a text made only of hex digit pairs, else nothing.
std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = hex_digit_value(digits[i]);
    const int low = hex_digit_value(digits[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

}  // namespace

graph::NodeDefinitionPtr solid_color_definition() {
  return NodeBuilder("solid_color", "Solid Color", "Color")
      .reactive()
      .help("Create a full-resolution RGBA solid colour image.")
      .outputs({Port("image", PortType::IMAGE, "Image")})
      .params({
          Param::text("color", "Color", "#808080ff"),
          Param::integer("width", "Width", 1024).min(8).max(16384),
          Param::integer("height", "Height", 1024).min(8).max(16384),
      })
      .handler(solid_color_handler)
      .build();
}

std::array<std::uint8_t, 4> solid_color_bgra(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  const auto bytes = text.size() == 6 || text.size() == 8 ? hex_bytes(text) : std::nullopt;
  if (!bytes) throw ValueError(std::string(SOLID_COLOR_MESSAGE));
  const std::uint8_t alpha = bytes->size() == 4 ? (*bytes)[3] : 255;
  return {(*bytes)[2], (*bytes)[1], (*bytes)[0], alpha};
}

core::Value solid_color_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping&) {
  const std::array<std::uint8_t, 4> colour = solid_color_bgra(text_param(params, "color", "#808080ff"));
  const std::int64_t width = integer_param(params, "width", 1024);
  const std::int64_t height = integer_param(params, "height", 1024);
  if (width < 1 || height < 1) throw ValueError("Solid Color needs a width and height of at least 1 pixel.");
  guard_output(width, height);
  image_io::PixelArray pixels(static_cast<int>(height), static_cast<int>(width), 8);
  std::uint8_t* row = pixels.row(0);
  for (std::int64_t x = 0; x < width; ++x) std::memcpy(row + 4 * x, colour.data(), 4);
  for (int y = 1; y < pixels.height(); ++y) std::memcpy(pixels.row(y), row, pixels.row_bytes());
  const image_io::ImageStore& store = context.services().image_store;
  return store
      .persist(pixels,
               image_io::PersistOptions{
                   .space = "srgb", .icc = std::nullopt, .has_alpha = colour[3] < 255, .name = "solid_color"})
      .to_value();
}

std::array<std::uint8_t, 3> hex_color_bgr(const core::Value& value, std::string_view label) {
  const std::string text = core::strip_text(core::text_form(value));
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  const auto bytes = digits.size() == 6 ? hex_bytes(digits) : std::nullopt;
  if (!bytes) throw ValueError(std::string(label) + " must be a six-digit hex colour such as #ACB39B.");
  return {(*bytes)[2], (*bytes)[1], (*bytes)[0]};
}

}  // namespace tessary::nodes
