// storyboard_layout.hpp — the geometry of a storyboard board.
//
// `storyboard_layout` turns a normalized storyboard document and the pixel size
// of the board surface into where everything goes: the column and row counts,
// one cell per frame with the regions inside it (image box, image, title,
// description, shot number, shot timing), and the bands of the board heading
// and caption. The board renderer draws exactly this geometry, and the
// overflow warnings measure text against it; nothing here draws, measures
// text or touches files.
//
// Every horizontal position or width is a fraction of the board width and
// every vertical one a fraction of its height, so a reduced preview lays out
// like the full board. Pixel style values are divided by the board size as
// they are used. The computation runs in one fixed order (bands, gutters,
// column choice, cells, row alignment, row packing, heading and caption), and
// every intermediate is kept in the same form and order of operations, so a
// board lands on the same fractions wherever it is laid out.
//
// A board whose cells would have no width or height has the degenerate form:
// its column and row counts, no cells, and neither heading nor caption; only
// the group background and border are drawn then.
// Pure function, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_text.hpp"

namespace tessary::creative {

// A rectangle in board fractions.
struct StoryboardRegion {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;

  double right() const noexcept { return x + width; }
  double bottom() const noexcept { return y + height; }
  bool operator==(const StoryboardRegion&) const = default;
};

struct StoryboardCellRegions {
  // The image area after the image margin: background, border and corner
  // radius of the image apply to it.
  StoryboardRegion image_box;
  // The image box less the image padding and border: the shot is drawn here.
  StoryboardRegion image;
  // Present when that text row is shown (a title hidden for the timing's sake
  // has a row but no title region).
  std::optional<StoryboardRegion> title;
  std::optional<StoryboardRegion> description;
  // Present when the shot number is visible: the gutter left of the image box.
  std::optional<StoryboardRegion> number;
  // Present when the timing is visible and the frame has a title row: the
  // right end of that row.
  std::optional<StoryboardRegion> timing;
  bool operator==(const StoryboardCellRegions&) const = default;
};

struct StoryboardCell {
  std::string frame_id;
  StoryboardRegion frame;  // the cell's own rectangle
  StoryboardCellRegions regions;
  bool operator==(const StoryboardCell&) const = default;
};

struct StoryboardLayout {
  std::optional<StoryboardRegion> heading;  // none when the band has no height
  std::optional<StoryboardRegion> caption;
  int columns = 0;
  int rows = 0;
  std::vector<StoryboardCell> cells;  // board order; empty when degenerate

  bool degenerate() const noexcept { return cells.empty(); }
  // {"heading", "caption", "columns", "rows", "cells": [{"frame_id", "x", "y",
  // "width", "height", "regions": {...}}]}; absent regions are left out, an
  // absent heading or caption is null.
  core::Json to_dict() const;
  bool operator==(const StoryboardLayout&) const = default;
};

// The layout of a normalized board on a surface of `width` x `height` pixels.
// ValueError "Invalid storyboard dimensions" when a size is not finite or the
// smaller is 0 or less.
StoryboardLayout storyboard_layout(const core::Json& board, double width, double height);

}  // namespace tessary::creative
