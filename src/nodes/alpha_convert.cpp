/*
 * Combines two stored images into a new one, with the second shaped by a colour ramp into the
 * transparency of the first, and finds the alpha bounds of a stored image. The handler validates
 * its parameters, materialises and loads both images, runs the pixel kernel, then persists the
 * result. Pixel work and storage are delegated; what is decided here is the order, the defaults
 * and the metadata of the result.
 */
#include "nodes/alpha_convert.hpp"

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/run_services.hpp"
#include "nodes/handler_support.hpp"

namespace tessary::nodes {

std::optional<creative::RampColor> parse_matte_color(const core::Value* matte_color) {
  if (matte_color == nullptr || matte_color->is_null()) return std::nullopt;
  // Only text is trimmed, so a blank field counts as no matte instead of failing as a malformed
  // colour. Other kinds of value go to the parser unchanged.
  if (matte_color->is_text()) {
    const std::string trimmed = core::strip_text(matte_color->as_text());
    if (trimmed.empty()) return std::nullopt;
    return creative::parse_stop_color(core::Value(trimmed));
  }
  return creative::parse_stop_color(*matte_color);
}

image_io::ImageResult alpha(const executor::NodeContext& context, const core::Mapping& params,
                            const core::Mapping& inputs) {
  const core::Value* ramp_document = params.find("ramp");
  // Ramp and matte are parsed before any image is touched, so a bad parameter fails without the
  // cost of loading pixels.
  const creative::RampEvaluator ramp(
      creative::normalize_ramp(ramp_document != nullptr ? *ramp_document : creative::DEFAULT_RAMP()));
  const std::optional<creative::RampColor> matte = parse_matte_color(params.find("matte_color"));

  const image_io::ImageStore& store = context.services().image_store;
  const image_io::ImageResult given = input_image(inputs, "image");
  const image_io::ImageResult image = store.materialize(given);
  const image_io::ImageResult source = store.materialize(input_image(inputs, "alpha"));
  const image_io::PixelArray image_pixels = store.load(image);
  const image_io::PixelArray source_pixels = store.load(source);
  context.check_cancelled();

  const image_io::PixelArray converted =
      creative::convert_alpha(image_pixels, source_pixels, ramp,
                              creative::AlphaConvertOptions{.source_has_alpha = source.has_alpha, .matte = matte});
  // A run cancelled during the conversion stops here, before a new image is stored.
  context.check_cancelled();
  // Colour space and ICC profile come from the materialised image, but the name comes from the
  // handle as it was given.
  return store.persist(converted, image_io::PersistOptions{
                                      .space = image.space,
                                      .icc = store.load_icc(image),
                                      .has_alpha = !matte.has_value(),
                                      .name = "alpha_" + (given.name.empty() ? std::string("image") : given.name),
                                  });
}

creative::AlphaBounds image_alpha_bounds(const image_io::ImageResult& image, const image_io::ImageStore& store) {
  // Without alpha the whole frame counts: a 640 by 480 handle gives 0, 0, 640, 480.
  if (!image.has_alpha) return creative::AlphaBounds{0, 0, image.width, image.height};
  return creative::alpha_bounds(store.load(image));
}

}  // namespace tessary::nodes
