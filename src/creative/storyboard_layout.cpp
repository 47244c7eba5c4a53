#include "creative/storyboard_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_numbers.hpp"
#include "core/text_rules.hpp"
#include "creative/storyboard_document.hpp"

namespace tessary::creative {

namespace {

using core::Json;

// ---------------------------------------------------------------------------
// Reading the document. A normalized board has every field; a field missing or
// of the wrong kind (a board built by hand) reads as its default, so the
// layout never fails on a board the renderer was handed.

const Json& field_or_default(const Json& record, const Json& defaults, std::string_view key) {
  const Json* given = core::find_member(record, key);
  const Json* fallback = core::find_member(defaults, key);
  if (given == nullptr) return *fallback;
  if (fallback->is_boolean() != given->is_boolean() || fallback->is_number() != given->is_number() ||
      fallback->is_string() != given->is_string()) {
    return *fallback;
  }
  return *given;
}

class RecordReader {
 public:
  RecordReader(const Json& record, const Json& defaults) : record_(record), defaults_(defaults) {}

  double number(std::string_view key) const { return field(key).get<double>(); }
  bool flag(std::string_view key) const { return field(key).get<bool>(); }
  std::string text(std::string_view key) const { return field(key).get<std::string>(); }
  // Whole-number fields (a normalized board holds 3 or 3.0); past the 64-bit
  // range a ValueError, never an overflow.
  std::int64_t whole(std::string_view key) const { return core::int_of(field(key)); }

 private:
  const Json& field(std::string_view key) const { return field_or_default(record_, defaults_, key); }
  const Json& record_;
  const Json& defaults_;
};

enum class Direction { rows, columns };
enum class Alignment { start, center, end, stretch };

struct LayoutSettings {
  double padding;
  double gap_x;
  double gap_y;
  double row_distance;
  std::int64_t columns;
  bool horizontal_strip;
  Direction direction;
  Alignment alignment;
  bool pack_rows;
};

LayoutSettings read_layout(const Json& board) {
  static const Json empty = Json::object();
  const Json* layout = core::find_member(board, "layout");
  const RecordReader read(layout != nullptr && layout->is_object() ? *layout : empty, DEFAULTS()["layout"]);
  const std::string alignment = read.text("alignment");
  return LayoutSettings{
      .padding = read.number("padding"),
      .gap_x = read.number("gap_x"),
      .gap_y = read.number("gap_y"),
      .row_distance = read.number("row_distance"),
      .columns = read.whole("columns"),
      .horizontal_strip = read.text("preset") == "horizontal_strip",
      .direction = read.text("direction") == "columns" ? Direction::columns : Direction::rows,
      .alignment = alignment == "start"     ? Alignment::start
                   : alignment == "end"     ? Alignment::end
                   : alignment == "stretch" ? Alignment::stretch
                                            : Alignment::center,
      .pack_rows = read.flag("pack_rows"),
  };
}

// The style values the geometry reads, from a frame's merged style.
struct FrameStyle {
  double border_width;
  double frame_padding;
  double text_padding;
  bool number_visible;
  double number_prefix_length;
  double number_padding;
  std::int64_t number_start;
  double number_size;
  double number_line_height;
  double number_spacing;
  double number_text_padding;
  bool title_hidden;
  bool title_above;
  bool description_hidden;
  bool description_above;
  bool timing_visible;
  double title_size;
  double title_line_height;
  double description_size;
  double description_line_height;
  double description_lines;
  double timing_size;
  double timing_line_height;
  double image_width;
  double image_height;
  double image_aspect;
  bool aspect_lock;
  double image_margin;
  double image_padding;
  double image_border_width;
  double title_max_width;
  double description_max_width;
};

FrameStyle read_frame_style(const Json& style) {
  const RecordReader read(style, DEFAULTS()["style"]);
  const std::string title_position = read.text("title_position");
  const std::string description_position = read.text("description_position");
  return FrameStyle{
      .border_width = read.number("border_width"),
      .frame_padding = read.number("frame_padding"),
      .text_padding = read.number("text_padding"),
      .number_visible = read.flag("number_visible"),
      .number_prefix_length = static_cast<double>(core::code_point_length(read.text("number_prefix"))),
      .number_padding = read.number("number_padding"),
      .number_start = read.whole("number_start"),
      .number_size = read.number("number_size"),
      .number_line_height = read.number("number_line_height"),
      .number_spacing = read.number("number_spacing"),
      .number_text_padding = read.number("number_text_padding"),
      .title_hidden = title_position == "hidden",
      .title_above = title_position == "above",
      .description_hidden = description_position == "hidden",
      .description_above = description_position == "above",
      .timing_visible = read.flag("timing_visible"),
      .title_size = read.number("title_size"),
      .title_line_height = read.number("title_line_height"),
      .description_size = read.number("description_size"),
      .description_line_height = read.number("description_line_height"),
      .description_lines = read.number("description_lines"),
      .timing_size = read.number("timing_size"),
      .timing_line_height = read.number("timing_line_height"),
      .image_width = read.number("image_width"),
      .image_height = read.number("image_height"),
      .image_aspect = read.number("image_aspect"),
      .aspect_lock = read.flag("aspect_lock"),
      .image_margin = read.number("image_margin"),
      .image_padding = read.number("image_padding"),
      .image_border_width = read.number("image_border_width"),
      .title_max_width = read.number("title_max_width"),
      .description_max_width = read.number("description_max_width"),
  };
}

// Heading and caption settings, from the board style.
struct BandStyle {
  bool visible;
  double size;
  double line_height;
  double side_padding;
  double top_padding;
  double max_width;
  bool follow_frames;
  std::string align;
};

BandStyle read_band_style(const RecordReader& read, const std::string& role) {
  return BandStyle{
      .visible = read.flag(role + "_visible"),
      .size = read.number(role + "_size"),
      .line_height = read.number(role + "_line_height"),
      .side_padding = read.number(role + "_side_padding"),
      .top_padding = read.number(role + "_top_padding"),
      .max_width = read.number(role + "_max_width"),
      .follow_frames = read.flag(role + "_follow_frames"),
      .align = read.text(role + "_align"),
  };
}

// ---------------------------------------------------------------------------
// Geometry

// The digit count of `start` + `index` written in decimal (a sign counts as a
// character).
std::int64_t shown_digits(std::int64_t start, std::size_t index) {
  const bool negative = start < 0 && static_cast<std::uint64_t>(-(start + 1)) >= index;
  std::uint64_t rest =
      negative ? static_cast<std::uint64_t>(-(start + 1)) + 1 - index : static_cast<std::uint64_t>(start) + index;
  std::int64_t digits = negative ? 2 : 1;
  for (; rest >= 10; rest /= 10) ++digits;
  return digits;
}

// The shot number's gutter, in pixels, of frame `index` whose frame is
// `frame_px` pixels wide.
double number_gutter(const FrameStyle& s, std::size_t index, double frame_px) {
  if (!s.number_visible) return 0.0;
  const auto digits = static_cast<double>(shown_digits(s.number_start, index));
  const double wanted =
      (s.number_prefix_length + std::max(s.number_padding, digits)) * s.number_size * (0.65 + s.number_spacing) +
      2 * s.number_text_padding + 8;
  return std::min(0.3 * frame_px, wanted);
}

struct Grid {
  std::int64_t columns;
  std::int64_t rows;
  double trailing;     // T: the widest gutter, as a fraction of the width
  double cell_width;   // dw
  double cell_height;  // dh
};

class Geometry {
 public:
  Geometry(const std::vector<FrameStyle>& styles, const LayoutSettings& layout, double width, double heading_band,
           double caption_band)
      : styles_(styles), layout_(layout), width_(width), heading_band_(heading_band), caption_band_(caption_band) {}

  Grid grid(std::int64_t columns) const {
    const auto c = static_cast<double>(columns);
    const auto n = static_cast<std::int64_t>(styles_.size());
    const double frame_px = std::max(1.0, (1 - 2 * layout_.padding - (c - 1) * layout_.gap_x) * width_ / c);
    double widest = 0.0;
    for (std::size_t i = 0; i < styles_.size(); ++i) widest = std::max(widest, number_gutter(styles_[i], i, frame_px));
    const std::int64_t rows = (n + columns - 1) / columns;
    const double trailing = widest / width_;
    const auto r = static_cast<double>(rows);
    return Grid{.columns = columns,
                .rows = rows,
                .trailing = trailing,
                .cell_width = (1 - 2 * layout_.padding - trailing - (c - 1) * layout_.gap_x) / c,
                .cell_height = (1 - heading_band_ - caption_band_ - 2 * layout_.padding - (r - 1) * layout_.gap_y) / r};
  }

 private:
  const std::vector<FrameStyle>& styles_;
  const LayoutSettings& layout_;
  double width_;
  double heading_band_;  // HB
  double caption_band_;  // CB
};

StoryboardRegion shrunk(const StoryboardRegion& region, double pixels, double width, double height, double width_px,
                        double height_px) {
  return {region.x + pixels / width, region.y + pixels / height, (width_px - 2 * pixels) / width,
          (height_px - 2 * pixels) / height};
}

// Visits every present region of a cell (`Regions` const or not).
template <typename Regions, typename Visit>
void for_each_region(Regions& regions, bool with_image, Visit&& visit) {
  visit(regions.image_box);
  if (with_image) visit(regions.image);
  for (auto* optional : {&regions.title, &regions.description, &regions.number, &regions.timing}) {
    if (*optional) visit(**optional);
  }
}

Json region_json(const StoryboardRegion& region) {
  Json out = Json::object();
  out["x"] = region.x;
  out["y"] = region.y;
  out["width"] = region.width;
  out["height"] = region.height;
  return out;
}

Json optional_region_json(const std::optional<StoryboardRegion>& region) {
  return region ? region_json(*region) : Json(nullptr);
}

}  // namespace

StoryboardLayout storyboard_layout(const Json& board, double width, double height) {
  if (!std::isfinite(width) || !std::isfinite(height) || std::min(width, height) <= 0) {
    throw ValueError("Invalid storyboard dimensions");
  }
  const Json* frames = core::find_member(board, "frames");
  if (frames == nullptr || !frames->is_array() || frames->empty()) {
    throw ValueError("Storyboard requires 1 through 24 frames");
  }
  const double W = width;
  const double H = height;
  const LayoutSettings layout = read_layout(board);
  const double P = layout.padding;
  const double GX = layout.gap_x;
  const double GY = layout.gap_y;
  const auto n = static_cast<std::int64_t>(frames->size());

  static const Json no_style = Json::object();
  const Json* board_style_json = core::find_member(board, "style");
  const Json& board_style = board_style_json != nullptr && board_style_json->is_object() ? *board_style_json : no_style;
  const RecordReader board_read(board_style, DEFAULTS()["style"]);
  const double board_text_padding = board_read.number("text_padding");
  const BandStyle heading = read_band_style(board_read, "heading");
  const BandStyle caption = read_band_style(board_read, "caption");

  // 1. Bands.
  const double HB =
      heading.visible ? (heading.size * heading.line_height + 2 * board_text_padding + heading.top_padding) / H : 0.0;
  const double CB = caption.visible
                        ? (caption.size * caption.line_height * 2 + 2 * board_text_padding + caption.top_padding) / H
                        : 0.0;

  std::vector<FrameStyle> styles;
  styles.reserve(frames->size());
  for (const Json& frame : *frames) styles.push_back(read_frame_style(frame_style(board, frame)));
  const Geometry geometry(styles, layout, W, HB, CB);

  // 5. Column count.
  const std::int64_t most = std::min<std::int64_t>(n, 8);
  std::int64_t chosen = layout.horizontal_strip ? most : layout.columns;
  if (!layout.horizontal_strip && chosen == 0) {
    const double aspect = board_read.number("image_aspect");
    double best = std::numeric_limits<double>::infinity();
    for (std::int64_t c = 1; c <= most; ++c) {
      const Grid g = geometry.grid(c);
      if (g.cell_width <= 0 || g.cell_height <= 0) continue;
      const double score = std::abs(std::log((g.cell_width * W) / (g.cell_height * H) / aspect)) +
                           0.025 * static_cast<double>(c * g.rows - n);
      if (score < best) {
        best = score;
        chosen = c;
      }
    }
  }
  chosen = std::clamp<std::int64_t>(chosen, 1, most);
  const Grid grid = geometry.grid(chosen);
  const std::int64_t c = grid.columns;
  const std::int64_t r = grid.rows;
  const double T = grid.trailing;

  StoryboardLayout result;
  result.columns = static_cast<int>(c);
  result.rows = static_cast<int>(r);
  if (grid.cell_width <= 0 || grid.cell_height <= 0) return result;

  // 6. Cells.
  std::vector<std::int64_t> row_of(frames->size());
  const bool by_columns = layout.direction == Direction::columns;
  for (std::int64_t i = 0; i < n; ++i) {
    const FrameStyle& s = styles[static_cast<std::size_t>(i)];
    const std::int64_t row = by_columns ? i % r : i / c;
    const std::int64_t column = by_columns ? i / r : i % c;
    row_of[static_cast<std::size_t>(i)] = row;

    double w = std::max(0.0001, grid.cell_width);
    double h = std::max(0.0001, grid.cell_height);
    double offset = 0.0;
    const bool last_line = by_columns ? column == (n - 1) / r : row == r - 1;
    if (last_line) {
      const std::int64_t line = by_columns ? r : c;
      const std::int64_t k = n - (by_columns ? column * r : row * c);
      const double spare = static_cast<double>(line - k) * (by_columns ? h + GY : w + GX);
      switch (layout.alignment) {
        case Alignment::center: offset = spare / 2; break;
        case Alignment::end: offset = spare; break;
        case Alignment::stretch:
          if (by_columns) {
            h = (1 - HB - CB - 2 * P - static_cast<double>(k - 1) * GY) / static_cast<double>(k);
          } else {
            w = (1 - 2 * P - T - static_cast<double>(k - 1) * GX) / static_cast<double>(k);
          }
          break;
        case Alignment::start: break;
      }
    }

    StoryboardCell cell;
    const Json* frame_id = core::find_member((*frames)[static_cast<std::size_t>(i)], "frame_id");
    if (frame_id != nullptr && frame_id->is_string()) cell.frame_id = frame_id->get<std::string>();
    StoryboardRegion& frame = cell.frame;
    frame.x = P + static_cast<double>(column) * (w + GX);
    if (!by_columns) frame.x += offset;
    frame.y = HB + P + static_cast<double>(row) * (h + GY);
    if (by_columns) frame.y += offset;
    frame.width = w;
    frame.height = h;

    // Insets, the frame's pixel width, the gutter and the inner size.
    const double inset = s.border_width + s.frame_padding;
    const double frame_px = std::max(1.0, w * W - 2 * inset);
    const double g = number_gutter(s, static_cast<std::size_t>(i), frame_px);
    const double Iw = std::max(1.0, frame_px - g);
    const double Ih = std::max(1.0, h * H - 2 * inset);

    // Text rows: a hidden title still has a row when the timing shows.
    const bool has_title_row = !s.title_hidden || s.timing_visible;
    const bool has_description_row = !s.description_hidden;
    double title_row = 0.0;
    if (has_title_row) {
      title_row = s.title_size * s.title_line_height;
      if (s.timing_visible) title_row = std::max(title_row, s.timing_size * s.timing_line_height);
      title_row += 2 * s.text_padding;
    }
    const double description_row =
        has_description_row ? s.description_size * s.description_line_height * s.description_lines + 2 * s.text_padding
                            : 0.0;
    const double Th = title_row + description_row;

    // Image allocation.
    double Aw = Iw * s.image_width;
    if (s.aspect_lock) {
      Aw = std::min(Aw, std::max(1.0, std::min(Ih - Th, Ih * s.image_height) - 2 * s.image_margin) * s.image_aspect +
                            2 * s.image_margin);
    }
    const double Ah =
        std::max(1.0, std::min(Ih - Th, s.aspect_lock ? (Aw - 2 * s.image_margin) / s.image_aspect + 2 * s.image_margin
                                                      : Ih * s.image_height));

    // The vertical stack, centred in the inner height.
    double cursor = frame.y + inset / H + std::max(0.0, Ih - Th - Ah) / 2 / H;
    const auto text_row = [&](double row_px) {
      StoryboardRegion region{frame.x + inset / W + s.text_padding / W, cursor,
                              std::max(1.0, Iw - 2 * s.text_padding) / W, row_px / H};
      cursor += region.height;
      return region;
    };
    std::optional<StoryboardRegion> title;
    std::optional<StoryboardRegion> description;
    const bool title_above = has_title_row && !s.title_hidden && s.title_above;
    const bool description_above = has_description_row && s.description_above;
    if (title_above) title = text_row(title_row);
    if (description_above) description = text_row(description_row);
    const StoryboardRegion allocation{frame.x + inset / W + g / W + (Iw - Aw) / 2 / W, cursor, Aw / W, Ah / H};
    cursor += allocation.height;
    if (has_title_row && !title_above) title = text_row(title_row);
    if (has_description_row && !description_above) description = text_row(description_row);

    // Image box and inner padding.
    const double m = std::min({s.image_margin, std::max(0.0, (Aw - 1) / 2), std::max(0.0, (Ah - 1) / 2)});
    const double box_w = Aw - 2 * m;
    const double box_h = Ah - 2 * m;
    const StoryboardRegion box = shrunk(allocation, m, W, H, Aw, Ah);
    const double p = std::min(
        {s.image_padding + s.image_border_width, std::max(0.0, (box_w - 1) / 2), std::max(0.0, (box_h - 1) / 2)});

    // Texts re-centred on the image box.
    const double available = std::max(1.0, box_w - 2 * s.text_padding);
    double title_px = 0.0;
    const auto recentre = [&](StoryboardRegion& region, double max_width) {
      const double region_px = available * max_width;
      region.x = box.x + (s.text_padding + (available - region_px) / 2) / W;
      region.width = region_px / W;
      return region_px;
    };
    if (title) title_px = recentre(*title, s.title_max_width);
    if (description) recentre(*description, s.description_max_width);

    StoryboardCellRegions& regions = cell.regions;
    if (s.number_visible) {
      regions.number = StoryboardRegion{box.x - g / W, box.y, std::max(1.0, g - 8) / W,
                                        (s.number_size * s.number_line_height + 2 * s.number_text_padding) / H};
    }
    if (s.timing_visible && title) {
      const double tw = std::min(0.45 * title_px, s.timing_size * 8 * 0.65 + 8);
      regions.timing = StoryboardRegion{title->right() - tw / W, title->y, tw / W, title->height};
      title->width = std::max(1.0, title_px - tw - 8) / W;
      if (s.title_hidden) title.reset();
    }
    regions.title = title;
    regions.description = description;
    regions.image_box = box;
    regions.image = shrunk(box, p, W, H, box_w, box_h);
    result.cells.push_back(std::move(cell));
  }

  // Cells grouped by their row, in board order within each row.
  std::map<std::int64_t, std::vector<std::size_t>> rows;
  for (std::size_t i = 0; i < result.cells.size(); ++i) rows[row_of[i]].push_back(i);

  // 7. Row alignment by content extents.
  if (c > 1 && layout.alignment != Alignment::stretch) {
    for (const auto& [row, members] : rows) {
      std::vector<double> lefts;
      std::vector<double> extents;
      double occupied = 0.0;
      for (std::size_t index : members) {
        const StoryboardCell& cell = result.cells[index];
        const double pad = (styles[index].border_width + styles[index].frame_padding) / W;
        double left = std::numeric_limits<double>::infinity();
        double right = -std::numeric_limits<double>::infinity();
        for_each_region(cell.regions, true, [&](const StoryboardRegion& region) {
          left = std::min(left, region.x);
          right = std::max(right, region.right());
        });
        left -= pad;
        right += pad;
        lefts.push_back(left);
        extents.push_back(std::min(cell.frame.width, right - left));
        occupied += extents.back();
      }
      occupied += static_cast<double>(members.size() - 1) * GX + T;
      const double spare = std::max(0.0, 1 - 2 * P - occupied);
      const bool full = static_cast<std::int64_t>(members.size()) == c;
      double cursor = P;
      if (full || layout.alignment == Alignment::center) {
        cursor += spare / 2;
      } else if (layout.alignment == Alignment::end) {
        cursor += spare;
      }
      for (std::size_t k = 0; k < members.size(); ++k) {
        StoryboardCell& cell = result.cells[members[k]];
        const double shift = cursor - lefts[k];
        for_each_region(cell.regions, true, [&](StoryboardRegion& region) { region.x += shift; });
        cell.frame.x = cursor;
        cell.frame.width = extents[k];
        cursor += extents[k] + GX;
      }
    }
  }

  // 8. Row packing, then the block centred between the bands.
  if (layout.pack_rows) {
    bool first = true;
    double cursor = 0.0;
    double block_top = 0.0;
    double block_bottom = 0.0;
    for (const auto& [row, members] : rows) {
      double top = std::numeric_limits<double>::infinity();
      double bottom = -std::numeric_limits<double>::infinity();
      for (std::size_t index : members) {
        const double pad = (styles[index].border_width + styles[index].frame_padding) / H;
        for_each_region(result.cells[index].regions, true, [&](const StoryboardRegion& region) {
          top = std::min(top, region.y - pad);
          bottom = std::max(bottom, region.bottom() + pad);
        });
      }
      if (first) {
        cursor = top;
        block_top = top;
        first = false;
      }
      const double span = bottom - top;
      const double shift = cursor - top;
      for (std::size_t index : members) {
        StoryboardCell& cell = result.cells[index];
        cell.frame.y = cursor;
        cell.frame.height = span;
        for_each_region(cell.regions, true, [&](StoryboardRegion& region) { region.y += shift; });
      }
      block_bottom = cursor + span;
      cursor += span + layout.row_distance / H;
    }
    const double block_height = block_bottom - block_top;
    const double shift = HB + P + std::max(0.0, (1 - HB - CB - 2 * P - block_height) / 2) - block_top;
    for (StoryboardCell& cell : result.cells) {
      cell.frame.y += shift;
      for_each_region(cell.regions, true, [&](StoryboardRegion& region) { region.y += shift; });
    }
  }

  // 9. Heading and caption over the images' span.
  const double image_left = result.cells.empty() ? P : result.cells.front().regions.image_box.x;
  double image_right = result.cells.empty() ? 1 - P : -std::numeric_limits<double>::infinity();
  double content_top = std::numeric_limits<double>::infinity();
  double content_bottom = -std::numeric_limits<double>::infinity();
  for (const StoryboardCell& cell : result.cells) {
    image_right = std::max(image_right, cell.regions.image_box.right());
    for_each_region(cell.regions, false, [&](const StoryboardRegion& region) {
      content_top = std::min(content_top, region.y);
      content_bottom = std::max(content_bottom, region.bottom());
    });
  }
  const auto band_region = [&](const BandStyle& band_style, double band, bool is_heading) {
    std::optional<StoryboardRegion> region;
    if (band == 0) return region;
    const double side = band_style.side_padding / W;
    const double top_pad = band_style.top_padding / H;
    const double available = std::max(1 / W, image_right - image_left - 2 * side);
    const double region_width = available * band_style.max_width;
    double y = is_heading ? P + top_pad : 1 - P - band + top_pad;
    if (band_style.follow_frames && !result.cells.empty()) {
      y = is_heading ? std::max(P, content_top - band) : std::min(1 - P - band + top_pad, content_bottom + top_pad);
    }
    double x = image_left + side;
    if (band_style.align == "right") {
      x += available - region_width;
    } else if (band_style.align == "center") {
      x += (available - region_width) / 2;
    }
    region = StoryboardRegion{x, y, region_width, std::max(1 / H, band - top_pad)};
    return region;
  };
  result.heading = band_region(heading, HB, true);
  result.caption = band_region(caption, CB, false);
  return result;
}

core::Json StoryboardLayout::to_dict() const {
  Json cells_json = Json::array();
  for (const StoryboardCell& cell : cells) {
    Json regions_json = Json::object();
    regions_json["image_box"] = region_json(cell.regions.image_box);
    regions_json["image"] = region_json(cell.regions.image);
    const std::pair<const char*, const std::optional<StoryboardRegion>*> optional_regions[] = {
        {"title", &cell.regions.title},
        {"description", &cell.regions.description},
        {"number", &cell.regions.number},
        {"timing", &cell.regions.timing}};
    for (const auto& [name, region] : optional_regions) {
      if (*region) regions_json[name] = region_json(**region);
    }
    Json cell_json = Json::object();
    cell_json["frame_id"] = cell.frame_id;
    cell_json["x"] = cell.frame.x;
    cell_json["y"] = cell.frame.y;
    cell_json["width"] = cell.frame.width;
    cell_json["height"] = cell.frame.height;
    cell_json["regions"] = std::move(regions_json);
    cells_json.push_back(std::move(cell_json));
  }
  Json out = Json::object();
  out["heading"] = optional_region_json(heading);
  out["caption"] = optional_region_json(caption);
  out["columns"] = columns;
  out["rows"] = rows;
  out["cells"] = std::move(cells_json);
  return out;
}

}  // namespace tessary::creative
