/*
 * Defines two image resizing nodes and the handlers that run them. Both handlers work from the
 * stored image's size first, compute the output sides as doubles, round them through `scaled_side`
 * and pass them to `guard_output`; pixels are loaded after that, so an oversized request fails
 * early. The definitions and the handlers are tied together by the parameter and port names, which
 * have to match as text. The results are persisted through the run's image store and returned as
 * image values.
 */
#include "nodes/resize_nodes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_store.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/resize.hpp"
#include "nodes/internal/image_node_support.hpp"

namespace tessary::nodes {

namespace {

// A scaled side: rounded half to even, at least 1, and kept inside int64
// (sizes that large are refused by the memory guard afterwards).
std::int64_t scaled_side(double value) {
  const double rounded = imaging::round_half_even(value);
  // The negated comparison also catches NaN, for which `rounded >= 4.0e18` would be false and the
  // cast below undefined. NaN, infinity and huge values all end up as 4e18.
  if (!(rounded < 4.0e18)) return static_cast<std::int64_t>(4.0e18);
  // 2.5 becomes 2, while 0.3 rounds to 0 and is raised to 1, so a strong reduction of a thin image
  // still leaves one pixel.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(rounded));
}

// The output box of `scale_stretch_handler`, kept in 64 bits so that a huge request reaches the
// memory guard with its real size before it is narrowed to int.
struct Size {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The real ratio A / B of "A:B", or nothing when it cannot be read.
std::optional<double> aspect_value(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto a = core::float_from_text(std::string_view(text).substr(0, colon));
  const auto b = core::float_from_text(std::string_view(text).substr(colon + 1));
  if (!a || !b || *b == 0.0) return std::nullopt;
  const double ratio = *a / *b;
  // The quotient is tested rather than its parts: a zero first number or opposite signs are
  // refused, as is a division that overflows to infinity. "16:9" gives about 1.778.
  if (!std::isfinite(ratio) || ratio <= 0.0) return std::nullopt;
  return ratio;
}

// Text that is neither "crop" nor "letterbox" falls through to stretching instead of raising an
// error.
imaging::FitStrategy fit_strategy(const std::string& text) {
  if (text == "crop") return imaging::FitStrategy::CROP;
  if (text == "letterbox") return imaging::FitStrategy::LETTERBOX;
  return imaging::FitStrategy::STRETCH;
}

}  // namespace

// The 64..32768 range of `value` is declared here; the handler itself insists just on a minimum of
// 1.
graph::NodeDefinitionPtr resize_limit_definition() {
  return NodeBuilder("resize_limit", "Maximum Dimension Resize", "Transform")
      .version("2")
      .help(
          "Resize by width or height while preserving aspect ratio. By default this remains a non-enlarging maximum; "
          "Match dimension exactly also enlarges smaller images.")
      .inputs({Port("image", PortType::IMAGE, "Image").map_many()})
      .outputs({Port("image", PortType::IMAGE, "Image")})
      .params({
          Param::select("mode", "Target Dimension", "width", {"width", "height"}),
          Param::integer("value", "Maximum pixels", 2048).min(64).max(32768).step(1),
          Param::boolean("match_dimension", "Match Dimension Exactly", false)
              .help("When on, smaller images are enlarged as well as larger images being reduced."),
      })
      .handler(resize_limit_handler)
      .build();
}

// `match_size` is optional. When connected it takes the place of width and height, except in
// stretch mode, which works from the source's own size.
graph::NodeDefinitionPtr scale_stretch_definition() {
  return NodeBuilder("scale_stretch", "Scale / Stretch", "Transform")
      .reactive()
      .help("Resize to exact dimensions, stretch by percentage, or fit into an independently chosen width and height.")
      .inputs({Port("image", PortType::IMAGE, "Image"), Port("match_size", PortType::IMAGE, "Match Size").optional()})
      .outputs({Port("image", PortType::IMAGE, "Image")})
      .params({
          Param::select("mode", "Mode", "pixels", {"pixels", "stretch", "aspect"}),
          Param::integer("width", "Width", 1024).min(1),
          Param::integer("height", "Height", 1024).min(1),
          Param::number("horizontal_percent", "Horizontal %", 100.0).min(0.01),
          Param::number("vertical_percent", "Vertical %", 100.0).min(0.01),
          Param::boolean("link_percent", "Link Percentages", true),
          Param::select("aspect_ratio", "Aspect Ratio", "1:1",
                        {"21:9", "16:9", "3:2", "4:3", "1:1", "4:5", "3:4", "2:3", "9:16"}),
          Param::select("fit_strategy", "Fit Strategy", "letterbox", {"letterbox", "crop", "stretch"}),
      })
      .handler(scale_stretch_handler)
      .build();
}

core::Value resize_limit_handler(graph::NodeContext& context, const core::Mapping& params,
                                 const core::Mapping& inputs) {
  const image_io::ImageStore& store = context.services().image_store;
  const image_io::ImageResult image = required_image(inputs, "image");
  const auto [width, height] = image_size(store, image);
  const double target = static_cast<double>(std::max<std::int64_t>(1, integer_param(params, "value", 2048)));
  const bool by_height = text_param(params, "mode", "width") == "height";
  // One factor serves both sides, which keeps the aspect ratio. A 4000 x 3000 image with a width
  // target of 2048 gets 2048 / 4000 = 0.512 and becomes 2048 x 1536.
  const double scale = target / static_cast<double>(by_height ? height : width);
  // An image 1000 wide against a target of 2048 has a scale of 2.048, so without exact matching
  // its own handle goes back and nothing is resampled or stored.
  if (scale >= 1.0 && !switched_on(params, "match_dimension")) return image.to_value();
  if (std::fabs(scale - 1.0) < 1e-9) return image.to_value();

  const std::int64_t new_width = scaled_side(static_cast<double>(width) * scale);
  const std::int64_t new_height = scaled_side(static_cast<double>(height) * scale);
  // Has to stay ahead of the int casts below, since `scaled_side` can return values up to 4e18.
  guard_output(new_width, new_height);
  const image_io::PixelArray pixels = store.load(image);
  const image_io::PixelArray resized =
      imaging::resize_bgra(pixels, static_cast<int>(new_width), static_cast<int>(new_height),
                           scale < 1.0 ? imaging::ResizeFilter::AREA : imaging::ResizeFilter::LANCZOS);
  return store.persist(resized, same_meaning(store, image, result_name("resized", image))).to_value();
}

core::Value scale_stretch_handler(graph::NodeContext& context, const core::Mapping& params,
                                  const core::Mapping& inputs) {
  const image_io::ImageStore& store = context.services().image_store;
  const image_io::ImageResult image = required_image(inputs, "image");
  const std::optional<image_io::ImageResult> match = optional_image(inputs, "match_size");
  const auto [source_width, source_height] = image_size(store, image);
  const std::string mode = text_param(params, "mode", "pixels");

  Size box;
  if (match) {
    const auto [w, h] = image_size(store, *match);
    box = {w, h};
  } else {
    box = {std::max<std::int64_t>(1, integer_param(params, "width", 1024)),
           std::max<std::int64_t>(1, integer_param(params, "height", 1024))};
  }
  if (mode == "stretch") {
    // The floor of 0.01 keeps the factor positive even when the parameter is zero or negative.
    const double horizontal = std::max(0.01, number_param(params, "horizontal_percent", 100.0));
    const double vertical = switched_on(params, "link_percent")
                                ? horizontal
                                : std::max(0.01, number_param(params, "vertical_percent", 100.0));
    // Percentages apply to the source, not to the box set above: 800 x 600 at 150% by 50% gives
    // 1200 x 300.
    box = {scaled_side(static_cast<double>(source_width) * horizontal / 100.0),
           scaled_side(static_cast<double>(source_height) * vertical / 100.0)};
  } else if (mode == "aspect" && !match) {
    const auto ratio = aspect_value(text_param(params, "aspect_ratio", "1:1"));
    if (!ratio) throw ValueError("Fit to Aspect Ratio requires a valid ratio.");
    // Shrinks whichever side is too long for the ratio, so the new box stays within the requested
    // one. From 1024 x 1024, 3:4 (0.75) cuts the width to 768, and 16:9 cuts the height to 576.
    if (static_cast<double>(box.width) / static_cast<double>(box.height) > *ratio) {
      box.width = scaled_side(static_cast<double>(box.height) * *ratio);
    } else {
      box.height = scaled_side(static_cast<double>(box.width) / *ratio);
    }
  }
  // The fit strategy counts in aspect mode alone. There a connected `match_size` skips the ratio
  // step but is still fitted by this strategy.
  const imaging::FitStrategy strategy =
      mode == "aspect" ? fit_strategy(text_param(params, "fit_strategy", "letterbox")) : imaging::FitStrategy::STRETCH;

  // The resized image may be larger than the box (a crop covers it), so
  // both sizes are checked before either is allocated.
  guard_output(box.width, box.height);
  const imaging::FitGeometry geometry =
      imaging::fit_geometry(source_width, source_height, box.width, box.height, strategy);
  guard_output(geometry.resized_width, geometry.resized_height);

  const image_io::PixelArray pixels = store.load(image);
  const image_io::PixelArray fitted =
      imaging::fit_premultiplied_bgra(pixels, static_cast<int>(box.width), static_cast<int>(box.height), strategy);
  image_io::PersistOptions options = same_meaning(store, image, result_name("scaled", image));
  // A letterboxed result is marked as having alpha even when the source was opaque.
  options.has_alpha = image.has_alpha || strategy == imaging::FitStrategy::LETTERBOX;
  return store.persist(fitted, options).to_value();
}

}  // namespace tessary::nodes
