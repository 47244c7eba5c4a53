/*
 * Draws paint and mask documents into 8-bit pixels with straight alpha and applies masks to layer
 * sources. On a cache miss paint_pixels limits the work and memory, then rasterise fills a
 * floating-point surface: shape or regions first, then the base mask, then the strokes in document
 * order. Bases recurse through resolved_mask_alpha and paint_pixels, so an enabled base is cached
 * as a picture of its own. A mask's own enabled, invert and feather settings are applied after the
 * cached picture, in resolved_mask_alpha. paint_operations estimates the cost of these same steps
 * and has to follow changes to them.
 */
#include "creative/paint_raster.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/implementation_identity.hpp"
#include "core/json_numbers.hpp"
#include "core/value.hpp"
#include "creative/compositor_geometry.hpp"
#include "creative/paint_document.hpp"
#include "creative/pixel_cache.hpp"
#include "imaging/canvas_guard.hpp"

namespace tessary::creative {

using image_io::PixelArray;

namespace {

constexpr const char* TOO_DETAILED = "Paint is too detailed to render; simplify its strokes";

// One cache serves the whole process and is built on first use, so its keys must carry everything
// that changes the pixels.
CompositorPixelCache& paint_cache() {
  static CompositorPixelCache cache(PAINT_CACHE_BYTES);
  return cache;
}

// A member that is present goes through float_of whatever its type, whereas the text, flag and
// list readers below fall back on a wrong type. Nothing is clamped here.
double member_number(const core::Json& object, std::string_view key, double fallback) {
  const core::Json* member = object.is_object() ? core::find_member(object, key) : nullptr;
  return member == nullptr ? fallback : core::float_of(*member);
}

std::string member_text(const core::Json& object, std::string_view key, std::string fallback) {
  const core::Json* member = object.is_object() ? core::find_member(object, key) : nullptr;
  return member != nullptr && member->is_string() ? member->get<std::string>() : fallback;
}

bool member_flag(const core::Json& object, std::string_view key, bool fallback) {
  const core::Json* member = object.is_object() ? core::find_member(object, key) : nullptr;
  return member != nullptr && member->is_boolean() ? member->get<bool>() : fallback;
}

// The shared empty list gives the returned reference something lasting to refer to when the member
// is absent or is not a list.
const core::Json& member_list(const core::Json& object, std::string_view key) {
  static const core::Json empty = core::Json::array();
  const core::Json* member = object.is_object() ? core::find_member(object, key) : nullptr;
  return member != nullptr && member->is_array() ? *member : empty;
}

// Blue, green, red, alpha codes of "#RRGGBBAA"; opaque black otherwise.
cv::Scalar shape_color(const std::string& text) {
  if (text.size() != 9 || text[0] != '#') return {0, 0, 0, 255};
  try {
    // The first digit pair ends up in the highest byte: "#ff000080" gives blue 0, green 0, red 255
    // and alpha 128.
    const unsigned long value = std::stoul(text.substr(1), nullptr, 16);
    return {static_cast<double>((value >> 8) & 0xff), static_cast<double>((value >> 16) & 0xff),
            static_cast<double>((value >> 24) & 0xff), static_cast<double>(value & 0xff)};
  } catch (const std::exception&) {
    // Reached when stoul finds no number to read, as in "#zzzzzzzz".
    return {0, 0, 0, 255};
  }
}

// Under the default rounding mode halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
// The value must already lie in int range, because the cast is undefined outside it; callers with
// unbounded values clamp first.
int round_int(double value) { return static_cast<int>(std::nearbyint(value)); }

// Straight-alpha dab drawing: erase multiplies alpha, others lay over.
void draw_dab(FloatImage& surface, const Dab& dab, double hardness, double opacity, StrokeMode mode,
              const std::array<double, 3>& color, int left, int top, int right, int bottom) {
  // All bounds are in full-surface coordinates, with right and bottom exclusive; left and top are
  // the origin of the surface passed in, subtracted when indexing. The clamp to one billion keeps
  // the int cast defined for dabs far away.
  const int x0 = std::max(left, static_cast<int>(std::clamp(std::floor(dab.x - dab.radius - 1.0), -1e9, 1e9)));
  const int x1 = std::min(right, static_cast<int>(std::clamp(std::ceil(dab.x + dab.radius + 1.0), -1e9, 1e9)));
  const int y0 = std::max(top, static_cast<int>(std::clamp(std::floor(dab.y - dab.radius - 1.0), -1e9, 1e9)));
  const int y1 = std::min(bottom, static_cast<int>(std::clamp(std::ceil(dab.y + dab.radius + 1.0), -1e9, 1e9)));
  // The floor prevents a division by zero at hardness 1, where the edge still fades over a
  // thousandth of the radius.
  const double softness = std::max(0.001, 1.0 - hardness);
  for (int y = y0; y < y1; ++y) {
    double* row = surface.samples.data() + static_cast<std::size_t>(y - top) * surface.width * 4;
    for (int x = x0; x < x1; ++x) {
      // Distance is measured from the pixel's centre as a fraction of the radius. At hardness 0.5
      // coverage is full up to 0.5, is (1 - 0.75) / 0.5 = 0.5 at 0.75, and reaches zero at the
      // rim.
      const double d = std::hypot(x + 0.5 - dab.x, y + 0.5 - dab.y) / dab.radius;
      const double a = std::clamp((1.0 - d) / softness, 0.0, 1.0) * opacity;
      if (a <= 0.0) continue;
      double* pixel = row + static_cast<std::size_t>(x - left) * 4;
      if (mode == StrokeMode::erase) {
        // Erasing scales alpha alone; the colour samples stay in the pixel.
        pixel[3] *= 1.0 - a;
      } else {
        lay_over(pixel, color, a);
      }
    }
  }
}

// The pixels a dab's drawing visits, before clipping to the surface.
double dab_pixels(double radius) {
  // The side is the diameter, a pixel of margin on both sides and one for rounding: a radius of 10
  // gives 23 x 23 = 529.
  const double side = 2.0 * radius + 3.0;
  return side * side;
}

// Asks the cancellation check between strokes and, inside a stroke, after
// so many dabs or so many of their pixels, whichever comes first.
class DabBudget {
 public:
  // Just a reference is kept, so the check must outlive the budget. Its result is not read, so it
  // can stop the drawing only by throwing.
  explicit DabBudget(const CancelCheck& check) : check_(check) {}
  void drawn(const Dab& dab) {
    pixels_ += dab_pixels(dab.radius);
    // The count catches many small dabs and the pixel sum a few huge ones. The count runs on
    // across strokes, so a long series of short strokes also reaches it.
    if (++count_ % DABS_BETWEEN_CANCEL_CHECKS == 0 || pixels_ >= DAB_PIXELS_BETWEEN_CANCEL_CHECKS) {
      pixels_ = 0.0;
      if (check_) check_();
    }
  }
  void between_strokes() const {
    if (check_) check_();
  }
  const CancelCheck& check() const { return check_; }

 private:
  const CancelCheck& check_;
  std::size_t count_ = 0;
  double pixels_ = 0.0;
};

void draw_dab_stroke(FloatImage& surface, const BrushStroke& stroke, bool mask, DabBudget& budget) {
  const std::vector<Dab> dabs = stroke_dabs(stroke, surface.width, surface.height);
  if (dabs.empty()) return;
  const std::array<double, 3> color = stroke_paint_color(stroke, mask);
  // Version 1 lays each dab straight onto the surface with the stroke's opacity, so overlaps build
  // up: two full dabs at 0.5 over a clear pixel reach 0.75.
  if (stroke.render_version == 1) {
    for (const Dab& dab : dabs) {
      draw_dab(surface, dab, stroke.hardness, stroke.opacity, stroke.mode, color, 0, 0, surface.width, surface.height);
      budget.drawn(dab);
    }
    return;
  }
  // The dabs gather in a buffer over their joint bounds, laid once, so the
  // stroke never exceeds its opacity where it overlaps itself.
  double lo_x = dabs[0].x - dabs[0].radius - 1.0, hi_x = dabs[0].x + dabs[0].radius + 1.0;
  double lo_y = dabs[0].y - dabs[0].radius - 1.0, hi_y = dabs[0].y + dabs[0].radius + 1.0;
  for (const Dab& dab : dabs) {
    lo_x = std::min(lo_x, dab.x - dab.radius - 1.0);
    hi_x = std::max(hi_x, dab.x + dab.radius + 1.0);
    lo_y = std::min(lo_y, dab.y - dab.radius - 1.0);
    hi_y = std::max(hi_y, dab.y + dab.radius + 1.0);
  }
  // Clamping to the surface also limits the buffer's size. A stroke wholly outside collapses to an
  // empty range and returns below.
  const int left = static_cast<int>(std::clamp(std::floor(lo_x), 0.0, static_cast<double>(surface.width)));
  const int right = static_cast<int>(std::clamp(std::ceil(hi_x), 0.0, static_cast<double>(surface.width)));
  const int top = static_cast<int>(std::clamp(std::floor(lo_y), 0.0, static_cast<double>(surface.height)));
  const int bottom = static_cast<int>(std::clamp(std::ceil(hi_y), 0.0, static_cast<double>(surface.height)));
  if (right <= left || bottom <= top) return;
  FloatImage buffer(bottom - top, right - left);
  for (const Dab& dab : dabs) {
    // Dabs gather at opacity 1 in paint mode even for an eraser; the real opacity and mode apply
    // when the buffer is laid. Two overlapping dabs at opacity 0.5 therefore give 0.5, not 0.75.
    draw_dab(buffer, dab, stroke.hardness, 1.0, StrokeMode::paint, color, left, top, right, bottom);
    budget.drawn(dab);
  }
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const double* held = buffer.samples.data() + (static_cast<std::size_t>(y - top) * buffer.width + (x - left)) * 4;
      const double alpha = held[3] * stroke.opacity;
      if (alpha <= 0.0) continue;
      double* pixel = surface.samples.data() + (static_cast<std::size_t>(y) * surface.width + x) * 4;
      if (stroke.mode == StrokeMode::erase) {
        pixel[3] *= 1.0 - alpha;
      } else {
        lay_over(pixel, {held[0], held[1], held[2]}, alpha);
      }
    }
  }
}

void draw_regions(FloatImage& surface, const core::Json& regions) {
  // Regions share one plane and are drawn in list order, adding writes 255 and subtracting 0, so a
  // later region overrides an earlier one where they overlap.
  cv::Mat plane = cv::Mat::zeros(surface.height, surface.width, CV_8UC1);
  for (const auto& region : regions) {
    std::vector<cv::Point> polygon;
    for (const auto& point : member_list(region, "points")) {
      // Coordinates are fixed-point with 8 fractional bits, matching the shift given to fillPoly:
      // x = 0.5 on a width of 100 becomes 12800, which is pixel 50. The clamp keeps the product
      // within int range.
      polygon.emplace_back(round_int(std::clamp(core::float_of(point[0]) * surface.width * 256.0, -1e9, 1e9)),
                           round_int(std::clamp(core::float_of(point[1]) * surface.height * 256.0, -1e9, 1e9)));
    }
    if (polygon.size() < 3) continue;
    const cv::Point* points[1] = {polygon.data()};
    const int counts[1] = {static_cast<int>(polygon.size())};
    const int value = member_text(region, "operation", "add") == "subtract" ? 0 : 255;
    cv::fillPoly(plane, points, counts, 1, cv::Scalar(value), cv::LINE_AA, 8);
  }
  for (int y = 0; y < surface.height; ++y) {
    const std::uint8_t* row = plane.ptr<std::uint8_t>(y);
    for (int x = 0; x < surface.width; ++x) {
      double* pixel = surface.samples.data() + (static_cast<std::size_t>(y) * surface.width + x) * 4;
      // Each pixel is overwritten, white even where alpha is 0, so the regions have to be drawn
      // before anything else on the surface.
      pixel[0] = pixel[1] = pixel[2] = 1.0;
      pixel[3] = row[x] / 255.0;
    }
  }
}

void draw_shape(FloatImage& surface, const core::Json& shape) {
  const int w = surface.width;
  const int h = surface.height;
  const double stroke_width = member_number(shape, "stroke_width", 0.0);
  // Thickness is a fraction of the shorter edge and at least one pixel. A line is drawn even at
  // stroke width 0, while a rectangle or ellipse then gets no outline.
  const int t = std::max(1, round_int(stroke_width * std::min(w, h)));
  // The outline is centred on its path, so the path moves inwards by half the thickness to stay on
  // the surface: a thickness of 10 gives an inset of 5.
  const int inset = stroke_width > 0.0 ? t / 2 : 0;
  const cv::Scalar fill = shape_color(member_text(shape, "fill", ""));
  const cv::Scalar line = shape_color(member_text(shape, "stroke", ""));
  const std::string kind = member_text(shape, "kind", "");
  cv::Mat image = cv::Mat::zeros(h, w, CV_8UC4);
  if (kind == "line") {
    cv::line(image, {inset, h / 2}, {w - 1 - inset, h / 2}, line, t, cv::LINE_AA);
  } else if (kind == "rectangle") {
    const cv::Point from(inset, inset);
    // On a small surface the inset could pull the far corner past the near one; the maximum stops
    // it there. A width of 4 with an inset of 3 gives 3, not 0.
    const cv::Point to(std::max(inset, w - 1 - inset), std::max(inset, h - 1 - inset));
    cv::rectangle(image, from, to, fill, cv::FILLED, cv::LINE_AA);
    // The outline is drawn after the fill, and OpenCV writes alpha like any other channel, so a
    // translucent outline replaces the fill below it instead of blending with it.
    if (stroke_width > 0.0) cv::rectangle(image, from, to, line, t, cv::LINE_AA);
  } else if (kind == "ellipse") {
    const cv::Point centre(w / 2, h / 2);
    const cv::Size axes(std::max(1, (w - 1) / 2 - inset), std::max(1, (h - 1) / 2 - inset));
    cv::ellipse(image, centre, axes, 0.0, 0.0, 360.0, fill, cv::FILLED, cv::LINE_AA);
    if (stroke_width > 0.0) cv::ellipse(image, centre, axes, 0.0, 0.0, 360.0, line, t, cv::LINE_AA);
  }
  const std::uint8_t* data = image.ptr<std::uint8_t>(0);
  // This replaces the whole surface, so strokes must come later. The copy runs through the image
  // as one block, which holds because a newly allocated matrix has no gaps between rows.
  for (std::size_t i = 0; i < surface.samples.size(); ++i) surface.samples[i] = data[i] / 255.0;
}

// Gaussian blur of one plane in place (OpenCV's default reflected border).
void blur_plane(std::vector<double>& plane, int width, int height, double sigma, const CancelCheck& check) {
  // The matrix wraps the vector's memory without copying, so the blur writes back into the plane,
  // which must hold width x height values.
  cv::Mat view(height, width, CV_64FC1, plane.data());
  gaussian_blur(view, view, sigma, cv::BORDER_DEFAULT, check);
}

// The blur of a feather fraction on a width x height surface.
double feather_sigma(double feather, int width, int height) { return std::max(0.1, feather * std::min(width, height)); }

// Documents should arrive normalized, but the base chain is walked without
// recursion first so a hand-made chain can never exhaust the stack.
void require_shallow_bases(const core::Json& document) {
  const core::Json* current = &document;
  for (int depth = 0;; ++depth) {
    const core::Json* base = current->is_object() ? core::find_member(*current, "base") : nullptr;
    if (base == nullptr || !base->is_object()) return;
    // Eight bases below the document pass; the ninth throws.
    if (depth + 1 > MAX_MASK_DEPTH) throw ValueError("A mask supports at most eight combined selections");
    current = base;
  }
}

std::string cache_key(const core::Json& document, int width, int height, bool mask) {
  // The canonical text: the same document always hashes the same.
  const std::string canonical = core::to_canonical_json(document);
  // Size and form belong to the key because one document gives different pixels at another size or
  // when drawn as a mask instead of paint.
  return "paint:" + core::sha256_hex(canonical) + ":" + std::to_string(width) + "x" + std::to_string(height) +
         (mask ? ":mask" : ":paint");
}

double document_dab_count(const core::Json& document, int width, int height) {
  double total = 0.0;
  for (const auto& raw : member_list(document, "strokes")) {
    const BrushStroke stroke = BrushStroke::from_json(raw);
    // Version 4 strokes are laid as ribbons and produce no dabs, so they do not count here. Dabs
    // of the bases are included, so one limit covers the whole chain.
    if (stroke.render_version != 4) total += stroke_dab_count(stroke, width, height);
  }
  if (const core::Json* base = document.is_object() ? core::find_member(document, "base") : nullptr;
      base != nullptr && base->is_object()) {
    total += document_dab_count(*base, width, height);
  }
  return total;
}

FloatImage rasterise(const core::Json& document, int width, int height, bool mask, const CancelCheck& check) {
  FloatImage surface(height, width);
  const core::Json* regions = document.is_object() ? core::find_member(document, "regions") : nullptr;
  // Without a region list a mask starts fully revealed, and strokes then hide parts of it. With a
  // list, even an empty one, whatever lies outside the regions starts hidden.
  if (mask) {
    if (regions != nullptr && regions->is_array()) {
      draw_regions(surface, *regions);
    } else {
      std::fill(surface.samples.begin(), surface.samples.end(), 1.0);
    }
  } else if (const core::Json* shape = core::find_member(document, "shape"); shape != nullptr && shape->is_object()) {
    draw_shape(surface, *shape);
  }
  const std::size_t count = surface.pixel_count();
  if (mask) {
    // This feather comes before the base and the strokes, so it softens the region edges and
    // leaves both of those as they are.
    if (const double feather = member_number(document, "region_feather", 0.0); feather > 0.0) {
      std::vector<double> alpha(count);
      for (std::size_t p = 0; p < count; ++p) alpha[p] = surface.samples[4 * p + 3];
      blur_plane(alpha, width, height, feather_sigma(feather, width, height), check);
      for (std::size_t p = 0; p < count; ++p) surface.samples[4 * p + 3] = alpha[p];
    }
    if (const core::Json* base = core::find_member(document, "base"); base != nullptr && base->is_object()) {
      // The result already includes the base's own inversion and feather, and a disabled base
      // reads as all ones.
      const std::vector<double> b = resolved_mask_alpha(*base, width, height, check);
      const std::string combine = member_text(document, "combine", "intersect");
      for (std::size_t p = 0; p < count; ++p) {
        double& c = surface.samples[4 * p + 3];
        // With c = 0.25 here and 0.5 in the base, intersect gives 0.125, add gives 0.25 + 0.5 x
        // 0.75 = 0.625, and subtract takes this mask away from the base: 0.5 x 0.75 = 0.375.
        c = combine == "subtract" ? b[p] * (1.0 - c) : combine == "add" ? c + b[p] * (1.0 - c) : b[p] * c;
      }
    }
  }
  DabBudget budget(check);
  // Ribbons gather in a batch laid tile by tile; dabs draw on the surface
  // itself, so the ribbons before them are laid first.
  RibbonBatch ribbons(surface);
  for (const auto& raw : member_list(document, "strokes")) {
    budget.between_strokes();
    const BrushStroke stroke = BrushStroke::from_json(raw);
    if (stroke.render_version == 4) {
      ribbons.lay(stroke, mask, check);
    } else {
      ribbons.flush(check);
      draw_dab_stroke(surface, stroke, mask, budget);
    }
  }
  // Lays the ribbons still waiting in the batch; without it, ribbon strokes at the end of the
  // document would be missing.
  ribbons.flush(check);
  return surface;
}

}  // namespace

PaintSize paint_raster_size(const core::Json& document, double canvas_width) {
  const double width = std::max(1.0, std::isfinite(canvas_width) ? std::trunc(canvas_width) : 1.0);
  const double doc_width = member_number(document, "width", 1024.0);
  const double doc_height = member_number(document, "height", 1024.0);
  // The height follows the document's proportions: a canvas 800 wide with a 1024 x 512 document
  // gives 400.
  const double height = std::max(1.0, std::nearbyint(width * doc_height / doc_width));
  // A zero document width with a positive height makes the result infinite, which is refused here
  // before the casts to int.
  if (!std::isfinite(height) || width > MAX_PAINT_EDGE || height > MAX_PAINT_EDGE ||
      width * height > static_cast<double>(MAX_PAINT_AREA)) {
    throw ValueError(
        "Paint surface exceeds 64 megapixels or a 32,768 pixel edge. Reduce the canvas size or paint layer aspect "
        "ratio.");
  }
  return {static_cast<int>(width), static_cast<int>(height)};
}

// Gives the number of dabs stroke_dabs would make without building them, so the two must use the
// same spacing. For s = 50 and one segment of 100 pixels, version 1 spaces by 6 and gives 1 + 17 =
// 18; the others space by 4 and give 25 + 1 = 26.
double stroke_dab_count(const BrushStroke& stroke, int width, int height) {
  if (stroke.points.empty()) return 0.0;
  const double s = stroke.size * std::min(width, height);
  double length = 0.0;
  for (std::size_t i = 1; i < stroke.points.size(); ++i) {
    length += std::hypot((stroke.points[i][0] - stroke.points[i - 1][0]) * width,
                         (stroke.points[i][1] - stroke.points[i - 1][1]) * height);
  }
  if (stroke.render_version == 1) {
    const double spacing = std::max(0.5, 0.12 * s);
    double count = 1.0;
    for (std::size_t i = 1; i < stroke.points.size(); ++i) {
      const double d = std::hypot((stroke.points[i][0] - stroke.points[i - 1][0]) * width,
                                  (stroke.points[i][1] - stroke.points[i - 1][1]) * height);
      count += std::max(1.0, std::ceil(d / spacing));
    }
    return count;
  }
  const double spacing = std::max(0.5, 0.08 * s);
  return length > 0.0 ? std::ceil(length / spacing) + 1.0 : 1.0;
}

std::vector<Dab> stroke_dabs(const BrushStroke& stroke, int width, int height) {
  std::vector<Dab> dabs;
  if (stroke.points.empty()) return dabs;
  const double s = stroke.size * std::min(width, height);
  auto px = [&](std::size_t i) { return stroke.points[i][0] * width; };
  auto py = [&](std::size_t i) { return stroke.points[i][1] * height; };
  if (stroke.render_version == 1) {
    const double spacing = std::max(0.5, 0.12 * s);
    // Zero pressure still leaves a fifth of the width: for s = 50 the radius is 5 at pressure 0,
    // 15 at 0.5 and 25 at 1.
    auto radius = [&](double pressure) { return std::max(0.25, s * (0.2 + 0.8 * pressure) / 2.0); };
    dabs.push_back({px(0), py(0), radius(stroke.points[0][2])});
    for (std::size_t i = 1; i < stroke.points.size(); ++i) {
      const double dx = px(i) - px(i - 1);
      const double dy = py(i) - py(i - 1);
      // At least one step per segment, so a repeated point still adds a dab. Steps begin at 1
      // because the previous segment, or the first dab, already covers the start.
      const int count = static_cast<int>(std::max(1.0, std::ceil(std::hypot(dx, dy) / spacing)));
      for (int k = 1; k <= count; ++k) {
        const double f = static_cast<double>(k) / count;
        const double pressure = stroke.points[i - 1][2] + (stroke.points[i][2] - stroke.points[i - 1][2]) * f;
        dabs.push_back({px(i - 1) + dx * f, py(i - 1) + dy * f, radius(pressure)});
      }
    }
    return dabs;
  }
  const double spacing = std::max(0.5, 0.08 * s);
  const std::size_t n = stroke.points.size();
  // Distance along the whole path, so the even spacing carries on across corners instead of
  // restarting at each point as in version 1.
  std::vector<double> cumulative(n, 0.0);
  for (std::size_t i = 1; i < n; ++i)
    cumulative[i] = cumulative[i - 1] + std::hypot(px(i) - px(i - 1), py(i) - py(i - 1));
  const double length = cumulative.back();
  // The length of the fade at either end. For a length of 400, s = 20 and taper 0.5, version 3
  // fades over 100 pixels; otherwise it is three brush widths times the taper, 30 here, and at
  // most half the stroke.
  const double taper =
      stroke.render_version == 3 ? length * stroke.taper / 2.0 : std::min(length / 2.0, 3.0 * s * stroke.taper);
  auto dab_at = [&](double d) {
    std::size_t k = 1;
    if (n > 1) {
      // The search starts at index 1 so that the segment's start, k - 1, exists; the cap below
      // keeps k on the last point.
      k = static_cast<std::size_t>(std::lower_bound(cumulative.begin() + 1, cumulative.end(), d) - cumulative.begin());
      k = std::min(k, n - 1);
    }
    double x = px(0), y = py(0), pressure = stroke.points[0][2];
    if (n > 1) {
      const double segment = cumulative[k] - cumulative[k - 1];
      // Repeated points make a segment of zero length, which would otherwise divide by zero.
      const double f = segment > 0.0 ? std::clamp((d - cumulative[k - 1]) / segment, 0.0, 1.0) : 0.0;
      x = px(k - 1) + (px(k) - px(k - 1)) * f;
      y = py(k - 1) + (py(k) - py(k - 1)) * f;
      pressure = stroke.points[k - 1][2] + (stroke.points[k][2] - stroke.points[k - 1][2]) * f;
    }
    const double edge = taper > 0.0 ? std::min({1.0, d / taper, (length - d) / taper}) : 1.0;
    // A smooth curve from 12% of the width at the tips to full width: edge 0 gives 0.12, 0.5 gives
    // 0.56 and 1 gives 1. Strokes no longer than one spacing keep their full width.
    const double envelope = length > spacing ? 0.12 + 0.88 * edge * edge * (3.0 - 2.0 * edge) : 1.0;
    dabs.push_back({x, y, std::max(0.25, s * (0.2 + 0.8 * pressure) * envelope / 2.0)});
  };
  // Positions are multiplied out instead of summed, so rounding errors do not pile up. The final
  // dab sits exactly at the end, and for a stroke of zero length it is the sole one.
  for (double k = 0.0; k * spacing < length; k += 1.0) dab_at(k * spacing);
  dab_at(length);
  return dabs;
}

std::shared_ptr<const PixelArray> paint_pixels(const core::Json& document, int width, int height, bool mask,
                                               const CancelCheck& check_cancelled) {
  if (width < 1 || height < 1 || width > MAX_PAINT_EDGE || height > MAX_PAINT_EDGE ||
      static_cast<double>(width) * height > static_cast<double>(MAX_PAINT_AREA)) {
    throw ValueError(
        "Paint surface exceeds 64 megapixels or a 32,768 pixel edge. Reduce the canvas size or paint layer aspect "
        "ratio.");
  }
  // Has to precede the dab count and the drawing, both of which recurse through the bases.
  require_shallow_bases(document);
  const std::string key = cache_key(document, width, height, mask);
  std::shared_ptr<const cv::Mat> cached = paint_cache().get(key);
  if (!cached) {
    // Tested on a cache miss, before the large allocations, so an excessive document fails before
    // any drawing starts.
    if (document_dab_count(document, width, height) > MAX_PAINT_DABS) throw ValueError(TOO_DETAILED);
    // The float surface holds 32 bytes a pixel (eight 4-byte channels' worth):
    // 2 GiB at the 64-megapixel limit, so it must fit the free memory first.
    imaging::guard_canvas({width, height, 8});
    const FloatImage surface = rasterise(document, width, height, mask, check_cancelled);
    auto mat = std::make_shared<cv::Mat>(height, width, CV_8UC4);
    PixelArray pixels = to_pixels8(surface);
    std::memcpy(mat->data, pixels.data(), pixels.size_bytes());
    cached = paint_cache().put(key, std::move(mat));
  }
  auto* data = const_cast<std::uint8_t*>(cached->ptr<std::uint8_t>(0));
  // The returned array shares the cached matrix's memory, and the shared pointer keeps that matrix
  // alive even after the cache drops it. Nobody may write through it, or later readers of the same
  // key would see the change.
  return std::make_shared<const PixelArray>(height, width, 8, data, std::shared_ptr<void>(cached, nullptr));
}

double paint_operations(const core::Json& document, int width, int height, bool mask) {
  const double area = static_cast<double>(width) * height;
  // A disabled mask is a plane of ones, drawn from nothing.
  if (mask && !member_flag(document, "enabled", true)) return area;
  // The float surface is filled, converted and copied: a few passes.
  double operations = 8.0 * area;
  if (mask) {
    operations += 2.0 * area * static_cast<double>(member_list(document, "regions").size());
    if (const double feather = member_number(document, "region_feather", 0.0); feather > 0.0) {
      operations += gaussian_blur_operations(feather_sigma(feather, width, height), width, height);
    }
    // This feather is applied in resolved_mask_alpha, outside the cached drawing, but its cost is
    // counted here with the rest of the mask.
    if (const double feather = member_number(document, "feather", 0.0); feather > 0.0) {
      operations += gaussian_blur_operations(feather_sigma(feather, width, height), width, height);
    }
    if (const core::Json* base = document.is_object() ? core::find_member(document, "base") : nullptr;
        base != nullptr && base->is_object()) {
      // The chain is measured before the recursive call, so that a base chain of any length cannot
      // exhaust the stack.
      require_shallow_bases(document);
      operations += paint_operations(*base, width, height, true);
    }
  } else if (document.is_object() && core::find_member(document, "shape") != nullptr) {
    operations += 4.0 * area;
  }
  for (const auto& raw : member_list(document, "strokes")) {
    const BrushStroke stroke = BrushStroke::from_json(raw);
    if (stroke.render_version == 4) {
      operations += ribbon_operations(stroke, width, height);
      continue;
    }
    // Every dab visits its square (at most the surface); gathered strokes
    // also lay their buffer, at most the surface, once.
    const double s = stroke.size * std::min(width, height);
    // The radius at full pressure, so lighter or tapered dabs are overestimated. For s = 50 it is
    // 25, and a dab counts as 53 x 53 = 2809 pixels, capped at the surface's area.
    const double largest = std::max(0.25, s / 2.0);
    operations += stroke_dab_count(stroke, width, height) * std::min(area, dab_pixels(largest));
    if (stroke.render_version != 1) operations += 2.0 * area;
  }
  return operations;
}

std::vector<double> resolved_mask_alpha(const core::Json& mask, int width, int height,
                                        const CancelCheck& check_cancelled) {
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (!member_flag(mask, "enabled", true)) return std::vector<double>(count, 1.0);
  const std::shared_ptr<const PixelArray> drawn = paint_pixels(mask, width, height, true, check_cancelled);
  // Inversion and feather work on a fresh vector because the drawn pixels are shared with the
  // cache.
  std::vector<double> alpha(count);
  const bool invert = member_flag(mask, "invert", false);
  for (std::size_t p = 0; p < count; ++p) {
    const double a = drawn->data()[4 * p + 3] / 255.0;
    alpha[p] = invert ? 1.0 - a : a;
  }
  if (const double feather = member_number(mask, "feather", 0.0); feather > 0.0) {
    blur_plane(alpha, width, height, feather_sigma(feather, width, height), check_cancelled);
  }
  return alpha;
}

PixelArray layer_source_edits(const Layer& layer, const PixelArray& source, const CancelCheck& check_cancelled) {
  // With nothing to mask, the source goes on without being reduced to 8 bits.
  if (!layer.mask || !layer.mask->is_object() || !member_flag(*layer.mask, "enabled", true) || source.empty()) {
    return perspective_pixels(source, layer.perspective);
  }
  PixelArray masked = reduce_to_8bit(source);
  const std::vector<double> alpha = resolved_mask_alpha(*layer.mask, source.width(), source.height(), check_cancelled);
  std::uint8_t* data = masked.data();
  for (std::size_t p = 0; p < alpha.size(); ++p) {
    // The clamp keeps the product within a byte before the cast. The mask multiplies the alpha
    // already there, so 200 under a mask of 0.5 becomes 100.
    data[4 * p + 3] = static_cast<std::uint8_t>(std::nearbyint(data[4 * p + 3] * std::clamp(alpha[p], 0.0, 1.0)));
  }
  // Perspective comes after masking, so the mask is laid out on the undistorted source and is
  // warped together with it.
  return perspective_pixels(masked, layer.perspective);
}

std::string paint_implementation_fingerprint() {
  // Computed on the first call and kept for the life of the process.
  static const std::string fingerprint = core::module_implementation_digest({"paint_rendering"}, 16);
  return fingerprint;
}

}  // namespace tessary::creative
