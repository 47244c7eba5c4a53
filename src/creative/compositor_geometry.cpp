/*
 * Turns a picture into a layer on a canvas and blends it over a backdrop, working on straight (not
 * premultiplied) RGBA with four interleaved samples a pixel. Sizing helpers work out scale,
 * stretch, extent and position as fractions of the canvas; place_layer then resamples the source
 * into an 8-bit canvas and reports the box outside which its alpha is 0. The composite_onto
 * overloads blend such a layer, or a float image, into a backdrop of doubles in place, and
 * to_pixels8 turns the finished backdrop into bytes. The blend mode is resolved once per composite
 * into a compiled kernel, which is run over independent spans of pixels. The box handed to the
 * 8-bit composite must belong to the same layer pixels, because source alpha outside it is taken
 * as 0 without being read.
 */
#include "creative/compositor_geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "image_io/pixel_convert.hpp"

namespace tessary::creative {

using image_io::PixelArray;

namespace {

constexpr double FULL8 = 255.0;

double clip01(double value) noexcept { return std::clamp(value, 0.0, 1.0); }

// Nearest integer, ties to even (the process keeps the default rounding mode).
double round_even(double value) noexcept { return std::nearbyint(value); }

// The comparisons are negated so that NaN, which fails every ordering test, is rejected along with
// zero and negative sizes.
void require_positive_source(PixelSize source) {
  if (!(source.width > 0.0) || !(source.height > 0.0)) throw ValueError("Source dimensions must be positive");
}

void require_positive_canvas(PixelSize canvas) {
  if (!(canvas.width > 0.0) || !(canvas.height > 0.0)) throw ValueError("Canvas dimensions must be positive");
}

void require_canvas(int width, int height) {
  if (width < 1 || height < 1 || width > MAX_CANVAS || height > MAX_CANVAS) {
    throw ValueError("Canvas size must be between 1 and " + std::to_string(MAX_CANVAS) + " pixels");
  }
}

double radians(double degrees) noexcept { return degrees * std::numbers::pi / 180.0; }

// In these formulas cb is the backdrop channel and cs the source channel, both in 0..1. Two values
// of 0.5 give 0.5 + 0.5 - 0.25 = 0.75.
double screen(double cb, double cs) noexcept { return cb + cs - cb * cs; }

// The source picks the branch: dark values multiply, light ones screen. Both branches give cb at
// cs = 0.5, so there is no jump. For cb = 0.4 and cs = 0.75 the result is screen(0.4, 0.5) = 0.7.
double hard_light(double cb, double cs) noexcept { return cs <= 0.5 ? cb * 2.0 * cs : screen(cb, 2.0 * cs - 1.0); }

// A source of 0.5 leaves the backdrop as it is; lower values darken it and higher ones move it
// towards d.
double soft_light(double cb, double cs) noexcept {
  if (cs <= 0.5) return cb - (1.0 - 2.0 * cs) * cb * (1.0 - cb);
  // The cubic and the square root meet at cb = 0.25, where both give 0.5, so d stays continuous.
  // The cubic also avoids the infinite slope of the square root at 0.
  const double d = cb <= 0.25 ? ((16.0 * cb - 12.0) * cb + 4.0) * cb : std::sqrt(std::max(cb, 0.0));
  return cb + (2.0 * cs - 1.0) * (d - cb);
}

// Bands of samples for OpenCV's workers: `body(first, last)` over [0, count).
// Every sample is independent, so the split never changes a result.
template <typename Body>
void for_samples(std::size_t count, Body&& body) {
  // Rounding up gives the last, partly filled band its own place: 4,000,000 samples make 16 bands.
  // A count of 0 gives no bands and takes the direct call with an empty range.
  constexpr std::size_t BAND = 1 << 18;
  const int bands = static_cast<int>((count + BAND - 1) / BAND);
  if (bands <= 1) {
    body(std::size_t{0}, count);
    return;
  }
  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
    // The last band may end beyond the data, so its end is cut to count.
    body(static_cast<std::size_t>(range.start) * BAND, std::min(count, static_cast<std::size_t>(range.end) * BAND));
  });
}

// The lengths of the sample vectors are checked as well as the dimensions, because the loops that
// follow index the samples without bounds checks.
void require_same_size(const FloatImage& backdrop, const FloatImage& source) {
  if (backdrop.height != source.height || backdrop.width != source.width ||
      backdrop.samples.size() != backdrop.pixel_count() * 4 || source.samples.size() != source.pixel_count() * 4) {
    throw ValueError("Composited arrays must have the same size");
  }
}

}  // namespace

// Negative dimensions become 0 before the conversion to std::size_t, which would otherwise turn
// them into huge counts. The sample count is computed from the parameters, so it does not depend
// on the order in which the members are initialised.
FloatImage::FloatImage(int height_, int width_, double fill)
    : height(std::max(0, height_)),
      width(std::max(0, width_)),
      samples(static_cast<std::size_t>(std::max(0, height_)) * static_cast<std::size_t>(std::max(0, width_)) * 4,
              fill) {}

// Each sample is divided by the highest code of its depth, so 255 and 65535 both become exactly
// 1.0. Alpha is scaled like the colours and is not multiplied into them.
FloatImage to_float_image(const PixelArray& pixels) {
  FloatImage image(pixels.height(), pixels.width());
  double* samples = image.samples.data();
  if (pixels.bit_depth() == 16) {
    const std::uint16_t* data = pixels.data16();
    for_samples(image.samples.size(), [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) samples[i] = data[i] / 65535.0;
    });
  } else {
    const std::uint8_t* data = pixels.data();
    for_samples(image.samples.size(), [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) samples[i] = data[i] / FULL8;
    });
  }
  return image;
}

// Samples are clamped before the conversion because a double outside the byte range must not be
// cast to uint8_t. Ties go to the even code: 0.5 becomes 127.5 and then 128.
PixelArray to_pixels8(const FloatImage& image) {
  PixelArray pixels(image.height, image.width, 8);
  std::uint8_t* out = pixels.data();
  const double* samples = image.samples.data();
  for_samples(image.pixel_count() * 4, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      out[i] = static_cast<std::uint8_t>(round_even(clip01(samples[i]) * FULL8));
    }
  });
  return pixels;
}

// The caller gets pixels of its own in either case, since input that is not 16-bit is cloned.
// Codes 0 to 128 become 0, 129 becomes 1 and 65535 becomes 255.
PixelArray reduce_to_8bit(const PixelArray& pixels) {
  if (pixels.bit_depth() != 16) return pixels.clone();
  PixelArray reduced(pixels.height(), pixels.width(), 8);
  const std::uint16_t* in = pixels.data16();
  std::uint8_t* out = reduced.data();
  const std::size_t count = static_cast<std::size_t>(pixels.height()) * pixels.width() * 4;
  // 257 * k + 128.5 is never an integer, so truncating after adding 128 is
  // the nearest code and no tie arises.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>((in[i] + 128u) / 257u);
  return reduced;
}

// The scale is the layer's width as a fraction of the canvas width, and ratio is the scale at
// which the layer is exactly as high as the canvas. A 200x100 source on a 100x100 canvas has ratio
// 2: fitting inside takes 1 (100x50 pixels), covering takes 2 (200x100 pixels).
double fit_scale(PixelSize source, PixelSize canvas, bool cover) {
  require_positive_source(source);
  require_positive_canvas(canvas);
  const double ratio = (canvas.height / canvas.width) * (source.width / source.height);
  return cover ? std::max(1.0, ratio) : std::min(1.0, ratio);
}

// Scale 1 already fills the canvas width, so only the height needs correcting. A 200x100 source on
// a 100x100 canvas would be 50 high, hence stretch 2.
ScaleStretch stretch_for(PixelSize source, PixelSize canvas) {
  require_positive_source(source);
  require_positive_canvas(canvas);
  return {1.0, canvas.height / (canvas.width * source.height / source.width)};
}

// The extent is a fraction of the canvas and the result is the layer's centre, set so that the
// named edge touches the canvas edge. A width of 0.4 gives x = 0.2 at the left and 0.8 at the
// right. For a rotated layer, pass the extent from layer_extent, which covers the turned outline.
CanvasPoint alignment_position(std::string_view alignment, Extent extent) {
  // Without this check an unknown name would match none of the tests below and be centred
  // silently.
  if (std::find(ALIGNMENTS.begin(), ALIGNMENTS.end(), alignment) == ALIGNMENTS.end()) {
    throw ValueError("Unknown alignment " + std::string(alignment));
  }
  const std::size_t split = alignment.find('_');
  const std::string_view vertical = alignment.substr(0, split);
  // A name without an underscore serves as both parts. An axis it does not match keeps 0.5, the
  // centre.
  const std::string_view horizontal = split == std::string_view::npos ? alignment : alignment.substr(split + 1);
  CanvasPoint point{0.5, 0.5};
  if (horizontal == "left") point.x = extent.width / 2.0;
  if (horizontal == "right") point.x = 1.0 - extent.width / 2.0;
  if (vertical == "top") point.y = extent.height / 2.0;
  if (vertical == "bottom") point.y = 1.0 - extent.height / 2.0;
  return point;
}

// The result is the size of the layer's bounding box as fractions of the canvas width and height.
// The canvas aspect enters the height because scale is measured against the canvas width.
Extent layer_extent(const Layer& layer, PixelSize source, PixelSize canvas) {
  require_positive_source(source);
  require_positive_canvas(canvas);
  Extent extent{layer.scale,
                layer.scale * layer.stretch * (source.height / source.width) * (canvas.width / canvas.height)};
  if (layer.rotation != 0.0) {
    const double theta = radians(layer.rotation);
    const double c = std::abs(std::cos(theta));
    const double s = std::abs(std::sin(theta));
    // Rotation has to be worked out in pixels, since the two fractions have different units on a
    // canvas that is not square. On a 200x100 canvas an extent of 0.5 by 0.5 is 100x50 pixels;
    // turned by 90 degrees it is 50x100, which is 0.25 by 1.0.
    const double pw = extent.width * canvas.width;
    const double ph = extent.height * canvas.height;
    extent = {(pw * c + ph * s) / canvas.width, (pw * s + ph * c) / canvas.height};
  }
  return extent;
}

// The comparisons are exact, so even a tiny offset counts as a transform. A 16-bit source never
// qualifies, because placing it includes the reduction to 8 bits.
bool uses_identity_transform(const PixelArray& source, const Layer& layer, int canvas_width, int canvas_height) {
  return source.bit_depth() == 8 && source.width() == canvas_width && source.height() == canvas_height &&
         layer.x == 0.5 && layer.y == 0.5 && layer.scale == 1.0 && layer.stretch == 1.0 && layer.rotation == 0.0 &&
         !layer.flip_h && !layer.flip_v;
}

PixelArray warp_layer(const PixelArray& source, const Layer& layer, int canvas_width, int canvas_height) {
  return place_layer(source, layer, canvas_width, canvas_height).pixels;
}

// The steps are: reduce to 8 bits, flip, shrink if needed, warp with a replicated border, then
// multiply alpha by the antialiased coverage of the layer's outline. Outside the returned box only
// alpha is cleared; the colours there are whatever the warp left and must not be read as
// meaningful.
PlacedLayer place_layer(const PixelArray& source, const Layer& layer, int canvas_width, int canvas_height) {
  require_canvas(canvas_width, canvas_height);
  if (source.empty()) throw ValueError("Source dimensions must be positive");
  PlacedLayer placed{PixelArray(canvas_height, canvas_width, 8), {}};
  PixelArray& canvas = placed.pixels;
  cv::Mat out = image_io::mat_view(canvas);

  const double w = source.width();
  const double h = source.height();
  // Only the canvas width sets the size; the height follows from the source's aspect and the
  // stretch. Scale 0.5 on a canvas 400 wide draws a 200x100 source at 200x100.
  const double tw = layer.scale * canvas_width;
  const double th = tw * h / w * layer.stretch;
  // A zero, negative, infinite or NaN target size gives a wholly transparent canvas instead of an
  // error, and returns before the divisions and the matrix below use it.
  if (!(tw > 0.0) || !(th > 0.0) || !std::isfinite(tw) || !std::isfinite(th)) {
    out.setTo(cv::Scalar::all(0));
    return placed;
  }

  // This array is declared at function level because work views its memory until the warp is done.
  // For an 8-bit source it stays empty and work views the source itself.
  const PixelArray reduced = source.bit_depth() == 16 ? reduce_to_8bit(source) : PixelArray();
  cv::Mat work = image_io::mat_view(source.bit_depth() == 16 ? reduced : source);
  if (layer.flip_h || layer.flip_v) {
    cv::Mat flipped;
    // OpenCV's flip code is 1 for left-right, 0 for top-bottom and -1 for both. Flipping into a
    // separate Mat leaves the source untouched, and doing it before the warp mirrors the layer
    // along its own axes, whatever its rotation.
    cv::flip(work, flipped, layer.flip_h && layer.flip_v ? -1 : (layer.flip_h ? 1 : 0));
    work = flipped;
  }
  // A strong reduction goes through an area resize first so the Lanczos
  // resampling never shrinks by more than half and cannot alias.
  if (tw / w < 0.5 && th / h < 0.5) {
    // The intermediate is twice the target size: a source 1000 wide drawn at 100 is first averaged
    // down to 200, and the warp then halves it. The floor of 1 keeps very small targets from
    // asking for an empty image.
    const int rw = static_cast<int>(std::max(1.0, round_even(2.0 * tw)));
    const int rh = static_cast<int>(std::max(1.0, round_even(2.0 * th)));
    cv::Mat area;
    cv::resize(work, area, cv::Size(rw, rh), 0.0, 0.0, cv::INTER_AREA);
    work = area;
  }
  // The size is read again from work, because the area resize may have changed it and the matrix
  // must map from the image actually warped.
  const double ww = work.cols;
  const double wh = work.rows;
  const double sx = tw / ww;
  const double sy = th / wh;
  const double theta = radians(layer.rotation);
  // The matrix scales first and rotates second, so a stretch follows the layer's own axes. As y
  // grows downwards, positive angles turn clockwise on screen.
  const double a = sx * std::cos(theta);
  const double b = -sy * std::sin(theta);
  const double c = sx * std::sin(theta);
  const double d = sy * std::cos(theta);
  // Pixel centres lie at whole coordinates, so the middle of an image 4 wide is 1.5, not 2.
  const double cx = (ww - 1.0) / 2.0;
  const double cy = (wh - 1.0) / 2.0;
  // The translation puts the image's centre on the layer's position. Subtracting 0.5 converts from
  // pixel edges to pixel centres: x = 0.5 on a canvas 4 wide is 2.0 from the edge and 1.5 in
  // centre coordinates.
  const double tx = layer.x * canvas_width - 0.5 - (a * cx + b * cy);
  const double ty = layer.y * canvas_height - 0.5 - (c * cx + d * cy);
  const cv::Matx23d matrix(a, b, tx, c, d, ty);

  // The matrix maps source to canvas and OpenCV inverts it itself. Replicating the border keeps
  // the edge colours from mixing with black; the coverage below then cuts the replicated part
  // away.
  cv::warpAffine(work, out, matrix, out.size(), cv::INTER_LANCZOS4, cv::BORDER_REPLICATE);

  // The outline of the working image, with 8 fractional bits, filled as one
  // antialiased polygon: the replicated border vanishes outside it.
  const std::array<cv::Point2d, 4> corners = {cv::Point2d(-0.5, -0.5), cv::Point2d(ww - 0.5, -0.5),
                                              cv::Point2d(ww - 0.5, wh - 0.5), cv::Point2d(-0.5, wh - 0.5)};
  std::array<cv::Point, 4> outline;
  constexpr double MAGNITUDE_LIMIT = 1e9;  // far outside any canvas, still inside int
  for (std::size_t i = 0; i < corners.size(); ++i) {
    // Adding 0.5 returns to edge coordinates. A layer exactly filling a canvas 4 wide has its
    // sides at 0 and 4, stored as 0 and 1024.
    const double px = a * corners[i].x + b * corners[i].y + tx + 0.5;
    const double py = c * corners[i].x + d * corners[i].y + ty + 0.5;
    // Clamping comes before the cast because converting a double beyond the range of int is
    // undefined behaviour.
    outline[i] = cv::Point(static_cast<int>(std::clamp(round_even(px * 256.0), -MAGNITUDE_LIMIT, MAGNITUDE_LIMIT)),
                           static_cast<int>(std::clamp(round_even(py * 256.0), -MAGNITUDE_LIMIT, MAGNITUDE_LIMIT)));
  }
  // The antialiased edge reaches about a pixel past the outline; the box
  // keeps a margin beyond that. The outline is filled into the box alone,
  // moved by whole pixels, which the fixed-point fill draws identically.
  int lo_x = outline[0].x, hi_x = outline[0].x, lo_y = outline[0].y, hi_y = outline[0].y;
  for (const cv::Point& point : outline) {
    lo_x = std::min(lo_x, point.x);
    hi_x = std::max(hi_x, point.x);
    lo_y = std::min(lo_y, point.y);
    hi_y = std::max(hi_y, point.y);
  }
  constexpr int EDGE_MARGIN = 3;
  // The floor is taken in floating point because integer division truncates towards zero: -1 must
  // fall in pixel -1, not 0.
  const auto pixel_floor = [](int fixed) { return static_cast<int>(std::floor(fixed / 256.0)); };
  // The box is half-open, so the high side gets one more pixel. Fixed-point sides at 2560 and 5120
  // are pixels 10 and 20 and give 7 to 24 with the margin, before clamping to the canvas.
  const PixelBox box{std::clamp(pixel_floor(lo_x) - EDGE_MARGIN, 0, canvas_width),
                     std::clamp(pixel_floor(lo_y) - EDGE_MARGIN, 0, canvas_height),
                     std::clamp(pixel_floor(hi_x) + 1 + EDGE_MARGIN, 0, canvas_width),
                     std::clamp(pixel_floor(hi_y) + 1 + EDGE_MARGIN, 0, canvas_height)};
  cv::Mat coverage;
  if (!box.empty()) {
    coverage = cv::Mat::zeros(box.y1 - box.y0, box.x1 - box.x0, CV_8UC1);
    std::array<cv::Point, 4> moved;
    for (std::size_t i = 0; i < outline.size(); ++i) {
      moved[i] = cv::Point(outline[i].x - box.x0 * 256, outline[i].y - box.y0 * 256);
    }
    // The final 8 is the number of fractional bits in the coordinates and must stay in step with
    // the factor 256 used to build the outline.
    cv::fillConvexPoly(coverage, moved.data(), static_cast<int>(moved.size()), cv::Scalar(255), cv::LINE_AA, 8);
  }

  cv::parallel_for_(cv::Range(0, canvas_height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      std::uint8_t* row = canvas.row(y);
      // A box empty across (a layer wholly left or right of the canvas) has
      // rows within its height but no coverage to read.
      const bool inside = !box.empty() && y >= box.y0 && y < box.y1;
      // For a row outside the box both bounds are the canvas width, so the first loop clears the
      // whole row and the last one does nothing.
      const int x0 = inside ? box.x0 : canvas_width;
      const int x1 = inside ? box.x1 : canvas_width;
      for (int x = 0; x < x0; ++x) row[4 * x + 3] = 0;
      if (inside) {
        // The pointer is moved back by the box's left side so that it can be indexed by canvas x.
        const std::uint8_t* cover = coverage.ptr<std::uint8_t>(y - box.y0) - box.x0;
        for (int x = x0; x < x1; ++x) {
          std::uint8_t& alpha = row[4 * x + 3];
          // Adding 127 rounds to the nearest code: alpha 200 under coverage 130 gives 102, where
          // plain truncation would give 101. Full coverage returns alpha unchanged.
          alpha = static_cast<std::uint8_t>((alpha * cover[x] + 127) / 255);
        }
      }
      for (int x = x1; x < canvas_width; ++x) row[4 * x + 3] = 0;
    }
  });
  placed.box = box;
  return placed;
}

// The corners are fractions of the source size, in the order top left, top right, bottom right,
// bottom left. The result keeps the source's size, so parts moved beyond it are cut off. With no
// corners or an empty source it is just the 8-bit copy.
PixelArray perspective_pixels(const PixelArray& source, const std::optional<Perspective>& corners) {
  if (!corners || source.empty()) return reduce_to_8bit(source);
  const int w = source.width();
  const int h = source.height();
  const std::array<cv::Point2f, 4> from = {cv::Point2f(0.0F, 0.0F), cv::Point2f(static_cast<float>(w), 0.0F),
                                           cv::Point2f(static_cast<float>(w), static_cast<float>(h)),
                                           cv::Point2f(0.0F, static_cast<float>(h))};
  std::array<cv::Point2f, 4> to;
  for (std::size_t i = 0; i < 4; ++i) {
    to[i] = cv::Point2f(static_cast<float>((*corners)[i].x * w), static_cast<float>((*corners)[i].y * h));
  }
  const cv::Mat transform = cv::getPerspectiveTransform(from.data(), to.data());

  cv::Mat premultiplied;
  image_io::mat_view(source).convertTo(premultiplied, CV_32FC4, 1.0 / (source.bit_depth() == 16 ? 65535.0 : 255.0));
  for (int y = 0; y < h; ++y) {
    auto* row = premultiplied.ptr<cv::Vec4f>(y);
    for (int x = 0; x < w; ++x) {
      // Colours are multiplied by alpha before resampling so that the colours of transparent
      // pixels do not bleed into their neighbours.
      for (int ch = 0; ch < 3; ++ch) row[x][ch] *= row[x][3];
    }
  }
  cv::Mat warped;
  // Samples from beyond the source count as transparent black, which in premultiplied form fades
  // the edge without darkening its colour.
  cv::warpPerspective(premultiplied, warped, transform, premultiplied.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                      cv::Scalar::all(0));
  PixelArray result(h, w, 8);
  for (int y = 0; y < h; ++y) {
    const auto* row = warped.ptr<cv::Vec4f>(y);
    std::uint8_t* out = result.row(y);
    for (int x = 0; x < w; ++x) {
      const double alpha = row[x][3];
      for (int ch = 0; ch < 3; ++ch) {
        // This undoes the premultiplication: 0.2 at alpha 0.5 becomes 0.4, stored as 102. Where
        // alpha is 0 there is no colour to recover, so black is written instead of dividing by
        // zero.
        const double colour = alpha > 0.0 ? row[x][ch] / alpha : 0.0;
        out[4 * x + ch] = static_cast<std::uint8_t>(round_even(clip01(colour) * FULL8));
      }
      out[4 * x + 3] = static_cast<std::uint8_t>(round_even(clip01(alpha) * FULL8));
    }
  }
  return result;
}

double blend_channel(BlendMode mode, double cb, double cs) noexcept {
  switch (mode) {
    case BlendMode::normal: return cs;
    case BlendMode::multiply: return cb * cs;
    case BlendMode::screen: return screen(cb, cs);
    // Overlay is hard light with the arguments exchanged, so the backdrop decides between
    // multiplying and screening.
    case BlendMode::overlay: return hard_light(cs, cb);
    case BlendMode::darken: return std::min(cb, cs);
    case BlendMode::lighten: return std::max(cb, cs);
    case BlendMode::color_dodge:
      // The order of the tests matters: a black backdrop stays black even under a full source, and
      // the second test then keeps the divisor above zero. For cb = 0.3 and cs = 0.5 the result is
      // 0.6.
      if (cb <= 0.0) return 0.0;
      if (cs >= 1.0) return 1.0;
      return std::min(1.0, cb / (1.0 - cs));
    case BlendMode::color_burn:
      // As with dodge, the backdrop is tested first, so white stays white even under a black
      // source, and the next test prevents a division by zero. For cb = 0.7 and cs = 0.5 the
      // result is 0.4.
      if (cb >= 1.0) return 1.0;
      if (cs <= 0.0) return 0.0;
      return 1.0 - std::min(1.0, (1.0 - cb) / cs);
    case BlendMode::hard_light: return hard_light(cb, cs);
    case BlendMode::soft_light: return soft_light(cb, cs);
    case BlendMode::difference: return std::abs(cb - cs);
    case BlendMode::exclusion: return cb + cs - 2.0 * cb * cs;
  }
  // A value outside the enum acts as normal, matching the fallback of run_kernel.
  return cs;
}

// The result starts as a copy of the source and so keeps the source's alpha. Only colours are
// blended; neither image's alpha weighs in.
FloatImage blend_images(BlendMode mode, const FloatImage& backdrop, const FloatImage& source) {
  require_same_size(backdrop, source);
  FloatImage result = source;
  const std::size_t count = source.pixel_count();
  for (std::size_t p = 0; p < count; ++p) {
    for (std::size_t ch = 0; ch < 3; ++ch) {
      result.samples[4 * p + ch] = blend_channel(mode, backdrop.samples[4 * p + ch], source.samples[4 * p + ch]);
    }
  }
  return result;
}

namespace {

// Where a composite reads its source: `sample(p, ch)` for a colour sample
// and `alpha(p)`, both in 0..1, of pixel p.
struct FloatSource {
  const double* samples;
  double sample(std::size_t p, std::size_t ch) const noexcept { return samples[4 * p + ch]; }
  double alpha(std::size_t p) const noexcept { return samples[4 * p + 3]; }
};
// 8-bit samples read as the fractions `to_float_image` would hold.
struct ByteSource {
  const std::uint8_t* samples;
  double sample(std::size_t p, std::size_t ch) const noexcept { return samples[4 * p + ch] / FULL8; }
  double alpha(std::size_t p) const noexcept { return samples[4 * p + 3] / FULL8; }
};
// The colour is the same at each pixel, and the alpha plane holds one value per pixel rather than
// four interleaved samples.
struct ColorSource {
  std::array<double, 3> color;
  const double* alphas;
  double sample(std::size_t, std::size_t ch) const noexcept { return color[ch]; }
  double alpha(std::size_t p) const noexcept { return alphas[p]; }
};

// One run of pixels [first, last) of source-over, in place, with the blend
// mode fixed at compile time so the per-sample switch leaves the inner loop.
template <BlendMode kMode, typename Source>
void composite_run(double* bd, const Source& sr, std::size_t first, std::size_t last, double opacity,
                   bool opaque_backdrop) noexcept {
  if (opaque_backdrop) {
    for (std::size_t p = first; p < last; ++p) {
      const std::size_t i = 4 * p;
      const double as = sr.alpha(p) * opacity;
      for (std::size_t ch = 0; ch < 3; ++ch) {
        const double cb = bd[i + ch];
        bd[i + ch] = clip01(as * blend_channel(kMode, cb, sr.sample(p, ch)) + (1.0 - as) * cb);
      }
      // This branch never reads the backdrop's alpha, so it writes 1 whatever was stored there.
      bd[i + 3] = 1.0;
    }
    return;
  }
  for (std::size_t p = first; p < last; ++p) {
    const std::size_t i = 4 * p;
    // ab, as and ao are the alphas of backdrop, source and result. With ab = 0.5 and as = 0.5, ao
    // is 0.5 + 0.5 * 0.5 = 0.75.
    const double ab = bd[i + 3];
    const double as = sr.alpha(p) * opacity;
    const double ao = as + ab * (1.0 - as);
    for (std::size_t ch = 0; ch < 3; ++ch) {
      const double cb = bd[i + ch];
      const double cs = sr.sample(p, ch);
      // The blend mode applies only to the share of the pixel that the backdrop covers; over the
      // rest the source colour shows unblended.
      const double mixed = (1.0 - ab) * cs + ab * blend_channel(kMode, cb, cs);
      // co is premultiplied, so it is divided by ao to return to straight colour. With both alphas
      // 0.5, a white source over black in normal mode gives co = 0.5 and 0.5 / 0.75, about 0.667.
      const double co = as * mixed + (1.0 - as) * ab * cb;
      bd[i + ch] = ao > 0.0 ? clip01(co / ao) : 0.0;
    }
    bd[i + 3] = clip01(ao);
  }
}

// What a source pixel of alpha 0 leaves of a translucent backdrop pixel:
// the same arithmetic as `composite_run` with as = 0 (the source's colour
// then drops out).
void transparent_run(double* bd, std::size_t first, std::size_t last) noexcept {
  for (std::size_t p = first; p < last; ++p) {
    const std::size_t i = 4 * p;
    const double ab = bd[i + 3];
    const double ao = ab * 1.0;
    for (std::size_t ch = 0; ch < 3; ++ch) {
      const double co = 1.0 * ab * bd[i + ch];
      // A backdrop pixel of alpha 0 has its colour reset to 0 here, as in the kernel, so skipping
      // such a pixel could give a different result.
      bd[i + ch] = ao > 0.0 ? clip01(co / ao) : 0.0;
    }
    bd[i + 3] = clip01(ao);
  }
}

template <typename Source>
using RunKernel = void (*)(double*, const Source&, std::size_t, std::size_t, double, bool) noexcept;

// Turns the run-time mode into the matching compiled kernel. A new blend mode needs a case here as
// well as in blend_channel, otherwise it is composited as normal.
template <typename Source>
RunKernel<Source> run_kernel(BlendMode mode) noexcept {
  switch (mode) {
    case BlendMode::normal: return composite_run<BlendMode::normal, Source>;
    case BlendMode::multiply: return composite_run<BlendMode::multiply, Source>;
    case BlendMode::screen: return composite_run<BlendMode::screen, Source>;
    case BlendMode::overlay: return composite_run<BlendMode::overlay, Source>;
    case BlendMode::darken: return composite_run<BlendMode::darken, Source>;
    case BlendMode::lighten: return composite_run<BlendMode::lighten, Source>;
    case BlendMode::color_dodge: return composite_run<BlendMode::color_dodge, Source>;
    case BlendMode::color_burn: return composite_run<BlendMode::color_burn, Source>;
    case BlendMode::hard_light: return composite_run<BlendMode::hard_light, Source>;
    case BlendMode::soft_light: return composite_run<BlendMode::soft_light, Source>;
    case BlendMode::difference: return composite_run<BlendMode::difference, Source>;
    case BlendMode::exclusion: return composite_run<BlendMode::exclusion, Source>;
  }
  return composite_run<BlendMode::normal, Source>;
}

// Source-over of every canvas pixel; rows are shared among OpenCV's workers
// (pixels are independent, so the split never changes a result).
template <typename Source>
void composite_all(FloatImage& backdrop, const Source& source, BlendMode mode, double opacity, bool opaque_backdrop) {
  const RunKernel<Source> kernel = run_kernel<Source>(mode);
  double* bd = backdrop.samples.data();
  const std::size_t width = static_cast<std::size_t>(backdrop.width);
  cv::parallel_for_(cv::Range(0, backdrop.height), [&](const cv::Range& rows) {
    // Rows become pixel indices, not sample indices: rows 2 to 4 at width 100 are pixels 200 to
    // 400. The kernels multiply by 4 themselves.
    kernel(bd, source, static_cast<std::size_t>(rows.start) * width, static_cast<std::size_t>(rows.end) * width,
           opacity, opaque_backdrop);
  });
}

}  // namespace

// The opaque_backdrop flag is the caller's statement that the backdrop's alpha is 1 throughout. It
// is not checked, and stored alphas are then ignored and overwritten with 1.
void composite_onto(FloatImage& backdrop, const FloatImage& source, BlendMode mode, double opacity,
                    bool opaque_backdrop) {
  require_same_size(backdrop, source);
  composite_all(backdrop, FloatSource{source.samples.data()}, mode, opacity, opaque_backdrop);
}

void composite_onto(FloatImage& backdrop, const PixelArray& source, const PixelBox& box, BlendMode mode, double opacity,
                    bool opaque_backdrop) {
  if (source.bit_depth() != 8 || source.height() != backdrop.height || source.width() != backdrop.width ||
      backdrop.samples.size() != backdrop.pixel_count() * 4) {
    throw ValueError("Composited arrays must have the same size");
  }
  const RunKernel<ByteSource> kernel = run_kernel<ByteSource>(mode);
  const ByteSource pixels{source.data()};
  double* bd = backdrop.samples.data();
  const std::size_t width = static_cast<std::size_t>(backdrop.width);
  // Clamping keeps the spans below inside their rows even when the box reaches past the backdrop.
  const PixelBox inside{std::clamp(box.x0, 0, backdrop.width), std::clamp(box.y0, 0, backdrop.height),
                        std::clamp(box.x1, 0, backdrop.width), std::clamp(box.y1, 0, backdrop.height)};
  // Over an opaque backdrop a transparent source pixel changes nothing (the
  // canvas holds samples in 0..1), so only the box's rows are visited.
  const int first_row = opaque_backdrop ? inside.y0 : 0;
  const int last_row = opaque_backdrop ? inside.y1 : backdrop.height;
  if (last_row <= first_row) return;
  cv::parallel_for_(cv::Range(first_row, last_row), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * width;
      // The empty test catches a box with height but no width. With an opaque backdrop this run
      // changes nothing, since its alpha is 1 and its samples lie in 0..1.
      if (inside.empty() || y < inside.y0 || y >= inside.y1) {
        transparent_run(bd, row, row + width);
        continue;
      }
      // Left of the box, the box itself and right of it together cover a row exactly once. Only
      // the middle span reads source pixels.
      if (!opaque_backdrop) transparent_run(bd, row, row + static_cast<std::size_t>(inside.x0));
      kernel(bd, pixels, row + static_cast<std::size_t>(inside.x0), row + static_cast<std::size_t>(inside.x1), opacity,
             opaque_backdrop);
      if (!opaque_backdrop) transparent_run(bd, row + static_cast<std::size_t>(inside.x1), row + width);
    }
  });
}

// Lays one flat colour through an alpha plane, which must hold one value per backdrop pixel.
// Opacity multiplies that plane, and the plane itself is not changed.
void composite_color_onto(FloatImage& backdrop, const std::array<double, 3>& color, const std::vector<double>& alpha,
                          BlendMode mode, double opacity, bool opaque_backdrop) {
  if (alpha.size() != backdrop.pixel_count() || backdrop.samples.size() != backdrop.pixel_count() * 4) {
    throw ValueError("Composited arrays must have the same size");
  }
  composite_all(backdrop, ColorSource{color, alpha.data()}, mode, opacity, opaque_backdrop);
}

// Works on a copy, so the backdrop passed in stays as it was and its alpha takes part in the
// result.
FloatImage composite_over(const FloatImage& backdrop, const FloatImage& source, BlendMode mode, double opacity) {
  FloatImage result = backdrop;
  composite_onto(result, source, mode, opacity, false);
  return result;
}

// Also works on a copy, but treats the backdrop as fully opaque, so the result has alpha 1
// throughout.
FloatImage composite_over_opaque(const FloatImage& backdrop, const FloatImage& source, BlendMode mode, double opacity) {
  FloatImage result = backdrop;
  composite_onto(result, source, mode, opacity, true);
  return result;
}

}  // namespace tessary::creative
