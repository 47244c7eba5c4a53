/*
 * Turns BGRA rasters into PDF pages through cairo and streams the bytes to a file descriptor. The
 * constructor opens the surface, an add_page call copies one raster into a cairo image, paints it
 * and emits the page, and finish writes the rest of the document. cairo calls back into
 * State::write while these methods run and reports trouble only as a status, so the callback keeps
 * the errno in State and check turns status and errno into an exception once cairo has returned.
 */
#include "creative/storyboard_pdf.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <cairo-pdf.h>
#include <cairo.h>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"

namespace tessary::creative {

namespace {

// cairo's own limit on an image surface's sides.
constexpr int MAX_SIDE = 32767;

}  // namespace

// cairo keeps this object's address as the callback's closure, so it must not move or die before
// the surface does; the destructor destroys the surface while state_ still holds it.
struct RasterPdfWriter::State {
  int fd = -1;
  double scale = 1.0;
  cairo_surface_t* surface = nullptr;
  // The first write failure, raised once cairo returns.
  int write_errno = 0;
  bool finished = false;

  static cairo_status_t write(void* closure, const unsigned char* data, unsigned int length) {
    auto* state = static_cast<State*>(closure);
    // No exception may unwind through cairo's C frames, so whatever is thrown is caught here and
    // becomes a write status. A zero error number is stored as EIO because check reads zero as no
    // write failure.
    try {
      core::write_all(state->fd, data, length);
    } catch (const OSError& error) {
      state->write_errno = error.error_number() != 0 ? error.error_number() : EIO;
      return CAIRO_STATUS_WRITE_ERROR;
    } catch (...) {
      state->write_errno = EIO;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
  }

  void check(cairo_status_t status) const {
    if (status == CAIRO_STATUS_SUCCESS) return;
    if (write_errno != 0) raise_os_error(write_errno, "write the PDF");
    if (status == CAIRO_STATUS_NO_MEMORY) throw RuntimeError("Not enough memory to write the PDF");
    throw RuntimeError(std::string("The PDF could not be written: ") + cairo_status_to_string(status));
  }
};

RasterPdfWriter::RasterPdfWriter(int fd, std::string_view title, double dpi) : state_(std::make_unique<State>()) {
  state_->fd = fd;
  state_->scale = 72.0 / dpi;
  // The 1 x 1 point size lasts only until add_page sets the page's own before drawing. At 300 dpi
  // scale is 0.24, so an image 2480 pixels wide makes a page 595.2 points wide.
  state_->surface = cairo_pdf_surface_create_for_stream(&State::write, state_.get(), 1.0, 1.0);
  state_->check(cairo_surface_status(state_->surface));
  const std::string text(title);
  cairo_pdf_surface_set_metadata(state_->surface, CAIRO_PDF_METADATA_TITLE, text.c_str());
}

RasterPdfWriter::~RasterPdfWriter() {
  if (state_ && state_->surface != nullptr) cairo_surface_destroy(state_->surface);
}

void RasterPdfWriter::add_page(const image_io::PixelArray& bgra) {
  TESSARY_ASSERT(!state_->finished, "pages are added before the document is finished");
  const int width = bgra.width();
  const int height = bgra.height();
  if (bgra.empty()) throw ValueError("A PDF page needs an image");
  if (width > MAX_SIDE || height > MAX_SIDE) throw ValueError("A PDF page is too large");

  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  struct ImageGuard {
    cairo_surface_t* surface;
    ~ImageGuard() { cairo_surface_destroy(surface); }
  } image_guard{image};
  state_->check(cairo_surface_status(image));
  cairo_surface_flush(image);
  unsigned char* base = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  const bool wide = bgra.bit_depth() == 16;
  for (int y = 0; y < height; ++y) {
    auto* out = reinterpret_cast<std::uint32_t*>(base + static_cast<std::ptrdiff_t>(stride) * y);
    const std::uint8_t* row8 = bgra.row(y);
    const auto* row16 = reinterpret_cast<const std::uint16_t*>(row8);
    for (int x = 0; x < width; ++x) {
      std::uint32_t b = 0;
      std::uint32_t g = 0;
      std::uint32_t r = 0;
      std::uint32_t a = 0;
      if (wide) {
        b = row16[4 * x] >> 8;
        g = row16[4 * x + 1] >> 8;
        r = row16[4 * x + 2] >> 8;
        a = row16[4 * x + 3] >> 8;
      } else {
        b = row8[4 * x];
        g = row8[4 * x + 1];
        r = row8[4 * x + 2];
        a = row8[4 * x + 3];
      }
      if (a != 255) {
        // Over white: c * a + 255 * (1 - a), rounded.
        const std::uint32_t white = 255 * (255 - a);
        // For c = 0 and a = 128, white is 32385 and (32385 + 127) / 255 gives 127.
        b = (b * a + white + 127) / 255;
        g = (g * a + white + 127) / 255;
        r = (r * a + white + 127) / 255;
      }
      out[x] = (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(image);

  cairo_pdf_surface_set_size(state_->surface, width * state_->scale, height * state_->scale);
  cairo_t* cr = cairo_create(state_->surface);
  cairo_scale(cr, state_->scale, state_->scale);
  cairo_set_source_surface(cr, image, 0, 0);
  // One image pixel per page pixel at the page resolution: no smoothing asked.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
  cairo_show_page(cr);
  // The status is read before the context is destroyed and raised after, so a throw does not leak
  // it.
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  state_->check(status);
  state_->check(cairo_surface_status(state_->surface));
}

void RasterPdfWriter::finish() {
  TESSARY_ASSERT(!state_->finished, "a document is finished once");
  // Set first, so a failed finish cannot be followed by another page.
  state_->finished = true;
  cairo_surface_finish(state_->surface);
  state_->check(cairo_surface_status(state_->surface));
}

}  // namespace tessary::creative
