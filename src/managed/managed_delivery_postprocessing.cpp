/*
 * Turns a downloaded provider image plus its source into one stored result, choosing between two
 * paths by operation id. Both paths parse their JSON context strictly, load the source pixels,
 * decode the provider file through one shared decoder, combine the two and persist once as the
 * last step. The expand path places the source on the generated canvas, and the segmentation path
 * yields a cutout, a plain mask or a transparent image at the source's size. The functions share
 * no mutable state, so everything they need travels in the request.
 */
#include "managed/managed_delivery_postprocessing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "image_io/image_header.hpp"
#include "image_io/image_store.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/canvas_guard.hpp"
#include "imaging/delivery_finishing.hpp"
#include "providers/provider_input_preparation.hpp"

namespace tessary::managed {

namespace {

using core::Json;

constexpr const char* UNDECODABLE = "The managed provider image could not be decoded.";
constexpr const char* EXPAND_CONTEXT = "The managed Image Expand delivery context is invalid.";
constexpr const char* SAM3_CONTEXT = "The managed SAM 3 delivery context is invalid.";

// Equal size plus the presence of each key rules out extra keys, as long as `keys` holds no
// duplicates. Callers rely on this before indexing, because `[]` on a const Json requires the key
// to exist.
bool has_exactly(const Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](const char* key) { return object.contains(key); });
}

// A true integer (never a boolean) of at least `minimum`.
std::optional<std::int64_t> whole_at_least(const Json& value, std::int64_t minimum) {
  if (!value.is_number_integer()) return std::nullopt;
  // Integers above INT64_MAX are held as unsigned, and reading one as signed would wrap:
  // 9223372036854775808 would turn negative.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  const auto number = value.get<std::int64_t>();
  if (number < minimum) return std::nullopt;
  return number;
}

// Canvas size and the offset of the source's top-left corner inside it, all in pixels.
struct ExpandContext {
  std::int64_t canvas_width = 0;
  std::int64_t canvas_height = 0;
  std::int64_t left = 0;
  std::int64_t top = 0;
};

ExpandContext expand_context(const Json& context) {
  if (!has_exactly(context, {"kind", "canvas_width", "canvas_height", "left", "top"}) ||
      context["kind"] != "image_expand") {
    throw ValueError(EXPAND_CONTEXT);
  }
  const auto width = whole_at_least(context["canvas_width"], 1);
  const auto height = whole_at_least(context["canvas_height"], 1);
  const auto left = whole_at_least(context["left"], 0);
  const auto top = whole_at_least(context["top"], 0);
  if (!width || !height || !left || !top) throw ValueError(EXPAND_CONTEXT);
  // A canvas past the decoded-pixel cap is no context this service could
  // have reviewed (and its product would overflow before any check saw it).
  if (*width > MAX_EXPAND_CANVAS_PIXELS / *height) throw ValueError(EXPAND_CONTEXT);
  // Both sides now lie between 1 and the cap, so they fit an int: 16000 x 8000 is exactly
  // 128,000,000 and passes, 16001 x 8000 is refused. The offsets are only known to be non-negative
  // here; `expand` bounds them once it has the source's size.
  return ExpandContext{.canvas_width = *width, .canvas_height = *height, .left = *left, .top = *top};
}

struct Sam3Context {
  std::string output_format;
  double feather = 0;
  bool apply_mask = false;
  bool convert_to_transparency = false;
  bool invert_transparency = false;
};

// Checks types first, then the feather range, then which options may be combined, so `segment` can
// branch on the flags without checking them again.
Sam3Context sam3_context(const Json& context) {
  if (!has_exactly(context, {"kind", "output_format", "feather", "apply_mask", "convert_to_transparency",
                             "invert_transparency"}) ||
      context["kind"] != "sam3") {
    throw ValueError(SAM3_CONTEXT);
  }
  const Json& format = context["output_format"];
  const Json& feather = context["feather"];
  if (!format.is_string() || (format != "png" && format != "jpeg" && format != "webp") || !feather.is_number() ||
      !context["apply_mask"].is_boolean() || !context["convert_to_transparency"].is_boolean() ||
      !context["invert_transparency"].is_boolean()) {
    throw ValueError(SAM3_CONTEXT);
  }
  Sam3Context out{.output_format = format.get<std::string>(),
                  .feather = feather.get<double>(),
                  .apply_mask = context["apply_mask"].get<bool>(),
                  .convert_to_transparency = context["convert_to_transparency"].get<bool>(),
                  .invert_transparency = context["invert_transparency"].get<bool>()};
  // NaN compares false with both bounds, so it needs the finiteness test to be refused.
  if (!std::isfinite(out.feather) || out.feather < 0 || out.feather > 24) throw ValueError(SAM3_CONTEXT);
  // A cutout is finished without feathering or transparency, so a context asking for either
  // alongside it is refused rather than partly ignored.
  if (out.apply_mask && (out.feather != 0 || out.convert_to_transparency || out.invert_transparency)) {
    throw ValueError(SAM3_CONTEXT);
  }
  // Inversion only has meaning for the transparency result; a plain mask never reads the flag.
  if (out.invert_transparency && !out.convert_to_transparency) throw ValueError(SAM3_CONTEXT);
  return out;
}

// The provider's image: only a PNG, JPEG or WebP whose declared size is
// within the decoded-pixel limit reaches a decoder.
cv::Mat decode_provider(const std::filesystem::path& path, int flags) {
  std::string bytes;
  try {
    bytes = core::read_file(path, core::Links::refuse);
  } catch (const Error&) {
    throw ValueError(UNDECODABLE);
  }
  std::optional<image_io::ImageHeader> header;
  try {
    // The header is parsed from the same bytes that are decoded below, so the checked format and
    // size cannot belong to a different version of the file.
    header = image_io::read_image_header_from_bytes(bytes);
  } catch (const Error&) {
    throw ValueError(UNDECODABLE);
  }
  if (!header || (header->format != "PNG" && header->format != "JPEG" && header->format != "WEBP")) {
    throw ValueError(UNDECODABLE);
  }
  // Stands outside the try blocks, so its own error reaches the caller instead of the generic
  // decode message. It has to run before the decoder allocates pixels for the declared size.
  providers::validate_dimensions(header->width, header->height);
  cv::Mat decoded;
  try {
    // This matrix only wraps `bytes` without copying, so the string must stay alive and unchanged
    // until decoding ends.
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8U, bytes.data());
    decoded = image_io::imdecode(buffer, flags | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (const cv::Exception&) {
    throw ValueError(UNDECODABLE);
  }
  if (decoded.empty()) throw ValueError(UNDECODABLE);
  return decoded;
}

ManagedPostprocessResult expand(const ManagedPostprocessRequest& request) {
  const ExpandContext context = expand_context(request.delivery_context);
  const auto source = request.source_store.shared_pixels(request.source);
  // Subtracting from the canvas avoids the overflow that adding a huge offset to the source size
  // could cause. With a canvas 1000 wide and a source 800 wide, left 200 fits and 201 does not; a
  // source 1200 wide gives -200, which every offset exceeds, so it is refused.
  if (context.left > context.canvas_width - source->width() || context.top > context.canvas_height - source->height()) {
    throw ValueError("The managed Image Expand source does not fit its reviewed canvas.");
  }
  imaging::guard_canvas({.width = context.canvas_width, .height = context.canvas_height});
  const auto icc = request.source_store.load_icc(request.source);
  const cv::Mat generated = decode_provider(request.provider_file, cv::IMREAD_COLOR);
  // The narrowing casts lose nothing: the canvas sides are capped, and the fit check keeps each
  // offset within its side.
  const image_io::PixelArray canvas = imaging::paste_source_on_canvas(
      generated, static_cast<int>(context.canvas_width), static_cast<int>(context.canvas_height), *source,
      static_cast<int>(context.left), static_cast<int>(context.top));
  image_io::ImageResult stored =
      request.destination_store.persist(canvas, image_io::PersistOptions{.space = request.source.space,
                                                                         .icc = icc,
                                                                         .has_alpha = request.source.has_alpha,
                                                                         .name = "managed-image-expand.png",
                                                                         .provider_format = "png",
                                                                         .lossless = true});
  return {std::move(stored), "image/png"};
}

// The provider image is brought to the source's size in either branch, so the result lines up with
// the source pixel for pixel.
ManagedPostprocessResult segment(const ManagedPostprocessRequest& request) {
  const Sam3Context context = sam3_context(request.delivery_context);
  const auto source = request.source_store.shared_pixels(request.source);
  const cv::Mat decoded = decode_provider(request.provider_file, cv::IMREAD_UNCHANGED);
  const cv::Size size(source->width(), source->height());
  if (context.apply_mask) {
    const auto icc = request.source_store.load_icc(request.source);
    cv::Mat colour = imaging::colour_u8(decoded);
    // The temporary header keeps the old pixels alive while `resize` gives `colour` a new buffer.
    if (colour.size() != size) cv::resize(cv::Mat(colour), colour, size, 0, 0, cv::INTER_LINEAR);
    // The cutout takes its alpha from the source and its colour from the provider image.
    const image_io::BgrAlpha split = image_io::split_bgr_alpha_u8(*source);
    const image_io::PixelArray cutout = image_io::combine_bgr_alpha(colour, split.alpha);
    // The store is given "jpg" for JPEG, while the returned content type keeps the context's
    // spelling, "image/jpeg".
    image_io::ImageResult stored = request.destination_store.persist(
        cutout,
        image_io::PersistOptions{.space = request.source.space,
                                 .icc = icc,
                                 .has_alpha = request.source.has_alpha,
                                 .name = "managed-sam3-cutout",
                                 .provider_format = context.output_format == "jpeg" ? "jpg" : context.output_format,
                                 .lossless = false});
    return {std::move(stored), "image/" + context.output_format};
  }
  cv::Mat mask = imaging::mask_plane_u8(decoded);
  if (mask.size() != size) cv::resize(cv::Mat(mask), mask, size, 0, 0, cv::INTER_LINEAR);
  // Blurring after the resize makes `feather` a sigma in source pixels, whatever size the provider
  // returned. The zero kernel size lets OpenCV derive the kernel from sigma, which requires a
  // positive sigma, hence the guard.
  if (context.feather > 0) cv::GaussianBlur(cv::Mat(mask), mask, cv::Size(0, 0), context.feather);
  const bool transparent = context.convert_to_transparency;
  const image_io::PixelArray finished =
      transparent ? imaging::transparency_from_mask(*source, mask, context.invert_transparency)
                  : imaging::mask_image(mask);
  // Masks and transparent images are stored as lossless PNG whatever `output_format` says, tagged
  // sRGB with no ICC profile; alpha is declared only for the transparency result.
  image_io::ImageResult stored =
      request.destination_store.persist(finished, image_io::PersistOptions{.space = "srgb",
                                                                           .icc = std::nullopt,
                                                                           .has_alpha = transparent,
                                                                           .name = "managed-sam3-mask",
                                                                           .provider_format = "png",
                                                                           .lossless = true});
  return {std::move(stored), "image/png"};
}

}  // namespace

ManagedPostprocessResult postprocess_managed_image(const ManagedPostprocessRequest& request) {
  const Json& version = request.operation_schema_version;
  // The type test comes first, so 1.0, true and "1" are refused rather than converted.
  if (!version.is_number_integer() || version.get<std::int64_t>() != 1) {
    throw ValueError("The managed delivery operation schema is unsupported.");
  }
  if (std::find(std::begin(EXPAND_OPERATIONS), std::end(EXPAND_OPERATIONS), request.operation_id) !=
      std::end(EXPAND_OPERATIONS)) {
    return expand(request);
  }
  if (request.operation_id == SAM3_MASK_OPERATION) return segment(request);
  throw ValueError("The managed delivery operation does not use local image finishing.");
}

}  // namespace tessary::managed
