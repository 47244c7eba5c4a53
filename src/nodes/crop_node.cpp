/*
 * Cuts a rectangle out of an image and stores the cut as a new image, leaving the source record as
 * it was. The declaration supplies the ports, limits and defaults. For each item the handler
 * decodes the source, has the imaging code turn fractions and ratio into one pixel window, copies
 * that window and persists it. The fallbacks in the handler repeat the declared defaults, so the
 * two must change together.
 */
#include "nodes/crop_node.hpp"

#include "executor/run_services.hpp"
#include "image_io/image_store.hpp"
#include "imaging/crop.hpp"
#include "nodes/internal/image_node_support.hpp"

namespace tessary::nodes {

graph::NodeDefinitionPtr crop_definition() {
  // One step is a thousandth of the source side: on an image 4000 pixels wide, a step of Left
  // moves the edge by 4 pixels.
  const core::Value fraction_step(0.001);
  return NodeBuilder("crop", "Crop / Crop to Face", "Transform")
      .version("4")
      .reactive()
      .help(
          "A live, non-destructive rectangle crop with aspect-ratio locking and optional local face detection. "
          "Removing the node restores the full source image.")
      .inputs({Port("image", PortType::IMAGE, "Image").map_many()})
      .outputs({Port("image", PortType::IMAGE, "Image")})
      .params({
          Param::select("aspect_ratio", "Aspect Ratio", "free",
                        {"free", "original", "1:1", "4:5", "5:4", "3:4", "4:3", "2:3", "3:2", "9:16", "16:9", "21:9"})
              .help("Free keeps manual proportions. A ratio locks the live crop rectangle to that output shape."),
          Param::number("x", "Left", 0.0).min(0.0).max(1.0).step(fraction_step),
          Param::number("y", "Top", 0.0).min(0.0).max(1.0).step(fraction_step),
          Param::number("width", "Width", 1.0).min(0.01).max(1.0).step(fraction_step),
          Param::number("height", "Height", 1.0).min(0.01).max(1.0).step(fraction_step),
          Param::number("face_margin", "Face Margin", 2.0)
              .min(0.1)
              .max(3.0)
              .step(0.05)
              .help("How much context to keep around the detected face.")
              .slider(),
          Param::boolean("keep_crop_square", "Keep Crop Square", true)
              .help("Keeps detected face crops square while the full source remains available underneath."),
      })
      .handler(crop_handler)
      .build();
}

// Parameter values go to `crop_rectangle` as they were read, since the declared limits are not
// checked again here.
core::Value crop_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
  const image_io::ImageStore& store = context.services().image_store;
  const image_io::ImageResult image = required_image(inputs, "image");
  const image_io::PixelArray pixels = store.load(image);
  // The window is worked out from the decoded array's own size, because that array is what gets
  // cut. At 4000 pixels wide, x 0.25 and width 0.5 ask for 2000 pixels starting at 1000; the
  // defaults ask for the whole image.
  const imaging::PixelRect window =
      imaging::crop_rectangle(pixels.width(), pixels.height(),
                              imaging::CropRequest{.x = number_param(params, "x", 0.0),
                                                   .y = number_param(params, "y", 0.0),
                                                   .width = number_param(params, "width", 1.0),
                                                   .height = number_param(params, "height", 1.0),
                                                   .aspect_ratio = text_param(params, "aspect_ratio", "free")});
  const image_io::PixelArray cropped = imaging::crop_pixels(pixels, window);
  return store.persist(cropped, same_meaning(store, image, result_name("crop", image))).to_value();
}

}  // namespace tessary::nodes
