/*
 * Encodes an image as PNG, JPEG, WebP or TIFF into an open file descriptor, or into a byte string
 * by way of a memory file. `encode_image` validates the image and picks the encoder from the
 * format name. JPEG streams through a buffered writer, WebP is built whole in memory and then
 * written, and TIFF is written by libtiff through a duplicate descriptor. Exceptions from
 * callbacks that run beneath libjpeg or libwebp are parked in an exception_ptr and rethrown once
 * the library has returned. An observer of the written bytes sees them in file order, which for
 * TIFF means reading the finished file back.
 */
#include "image_io/image_encode.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>

// jpeglib.h needs size_t and FILE declared first.
#include <fmt/format.h>
#include <jpeglib.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "core/assert.hpp"
#include "core/byte_encoding.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "image_io/internal/png_encoder.hpp"

namespace tessary::image_io {

namespace {

// 1,048,576 bytes, used alike for the `FdWriter` buffer, libjpeg's output buffer and the chunks in
// which a TIFF file is read back.
constexpr std::size_t WRITE_BUFFER_BYTES = 1 << 20;
// WebP stores each side in 14 bits: 2^14 - 1 = 16383.
constexpr int WEBP_MAX_SIDE = 16383;
// libjpeg's own limit, a little below the 65535 the format's 16-bit size fields could hold.
constexpr int JPEG_MAX_SIDE = 65500;
// A segment's 16-bit length counts its own two bytes, which leaves 65535 - 2 for the data.
constexpr std::size_t JPEG_MAX_SEGMENT_DATA = 65533;
// Rows a JPEG encode writes between two cancellation checks.
constexpr int JPEG_ROWS_PER_CHECK = 64;
// Rows handed to libjpeg per call (a multiple of its 16-row MCU height).
constexpr int JPEG_ROW_BATCH = 16;

// Asks `check`, keeping what it raises for the caller to rethrow once the
// library's state is released: nothing may be thrown through C frames.
// Rows [first, first + count) of an image read on demand, into `band`;
// false, with what the reader raised kept in `stopped`, when it fails.
bool read_band(const CodecImage& image, int first, int count, std::uint8_t* band,
               std::exception_ptr& stopped) noexcept {
  try {
    image.read_rows(first, count, band);
    return true;
  } catch (...) {
    stopped = std::current_exception();
    return false;
  }
}

// An empty check passes. `stopped` is written only on failure, so callers start with it empty and
// can test it afterwards.
bool passes_cancellation_check(const std::function<void()>& check, std::exception_ptr& stopped) noexcept {
  if (!check) return true;
  try {
    check();
    return true;
  } catch (...) {
    stopped = std::current_exception();
    return false;
  }
}

// Buffered writes to a descriptor from C callbacks: never throws, keeps the
// errno of the first failure (or what the observer of the bytes raised).
class FdWriter {
 public:
  // Reserving everything here keeps the later inserts free of allocation, since `write` never
  // fills the buffer beyond this size. An allocation failure inside the noexcept `write` would end
  // the program.
  FdWriter(int fd, const std::function<void(const std::uint8_t*, std::size_t)>& written) : fd_(fd), written_(written) {
    buffer_.reserve(WRITE_BUFFER_BYTES);
  }

  bool write(const void* data, std::size_t size) noexcept {
    // The first failure is final: later writes and flushes are refused, so no bytes follow a gap.
    if (error_number_ != 0) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // With an empty buffer, a block of exactly 1 MiB still fits and is stored. A second one would
    // make 2 MiB, so the first is flushed and the second, as large as the buffer itself, goes
    // straight to the descriptor.
    if (buffer_.size() + size > WRITE_BUFFER_BYTES) {
      if (!flush()) return false;
      if (size >= WRITE_BUFFER_BYTES) return write_through(bytes, size);
    }
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    return true;
  }

  // No destructor does this, so the owner must call it after the last write, or the buffered tail
  // is lost.
  bool flush() noexcept {
    if (error_number_ != 0) return false;
    const bool ok = write_through(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
  }

  int error_number() const noexcept { return error_number_; }

  // Raises the write failure, if there was one.
  void check() const {
    // Asked first because an observer failure also sets the error number; the other order would
    // report the observer's exception as an I/O error.
    if (observer_failure_) std::rethrow_exception(observer_failure_);
    if (error_number_ != 0) raise_os_error(error_number_, "Could not write the image file");
  }

 private:
  bool write_through(const std::uint8_t* data, std::size_t size) noexcept {
    // The observer sees a block before it is written, so an exception from it keeps that block out
    // of the file.
    if (written_ && size > 0) {
      try {
        written_(data, size);
      } catch (...) {
        observer_failure_ = std::current_exception();
        // Only marks the writer as failed; `check` raises the observer's own exception instead of
        // this code.
        error_number_ = EIO;
        return false;
      }
    }
    while (size > 0) {
      // A write may take fewer bytes than asked, so the loop goes on from where it stopped; an
      // interrupted call is simply repeated.
      const ssize_t done = ::write(fd_, data, size);
      if (done < 0) {
        if (errno == EINTR) continue;
        error_number_ = errno;
        return false;
      }
      data += done;
      size -= static_cast<std::size_t>(done);
    }
    return true;
  }

  int fd_;
  // Held by reference, so the function must outlive the writer.
  const std::function<void(const std::uint8_t*, std::size_t)>& written_;
  int error_number_ = 0;
  std::exception_ptr observer_failure_;
  std::vector<std::uint8_t> buffer_;
};

// Writes `size` bytes at the descriptor's position and shows them to the
// observer of the written bytes, if any.
void write_observed(int fd, const std::uint8_t* data, std::size_t size, const SaveOptions& options) {
  // The observer goes first, as in `FdWriter`, and may throw directly: this runs after the encoder
  // has returned, with no library frame on the stack.
  if (options.written && size > 0) options.written(data, size);
  core::write_all(fd, data, size);
}

// Copies one row into RGB(A) order (TIFF has no BGR layout).
template <typename Sample>
void swap_red_blue(const Sample* in, Sample* out, std::size_t pixels, int channels) {
  // A BGRA pixel 10, 20, 30, 255 becomes 30, 20, 10, 255. The two rows must not overlap, because
  // out[0] is written before in[0] is read.
  for (std::size_t x = 0; x < pixels; ++x) {
    const std::size_t at = x * static_cast<std::size_t>(channels);
    out[at + 0] = in[at + 2];
    out[at + 1] = in[at + 1];
    out[at + 2] = in[at + 0];
    if (channels == 4) out[at + 3] = in[at + 3];
  }
}

// Rows already in RGB or RGBA order are copied whole. The channel count and depth stay the same,
// so `out` needs `row_bytes()` bytes.
void row_to_rgb_order(const CodecImage& image, int y, std::uint8_t* out) {
  const std::uint8_t* in = image.row(y);
  if (image.order != SampleOrder::bgra && image.order != SampleOrder::bgr) {
    std::memcpy(out, in, image.row_bytes());
    return;
  }
  const std::size_t pixels = static_cast<std::size_t>(image.width);
  if (image.bit_depth == 8) {
    swap_red_blue(in, out, pixels, image.channels());
  } else {
    // Swapped as whole 16-bit samples, so the two bytes of each sample keep their order.
    swap_red_blue(reinterpret_cast<const std::uint16_t*>(in), reinterpret_cast<std::uint16_t*>(out), pixels,
                  image.channels());
  }
}

// ---------------------------------------------------------------- JPEG

struct JpegJob {
  // The state a jump must leave intact is kept in this heap object, not in locals of `run_jpeg`: a
  // local changed after setjmp has no reliable value after longjmp.
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  jpeg_destination_mgr destination{};
  std::jmp_buf jump{};
  FdWriter* writer = nullptr;
  std::vector<JOCTET> buffer;
  char message[JMSG_LENGTH_MAX] = {};
  // Rows read on demand, one batch at a time.
  std::vector<JOCTET> band;
  // What the cancellation check or the row reader raised; the encode stopped
  // there.
  std::exception_ptr stopped;
};

// libjpeg hands its callbacks only the cinfo, so the job travels in `client_data`, which
// `run_jpeg` sets.
JpegJob& jpeg_job(j_common_ptr cinfo) { return *static_cast<JpegJob*>(cinfo->client_data); }

// libjpeg does not expect this handler to return. The message is formatted into the job, where
// `encode_jpeg` finds it after the jump back to `run_jpeg`.
void jpeg_on_error(j_common_ptr cinfo) {
  JpegJob& job = jpeg_job(cinfo);
  (*cinfo->err->format_message)(cinfo, job.message);
  std::longjmp(job.jump, 1);
}

// Replaces the default handler, which would print to stderr.
void jpeg_on_message(j_common_ptr) {}

void jpeg_on_init(j_compress_ptr cinfo) {
  JpegJob& job = jpeg_job(reinterpret_cast<j_common_ptr>(cinfo));
  job.destination.next_output_byte = job.buffer.data();
  job.destination.free_in_buffer = job.buffer.size();
}

// By libjpeg's contract the whole buffer is written here, whatever `free_in_buffer` says, and then
// offered again from the start. A failure has to jump, as returning FALSE would mean suspending
// the encode.
boolean jpeg_on_full(j_compress_ptr cinfo) {
  JpegJob& job = jpeg_job(reinterpret_cast<j_common_ptr>(cinfo));
  if (!job.writer->write(job.buffer.data(), job.buffer.size())) {
    // Not the text the caller sees: `encode_jpeg` lets the writer raise its own error before it
    // looks at this message.
    std::snprintf(job.message, sizeof job.message, "write failed");
    std::longjmp(job.jump, 1);
  }
  job.destination.next_output_byte = job.buffer.data();
  job.destination.free_in_buffer = job.buffer.size();
  return TRUE;
}

// Called at the end of the encode with a partly filled buffer: with 1,000,000 of 1,048,576 bytes
// still free, 48,576 are written. They may only reach the writer's buffer, so `encode_jpeg` still
// has to flush.
void jpeg_on_term(j_compress_ptr cinfo) {
  JpegJob& job = jpeg_job(reinterpret_cast<j_common_ptr>(cinfo));
  const std::size_t used = job.buffer.size() - job.destination.free_in_buffer;
  if (!job.writer->write(job.buffer.data(), used)) {
    std::snprintf(job.message, sizeof job.message, "write failed");
    std::longjmp(job.jump, 1);
  }
}

// Runs libjpeg; false with `job.message` set on an error. Only plain C state
// lives in this frame, so the long jump out of libjpeg skips no destructor.
bool run_jpeg(JpegJob& job, const CodecImage& image, const SaveOptions& options, const std::string* xmp_segment) {
  jpeg_compress_struct& cinfo = job.cinfo;
  // Fills in all handlers, so the two replacements must come after it.
  cinfo.err = jpeg_std_error(&job.errors);
  job.errors.error_exit = jpeg_on_error;
  job.errors.output_message = jpeg_on_message;
  // Returns 0 when set and 1 when a callback jumps back. It has to come before the library calls
  // that can fail, and the jump ends here by freeing what libjpeg allocated.
  if (setjmp(job.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  cinfo.client_data = &job;
  job.destination.init_destination = jpeg_on_init;
  job.destination.empty_output_buffer = jpeg_on_full;
  job.destination.term_destination = jpeg_on_term;
  cinfo.dest = &job.destination;
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  // The JCS_EXT layouts are libjpeg-turbo extensions that read BGR and four-sample rows directly,
  // so no row needs reordering first.
  switch (image.order) {
    case SampleOrder::rgb:
      cinfo.input_components = 3;
      cinfo.in_color_space = JCS_RGB;
      break;
    case SampleOrder::bgr:
      cinfo.input_components = 3;
      cinfo.in_color_space = JCS_EXT_BGR;
      break;
    case SampleOrder::rgba:  // the fourth sample (alpha) is ignored
      cinfo.input_components = 4;
      cinfo.in_color_space = JCS_EXT_RGBX;
      break;
    case SampleOrder::bgra:
      cinfo.input_components = 4;
      cinfo.in_color_space = JCS_EXT_BGRX;
      break;
  }
  // Derives the file's colour space and sampling from `in_color_space`, so that must be set
  // before. Quality, sampling and coding choices come after, or this call would reset them.
  jpeg_set_defaults(&cinfo);
  // TRUE keeps the quantization values within the 8 bits baseline JPEG allows, also at very low
  // quality.
  jpeg_set_quality(&cinfo, std::clamp(options.jpeg_quality, 1, 100), TRUE);
  if (options.jpeg_chroma_444) {
    // The defaults sample luma 2x2 against 1x1 chroma, which halves the colour resolution both
    // ways. Setting luma to 1x1 gives all three components full resolution.
    cinfo.comp_info[0].h_samp_factor = 1;
    cinfo.comp_info[0].v_samp_factor = 1;
  }
  cinfo.optimize_coding = options.jpeg_optimize_coding ? TRUE : FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  // Markers belong between jpeg_start_compress and the first scanline; libjpeg refuses them at
  // other times. XMP goes into an APP1 segment.
  if (xmp_segment != nullptr) {
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(xmp_segment->data()),
                      static_cast<unsigned>(xmp_segment->size()));
  }
  if (options.icc_profile && !options.icc_profile->empty()) {
    jpeg_write_icc_profile(&cinfo, reinterpret_cast<const JOCTET*>(options.icc_profile->data()),
                           static_cast<unsigned>(options.icc_profile->size()));
  }
  JSAMPROW rows[JPEG_ROW_BATCH];
  while (cinfo.next_scanline < cinfo.image_height) {
    const int first = static_cast<int>(cinfo.next_scanline);
    // Batches start at rows 0, 16, 32 and so on, so the check runs at rows 0, 64, 128. This needs
    // the batch size to divide 64: batches of 24 would meet a multiple of 64 only every 192 rows.
    if (first % JPEG_ROWS_PER_CHECK == 0 && !passes_cancellation_check(options.check_cancelled, job.stopped)) {
      jpeg_destroy_compress(&cinfo);
      return false;
    }
    // The last batch may be short: 100 rows make six batches of 16 and one of 4.
    const int count = std::min(JPEG_ROW_BATCH, image.height - first);
    if (image.read_rows) {
      // The band is reused for each batch, which works because libjpeg has taken the rows by the
      // time jpeg_write_scanlines returns.
      if (!read_band(image, first, count, job.band.data(), job.stopped)) {
        jpeg_destroy_compress(&cinfo);
        return false;
      }
      for (int k = 0; k < count; ++k) rows[k] = job.band.data() + image.row_bytes() * static_cast<std::size_t>(k);
    } else {
      // libjpeg's row type is not const, but the compressor only reads its input.
      for (int k = 0; k < count; ++k) rows[k] = const_cast<JSAMPROW>(image.row(first + k));
    }
    // Takes all `count` rows, since the destination never suspends, and advances `next_scanline`,
    // which drives the loop.
    jpeg_write_scanlines(&cinfo, rows, static_cast<JDIMENSION>(count));
  }
  // Writes the remaining output through `jpeg_on_term`, so even this call can still jump back to
  // the setjmp above.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

void encode_jpeg(const CodecImage& image, const SaveOptions& options, int fd) {
  if (image.bit_depth != 8) throw ValueError("JPEG images must have 8-bit samples");
  if (image.width > JPEG_MAX_SIDE || image.height > JPEG_MAX_SIDE) {
    throw ValueError("JPEG images can be at most 65500 pixels wide and high");
  }
  std::string xmp_segment;
  if (options.xmp) {
    xmp_segment.reserve(JPEG_XMP_SIGNATURE.size() + options.xmp->size());
    xmp_segment.append(JPEG_XMP_SIGNATURE);
    xmp_segment.append(*options.xmp);
    // The limit covers signature and packet together, so the packet itself must be smaller by the
    // signature's length.
    if (xmp_segment.size() > JPEG_MAX_SEGMENT_DATA) throw ValueError("The XMP packet is too large for a JPEG segment");
  }
  // A profile is split over APP2 segments numbered in one byte, so at most 255, each holding 65533
  // bytes less a 14-byte header: 255 x 65519 = 16,707,345 bytes.
  if (options.icc_profile && options.icc_profile->size() > 255u * 65519u) {
    throw ValueError("The ICC profile is too large for a JPEG file");
  }
  FdWriter writer(fd, options.written);
  auto job = std::make_unique<JpegJob>();
  job->writer = &writer;
  job->buffer.resize(WRITE_BUFFER_BYTES);
  // Needed only for rows read on demand; rows already in memory are handed to libjpeg in place.
  if (image.read_rows) job->band.resize(image.row_bytes() * JPEG_ROW_BATCH);
  const bool ok = run_jpeg(*job, image, options, options.xmp ? &xmp_segment : nullptr);
  if (job->stopped) std::rethrow_exception(job->stopped);
  writer.check();
  if (!ok) throw RuntimeError(fmt::format("JPEG encoding failed: {}.", job->message));
  // The end of the file is usually still in the writer's buffer at this point, so success is known
  // only after this flush.
  if (!writer.flush()) writer.check();
}

// ---------------------------------------------------------------- WebP

std::string webp_error_text(WebPEncodingError error) {
  // Each phrase completes "WebP encoding failed: {}.", so it carries no full stop of its own.
  switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "the image size is not supported";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "the encoded image is too large";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "the file would be larger than 4 GiB";
    default: return fmt::format("encoder error {}", static_cast<int>(error));
  }
}

// The progress hook's view of the encode: libwebp stops when it answers 0.
// The hook may be called from the encoder's helper thread too.
struct WebpProgress {
  // Must point at the caller's function before the hook is installed, because the hook calls
  // through it without a test.
  const std::function<void()>* check = nullptr;
  std::mutex mutex;
  std::exception_ptr stopped = nullptr;
};

// The check runs outside the lock, so it may be entered from two threads at once. Only the first
// exception is kept; answering 0 makes WebPEncode fail, and `encode_webp` then rethrows it.
int webp_on_progress(int, const WebPPicture* picture) {
  auto* progress = static_cast<WebpProgress*>(picture->user_data);
  std::exception_ptr stopped;
  if (passes_cancellation_check(*progress->check, stopped)) return 1;
  std::lock_guard lock(progress->mutex);
  if (!progress->stopped) progress->stopped = stopped;
  return 0;
}

void encode_webp(const CodecImage& image, const SaveOptions& options, int fd) {
  if (image.bit_depth != 8) throw ValueError("WebP images must have 8-bit samples");
  if (image.width > WEBP_MAX_SIDE || image.height > WEBP_MAX_SIDE) {
    throw ValueError("WebP images can be at most 16383 pixels wide and high");
  }
  WebPConfig config;
  if (!WebPConfigInit(&config)) throw RuntimeError("WebP encoding failed: the library version does not match.");
  // Threads only split independent work (alpha plane, analysis); the output
  // is the same as without them.
  config.thread_level = 1;
  // libwebp refuses a configuration outside these ranges, so values are clamped instead. For a
  // lossless encode, quality sets the effort spent, not the loss.
  config.quality = std::clamp(options.webp_quality, 0.0f, 100.0f);
  config.method = std::clamp(options.webp_method, 0, 6);
  config.lossless = options.webp_lossless ? 1 : 0;
  // Keeps the colour values under fully transparent pixels, which the encoder may otherwise change
  // to compress better.
  config.exact = options.webp_exact ? 1 : 0;

  WebPPicture picture;
  if (!WebPPictureInit(&picture)) throw RuntimeError("WebP encoding failed: the library version does not match.");
  // Frees the picture's own sample memory on every way out, throws included. It is set up only
  // after the init succeeded, so it never frees an uninitialised struct.
  std::unique_ptr<WebPPicture, void (*)(WebPPicture*)> picture_guard(&picture, WebPPictureFree);
  picture.width = image.width;
  picture.height = image.height;
  // Lossless encodes take the samples as ARGB; imported as YUV they would
  // already have lost colour.
  picture.use_argb = options.webp_lossless ? 1 : 0;
  // The imports below read the image through `data` at this stride, so all rows must be in memory;
  // `encode_image` asserts that on-demand rows go only to JPEG.
  const int stride = static_cast<int>(image.row_bytes());
  int imported = 0;
  switch (image.order) {
    case SampleOrder::rgb: imported = WebPPictureImportRGB(&picture, image.data, stride); break;
    case SampleOrder::bgr: imported = WebPPictureImportBGR(&picture, image.data, stride); break;
    case SampleOrder::rgba: imported = WebPPictureImportRGBA(&picture, image.data, stride); break;
    case SampleOrder::bgra: imported = WebPPictureImportBGRA(&picture, image.data, stride); break;
  }
  if (!imported) throw RuntimeError("WebP encoding failed: out of memory.");

  // The encoded stream is gathered in memory because a profile or XMP packet means wrapping it in
  // a container before anything is written.
  WebPMemoryWriter memory;
  WebPMemoryWriterInit(&memory);
  std::unique_ptr<WebPMemoryWriter, void (*)(WebPMemoryWriter*)> memory_guard(&memory, WebPMemoryWriterClear);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &memory;
  WebpProgress progress;
  progress.check = &options.check_cancelled;
  if (options.check_cancelled) {
    picture.progress_hook = webp_on_progress;
    picture.user_data = &progress;
  }
  // Asked once before the encode, so a save that is already cancelled does not start the expensive
  // part.
  if (!passes_cancellation_check(options.check_cancelled, progress.stopped)) std::rethrow_exception(progress.stopped);
  if (!WebPEncode(&config, &picture)) {
    // A cancelled encode fails like any other, so the kept exception is looked at before the
    // library's error code. WebPEncode has returned, so reading it needs no lock.
    if (progress.stopped) std::rethrow_exception(progress.stopped);
    throw RuntimeError(fmt::format("WebP encoding failed: {}.", webp_error_text(picture.error_code)));
  }

  const bool has_icc = options.icc_profile && !options.icc_profile->empty();
  // With nothing to attach, the encoder's output is already a complete file and is written as it
  // is.
  if (!has_icc && !options.xmp) {
    write_observed(fd, memory.mem, memory.size, options);
    return;
  }
  std::unique_ptr<WebPMux, void (*)(WebPMux*)> mux(WebPMuxNew(), WebPMuxDelete);
  if (!mux) throw RuntimeError("WebP encoding failed: out of memory.");
  const WebPData bitstream{memory.mem, memory.size};
  // The last argument, 0, tells the mux to borrow the bytes, not copy them. The stream, profile
  // and packet must therefore stay alive until the file is assembled; the mux is declared after
  // `memory` and so is destroyed before it.
  if (WebPMuxSetImage(mux.get(), &bitstream, 0) != WEBP_MUX_OK) {
    throw RuntimeError("WebP encoding failed: the encoded image could not be wrapped.");
  }
  if (has_icc) {
    const WebPData icc{reinterpret_cast<const std::uint8_t*>(options.icc_profile->data()), options.icc_profile->size()};
    if (WebPMuxSetChunk(mux.get(), "ICCP", &icc, 0) != WEBP_MUX_OK) {
      throw RuntimeError("WebP encoding failed: the ICC profile could not be added.");
    }
  }
  if (options.xmp) {
    const WebPData xmp{reinterpret_cast<const std::uint8_t*>(options.xmp->data()), options.xmp->size()};
    // Chunk names have exactly four characters, hence the trailing space.
    if (WebPMuxSetChunk(mux.get(), "XMP ", &xmp, 0) != WEBP_MUX_OK) {
      throw RuntimeError("WebP encoding failed: the XMP packet could not be added.");
    }
  }
  WebPData assembled{nullptr, 0};
  if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) {
    WebPDataClear(&assembled);
    throw RuntimeError("WebP encoding failed: the file could not be assembled.");
  }
  std::unique_ptr<WebPData, void (*)(WebPData*)> assembled_guard(&assembled, WebPDataClear);
  write_observed(fd, assembled.bytes, assembled.size, options);
}

// ---------------------------------------------------------------- TIFF

struct TiffMessages {
  std::string error;
};

// Keeps the first message, since later ones tend to be consequences of it, cut to 511 characters.
// Returning 1 tells libtiff the error is handled, so its global handler stays silent.
int tiff_on_error(TIFF*, void* user_data, const char* module, const char* format, va_list arguments) {
  auto* messages = static_cast<TiffMessages*>(user_data);
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  if (messages->error.empty()) messages->error = module != nullptr ? fmt::format("{}: {}", module, text) : text;
  return 1;
}

int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Shows the bytes of the file open as `fd` (perhaps for writing only), from
// `start` to its end, to `written`.
void show_written_tiff(int fd, off_t start, const std::function<void(const std::uint8_t*, std::size_t)>& written) {
  // Opening the /proc entry gives a separate read-only descriptor for the same file, which works
  // even where `fd` itself cannot be read. This needs Linux with /proc mounted.
  const core::UniqueFd readable = core::open_file("/proc/self/fd/" + std::to_string(fd), O_RDONLY);
  std::vector<std::uint8_t> buffer(WRITE_BUFFER_BYTES);
  for (off_t offset = start;;) {
    const ssize_t got = ::pread(readable.get(), buffer.data(), buffer.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, "Could not read the image file back");
    }
    if (got == 0) return;
    written(buffer.data(), static_cast<std::size_t>(got));
    offset += got;
  }
}

void encode_tiff(const CodecImage& image, const SaveOptions& options, int fd) {
  TiffMessages messages;
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> open_options(TIFFOpenOptionsAlloc(),
                                                                            TIFFOpenOptionsFree);
  if (!open_options) throw RuntimeError("TIFF encoding failed: out of memory.");
  // The handlers belong to this one open file, so encodes on different threads do not mix their
  // messages. `messages` is declared first because closing the file may still report into it.
  TIFFOpenOptionsSetErrorHandlerExtR(open_options.get(), tiff_on_error, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(open_options.get(), tiff_on_warning, &messages);

  // libtiff seeks back over what it wrote, so the observer of the written
  // bytes is shown the finished file, from where the encode started.
  off_t start = 0;
  // The file need not start at offset 0; bytes before the current position are not shown to the
  // observer. Without an observer the position is not asked for.
  if (options.written) {
    start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) raise_os_error(errno, "Could not write the image file");
  }
  // libtiff closes the descriptor it is given; it gets its own duplicate.
  const int own_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own_fd < 0) raise_os_error(errno, "Could not write the image file");
  // The samples are stored uncompressed, so this is nearly the file size. At four bytes a pixel,
  // 40000 x 30000 makes 4,800,000,000 bytes, above the threshold of 4,026,531,840, and takes the
  // "w8" mode. The threshold leaves 256 MiB below 4 GiB for directory and metadata.
  const std::uint64_t raw_bytes = image.row_bytes() * static_cast<std::uint64_t>(image.height);
  // Classic TIFF offsets are 32-bit; larger images need BigTIFF.
  const char* mode = raw_bytes > 0xF0000000ull ? "w8" : "w";
  TIFF* opened = TIFFFdOpenExt(own_fd, "export.tif", mode, open_options.get());
  // After a failed open the duplicate is still ours to close; after a successful one TIFFClose
  // closes it.
  if (opened == nullptr) {
    ::close(own_fd);
    throw RuntimeError(
        fmt::format("TIFF encoding failed: {}.", messages.error.empty() ? "cannot open" : messages.error));
  }
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(opened, TIFFClose);
  const auto fail = [&]() -> void {
    throw RuntimeError(
        fmt::format("TIFF encoding failed: {}.", messages.error.empty() ? "write error" : messages.error));
  };
  const int channels = image.channels();
  const std::size_t row_bytes = image.row_bytes();
  // Aims at strips of about 256 KiB: rows of 4000 bytes give 262144 / 4000 = 65 per strip. A row
  // of 300,000 bytes would give 0, which the outer max raises to 1; the inner max prevents a
  // division by zero.
  const auto rows_per_strip =
      static_cast<std::uint32_t>(std::max<std::size_t>(1, (256u * 1024u) / std::max<std::size_t>(row_bytes, 1)));
  // Tags must be in place before the first scanline is written. The chain stops at the first one
  // refused.
  bool ok = TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(image.width)) &&
            TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(image.height)) &&
            TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(image.bit_depth)) &&
            TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(channels)) &&
            TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
            TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
            TIFFSetField(tiff.get(), TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
            TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, rows_per_strip);
  if (ok && channels == 4) {
    // Declares the fourth sample as alpha with colours that are not premultiplied, since the rows
    // are written as they are.
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    ok = TIFFSetField(tiff.get(), TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (ok && options.icc_profile && !options.icc_profile->empty()) {
    // TIFFSetField takes variable arguments, so the count must be passed as exactly the 32-bit
    // type libtiff reads for this tag.
    ok = TIFFSetField(tiff.get(), TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(options.icc_profile->size()),
                      options.icc_profile->data());
  }
  if (ok && options.xmp && !options.xmp->empty()) {
    ok = TIFFSetField(tiff.get(), TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(options.xmp->size()),
                      options.xmp->data());
  }
  if (!ok) fail();
  std::vector<std::uint8_t> row(row_bytes);
  for (int y = 0; y < image.height; ++y) {
    // Asked once per strip, beginning at row 0. It may throw directly, as no libtiff call is
    // active here; the guard then closes the file.
    if (options.check_cancelled && y % rows_per_strip == 0) options.check_cancelled();
    row_to_rgb_order(image, y, row.data());
    if (TIFFWriteScanline(tiff.get(), row.data(), static_cast<std::uint32_t>(y), 0) < 0) fail();
  }
  // Called explicitly because TIFFClose returns nothing, so a failure to write the last data or
  // the directory would go unseen there.
  if (TIFFFlush(tiff.get()) != 1) fail();
  // Closed before the read-back so that the observer gets the final bytes. This closes only the
  // duplicate; the caller's `fd` stays open.
  tiff.reset();
  if (options.written) show_written_tiff(fd, start, options.written);
}

}  // namespace

// Borrows the samples and sets no owner, so the array must outlive the returned image. Use
// `owning` when the image has to carry its samples with it.
CodecImage CodecImage::view(const PixelArray& pixels) {
  CodecImage image;
  image.width = pixels.width();
  image.height = pixels.height();
  image.bit_depth = pixels.bit_depth();
  image.order = SampleOrder::bgra;
  image.data = pixels.data();
  return image;
}

CodecImage CodecImage::owning(int width, int height, int bit_depth, SampleOrder order,
                              std::vector<std::uint8_t> samples) {
  // Shared ownership lets copies of the image use one buffer. The vector never moves once it is
  // here, so `data` stays valid while an owner remains.
  auto storage = std::make_shared<std::vector<std::uint8_t>>(std::move(samples));
  CodecImage image;
  image.width = width;
  image.height = height;
  image.bit_depth = bit_depth;
  image.order = order;
  image.data = storage->data();
  image.owner = std::move(storage);
  // Keeps the encoders from reading past the end; a larger buffer is accepted, and a negative
  // height counts as 0. The cast is needed because `owner` does not carry the vector's type.
  if (image.row_bytes() * static_cast<std::size_t>(std::max(height, 0)) >
      static_cast<const std::vector<std::uint8_t>*>(image.owner.get())->size()) {
    throw ValueError("The sample buffer is smaller than the image");
  }
  return image;
}

std::optional<std::string> codec_format_name(std::string_view format) {
  std::string lower(format);
  // Lowers ASCII letters only, independent of the locale: "JPG" gives "JPEG" and "Tif" gives
  // "TIFF", while a name outside the list, such as "gif", gives nothing.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "png") return "PNG";
  if (lower == "jpg" || lower == "jpeg") return "JPEG";
  if (lower == "webp") return "WEBP";
  if (lower == "tif" || lower == "tiff") return "TIFF";
  return std::nullopt;
}

std::string encode_image_bytes(const CodecImage& image, std::string_view format, const SaveOptions& options) {
  // An anonymous file in memory takes every encoder's output, TIFF's seeks
  // included.
  const int created = ::memfd_create("encoded-image", MFD_CLOEXEC);
  if (created < 0) raise_os_error(errno, "Could not make room for the encoded image");
  const core::UniqueFd fd(created);
  encode_image(image, format, options, fd.get());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) raise_os_error(errno, "Could not read the encoded image");
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Reads at explicit offsets, because the encoder leaves the file position wherever it finished
    // writing.
    const ssize_t got = ::pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, "Could not read the encoded image");
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  // Drops the unread tail should the file end before the size fstat gave.
  bytes.resize(done);
  return bytes;
}

void encode_image(const CodecImage& image, std::string_view format, const SaveOptions& options, int fd) {
  const auto name = codec_format_name(format);
  if (!name) throw ValueError(fmt::format("Unsupported image format: {}", format));
  // Samples must come from memory or from `read_rows`; having neither counts as empty, like a side
  // below 1.
  if (image.width < 1 || image.height < 1 || (image.data == nullptr && !image.read_rows)) {
    throw ValueError("Cannot encode an empty image");
  }
  // These guard against misuse by calling code, not bad input: the other encoders would ignore the
  // callbacks and read `data` directly, where the rows may be absent or not yet final.
  TESSARY_ASSERT(!image.read_rows || *name == "JPEG", "only the JPEG encoder reads rows on demand");
  TESSARY_ASSERT(!image.wait_rows || *name == "PNG", "only the PNG encoder reads rows as they arrive");
  if (image.bit_depth != 8 && image.bit_depth != 16) throw ValueError("Images must have 8-bit or 16-bit samples");
  if (*name == "PNG") {
    write_png(image, options, fd);
  } else if (*name == "JPEG") {
    encode_jpeg(image, options, fd);
  } else if (*name == "WEBP") {
    encode_webp(image, options, fd);
  } else {
    encode_tiff(image, options, fd);
  }
}

}  // namespace tessary::image_io
