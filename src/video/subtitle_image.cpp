#include "video/subtitle_image.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include <cairo.h>
#include <pango/pangocairo.h>

#include "core/error.hpp"
#include "video/internal/video_handler_support.hpp"

namespace tessary::video {

using internal::whole_half_even;

namespace {

// Far above any cue a screen can show; cairo refuses surfaces past 32767.
constexpr std::int64_t MAX_IMAGE_SIDE = 16384;

struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoDestroy {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// A layout of `text` in `font` with the line spacing; caption lock held.
CaptionLayout make_layout(std::string_view text, const OverlayFont& font, std::int64_t spacing) {
  CaptionLayout out = caption_layout(font, text);
  pango_layout_set_spacing(out.layout.get(), static_cast<int>(spacing * PANGO_SCALE));
  return out;
}

PangoRectangle logical_extent(const CaptionLayout& layout) {
  PangoRectangle logical{};
  pango_layout_get_pixel_extents(layout.layout.get(), nullptr, &logical);
  return logical;
}

std::int64_t measured_width(std::string_view line, const OverlayFont& font, const SubtitleStyle& style) {
  return logical_extent(make_layout(line, font, 0)).width + 2 * style.outline;
}

void rounded_rectangle(cairo_t* cr, double width, double height, double radius) {
  radius = std::min({radius, width / 2, height / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, width - radius, radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, width - radius, height - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, radius, height - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, radius, radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

std::vector<std::string> wrapped_subtitle_lines(std::string_view text, const OverlayFont& font,
                                                const SubtitleStyle& style, std::int64_t max_width) {
  std::lock_guard guard(caption_lock());
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = text.find('\n', begin);
    const std::string_view paragraph = text.substr(begin, end == std::string_view::npos ? text.npos : end - begin);
    std::vector<std::string> words;
    std::string word;
    for (const char c : paragraph) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
      } else {
        word.push_back(c);
      }
    }
    if (!word.empty()) words.push_back(std::move(word));
    if (words.empty()) {
      lines.emplace_back();
    } else {
      std::string line = words.front();
      for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string candidate = line + " " + words[i];
        if (measured_width(candidate, font, style) <= max_width) {
          line = candidate;
        } else {
          lines.push_back(std::move(line));
          line = words[i];
        }
      }
      lines.push_back(std::move(line));
    }
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return lines;
}

SubtitleImageSize write_subtitle_png(const std::filesystem::path& destination, std::string_view text,
                                     const OverlayFont& font, const SubtitleStyle& style,
                                     std::int64_t max_image_width) {
  const std::int64_t padding = std::max<std::int64_t>(6, whole_half_even(static_cast<double>(style.font_size) * 0.24));
  const std::int64_t spacing = std::max<std::int64_t>(2, whole_half_even(static_cast<double>(style.font_size) * 0.14));
  const std::int64_t radius = std::max<std::int64_t>(4, whole_half_even(static_cast<double>(style.font_size) * 0.18));

  std::lock_guard guard(caption_lock());
  const CaptionLayout layout = make_layout(text, font, spacing);
  const PangoRectangle logical = logical_extent(layout);
  const std::int64_t text_width = logical.width + 2 * style.outline;
  const std::int64_t text_height = logical.height + 2 * style.outline;
  const SubtitleImageSize size{std::min(max_image_width, std::max<std::int64_t>(1, text_width + 2 * padding)),
                               std::max<std::int64_t>(1, text_height + 2 * padding)};
  if (size.width > MAX_IMAGE_SIDE || size.height > MAX_IMAGE_SIDE) {
    throw ValueError("The subtitle cue is too long to draw");
  }

  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(size.width), static_cast<int>(size.height)));
  std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
  if (style.background) {
    rounded_rectangle(cr.get(), static_cast<double>(size.width), static_cast<double>(size.height),
                      static_cast<double>(radius));
    cairo_set_source_rgba(cr.get(), 0, 0, 0, 153.0 / 255.0);
    cairo_fill(cr.get());
  }
  pango_cairo_update_layout(cr.get(), layout.layout.get());
  const double x = (static_cast<double>(size.width) - logical.width) / 2.0 - logical.x;
  const double y = static_cast<double>(padding + style.outline) - logical.y;
  if (style.outline > 0) {
    cairo_move_to(cr.get(), x, y);
    pango_cairo_layout_path(cr.get(), layout.layout.get());
    cairo_set_line_width(cr.get(), 2.0 * static_cast<double>(style.outline));
    cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_ROUND);
    cairo_set_source_rgba(cr.get(), 0, 0, 0, 220.0 / 255.0);
    cairo_stroke(cr.get());
  }
  cairo_move_to(cr.get(), x, y);
  cairo_set_source_rgba(cr.get(), 1, 1, 1, 1);
  pango_cairo_show_layout(cr.get(), layout.layout.get());
  cairo_surface_flush(surface.get());
  if (cairo_surface_write_to_png(surface.get(), destination.c_str()) != CAIRO_STATUS_SUCCESS) {
    throw OSError("The subtitle image could not be written");
  }
  return size;
}

}  // namespace tessary::video
