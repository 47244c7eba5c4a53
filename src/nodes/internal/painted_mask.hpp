// painted_mask.hpp — reading a mask the user painted, named by a path
// parameter.
//
// A painted mask is a user's file, so it is read like any source image: by
// the project's decoder (header checked before decoding, the pixel limit
// held), never through a symbolic link, and reduced to its 8-bit grey. What
// a node does with a mask that cannot be read is its own rule, so the
// reader says which of the three cases it met.
//
// Pure apart from reading the file; any thread may call it.
#pragma once

#include <string_view>

#include <opencv2/core/mat.hpp>

namespace tessary::nodes {

enum class PaintedMaskState {
  absent,      // the path is blank
  loaded,      // `grey` holds the mask
  unreadable,  // named, but relative, missing, not a regular file, a link or not a readable image
};

struct PaintedMask {
  PaintedMaskState state = PaintedMaskState::absent;
  cv::Mat grey;  // CV_8UC1 at the file's own size when loaded
};

// The painted mask at `path_text` (trimmed, "~" expanded).
PaintedMask read_painted_mask(std::string_view path_text);

}  // namespace tessary::nodes
