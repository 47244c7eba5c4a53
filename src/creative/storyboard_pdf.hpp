// storyboard_pdf.hpp — a multi-page PDF of raster pages, as the storyboard
// editor exports its boards.
//
// Each page is one image: opaque RGB, the image's alpha (if any) composited
// over white, the page measuring the image's pixel size at the given
// resolution (pixels x 72 / dpi points). Pages are drawn with cairo's PDF
// surface, which deflates the image data; the document's title is set in its
// metadata. Pages are added one at a time, so only one page's pixels are
// held at once.
//
// One writer belongs to one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "image_io/pixel_array.hpp"

namespace tessary::creative {

class RasterPdfWriter {
 public:
  // Writes the document to the open descriptor `fd` (which stays the
  // caller's). RuntimeError when cairo cannot make the document.
  RasterPdfWriter(int fd, std::string_view title, double dpi);
  ~RasterPdfWriter();
  RasterPdfWriter(const RasterPdfWriter&) = delete;
  RasterPdfWriter& operator=(const RasterPdfWriter&) = delete;

  // Adds `bgra` (BGRA, 8 or 16 bits; 16-bit samples lose their low byte) as
  // the next page. ValueError for an empty image or one cairo cannot hold
  // (above 32,767 pixels on a side); RuntimeError for cairo's failures,
  // OSError kinds for a write that failed.
  void add_page(const image_io::PixelArray& bgra);
  // Completes the document; the same errors. Must be called once, after the
  // last page: a writer destroyed without it leaves a partial document.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessary::creative
