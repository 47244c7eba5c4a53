/*
 * Encodes an OpenCV array as a complete PNG file while keeping no more of the output than a byte
 * limit allows. Each row is converted to PNG sample order, filtered against the raw row above it,
 * and pushed through a single zlib stream whose output is cut into IDAT chunks. `BoundedOutput`
 * collects the signature and the chunks, and keeps counting after it has dropped the bytes. The
 * order is fixed: signature, IHDR, rows from top to bottom, a finishing deflate call, IEND, then
 * `finish`, which hands over the buffer.
 */
#include "image_io/bounded_png.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "core/error.hpp"

namespace tessary::image_io {

namespace {

constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};
constexpr int DEFLATE_LEVEL = 3;
// Size of the deflate output buffer, and so the most data one IDAT chunk can carry: 65536 bytes.
constexpr std::size_t OUTPUT_PIECE_BYTES = 1 << 16;

// Counts every byte of the file and keeps them only while the total is within
// the limit.
class BoundedOutput {
 public:
  BoundedOutput(std::uint64_t limit, std::uint64_t expected) : limit_(limit) {
    // The reservation is capped by the limit, so a huge image with a small limit does not claim
    // memory for its worst case.
    kept_.reserve(static_cast<std::size_t>(std::min(limit, expected)));
  }

  bool over() const noexcept { return over_; }

  void add(const void* data, std::size_t size) {
    // The count goes up before the limit is tested, so a file of exactly `limit_` bytes is still
    // kept and one byte more drops it.
    total_ += size;
    if (over_) return;
    if (total_ > limit_) {
      over_ = true;
      // Swapping with an empty temporary frees the allocation at once; `clear` would keep the
      // capacity.
      std::string().swap(kept_);
      return;
    }
    kept_.append(static_cast<const char*>(data), size);
  }

  // Frames `data` as one PNG chunk: big-endian length, type, data, CRC. The array reference admits
  // only four-letter literals, the fifth element being the terminating NUL.
  void chunk(const char (&type)[5], const std::uint8_t* data, std::size_t size) {
    // Once over the limit only the size matters, so the CRC work is skipped. A chunk with 100 data
    // bytes adds 112 to the count.
    if (over_) {  // the length, type and CRC fields are 12 bytes
      total_ += size + 12;
      return;
    }
    const auto length = static_cast<std::uint32_t>(size);
    const std::uint8_t head[8] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8),  static_cast<std::uint8_t>(length),
                                  static_cast<std::uint8_t>(type[0]),      static_cast<std::uint8_t>(type[1]),
                                  static_cast<std::uint8_t>(type[2]),      static_cast<std::uint8_t>(type[3])};
    // A PNG CRC covers the type and the data but not the length, hence the start at `head + 4`.
    uLong crc = crc32(0L, head + 4, 4);
    // zlib returns the initial CRC when given a null buffer, which would lose the type already
    // summed; IEND passes null with size 0.
    if (size > 0) crc = crc32_z(crc, data, size);
    const std::uint8_t tail[4] = {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                                  static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    add(head, sizeof head);
    add(data, size);
    add(tail, sizeof tail);
  }

  BoundedPng finish() {
    BoundedPng result;
    result.length = total_;
    // The buffer is moved out, so `finish` is meant to be the last call on the object.
    if (!over_) result.bytes = std::move(kept_);
    return result;
  }

 private:
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  bool over_ = false;
  std::string kept_;
};

// Row `y` of `pixels` in PNG sample order.
void png_row(const cv::Mat& pixels, int y, std::uint8_t* out) {
  const int channels = pixels.channels();
  const std::size_t width = static_cast<std::size_t>(pixels.cols);
  if (pixels.depth() == CV_8U) {
    // The row pointer is looked up for each row, so an array with gaps between its rows, such as a
    // region of a larger one, is read correctly.
    const std::uint8_t* in = pixels.ptr<std::uint8_t>(y);
    if (channels == 1) {
      std::memcpy(out, in, width);
    } else if (channels == 3) {
      for (std::size_t x = 0; x < width; ++x) {
        // OpenCV stores blue first and PNG wants red first, so the outer two samples trade places.
        out[3 * x + 0] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x + 0];
      }
    } else {
      for (std::size_t x = 0; x < width; ++x) {
        out[4 * x + 0] = in[4 * x + 2];
        out[4 * x + 1] = in[4 * x + 1];
        out[4 * x + 2] = in[4 * x + 0];
        out[4 * x + 3] = in[4 * x + 3];
      }
    }
    return;
  }
  // Whatever is not CV_8U is read as 16-bit here; `bounded_png` has already refused other depths.
  const std::uint16_t* in = pixels.ptr<std::uint16_t>(y);
  // `index` counts samples, not bytes. Shifting gives big-endian output on any host: 0x1234 is
  // stored as 0x12, 0x34.
  const auto put = [out](std::size_t index, std::uint16_t sample) {
    out[2 * index] = static_cast<std::uint8_t>(sample >> 8);
    out[2 * index + 1] = static_cast<std::uint8_t>(sample);
  };
  if (channels == 1) {
    for (std::size_t x = 0; x < width; ++x) put(x, in[x]);
  } else if (channels == 3) {
    for (std::size_t x = 0; x < width; ++x) {
      put(3 * x + 0, in[3 * x + 2]);
      put(3 * x + 1, in[3 * x + 1]);
      put(3 * x + 2, in[3 * x + 0]);
    }
  } else {
    for (std::size_t x = 0; x < width; ++x) {
      put(4 * x + 0, in[4 * x + 2]);
      put(4 * x + 1, in[4 * x + 1]);
      put(4 * x + 2, in[4 * x + 0]);
      put(4 * x + 3, in[4 * x + 3]);
    }
  }
}

// |byte read as a signed 8-bit number|.
inline unsigned magnitude(std::uint8_t value) noexcept { return value < 128 ? value : 256u - value; }

// Writes the filter byte and the row filtered with the cheapest of None, Sub
// and Up into `out` (length + 1 bytes). `previous` is the raw row above (zeros
// above the first).
void filter_row(const std::uint8_t* raw, const std::uint8_t* previous, std::size_t length, std::size_t bpp,
                std::uint8_t* out) {
  std::uint64_t none = 0;
  std::uint64_t sub = 0;
  std::uint64_t up = 0;
  for (std::size_t i = 0; i < length; ++i) {
    none += magnitude(raw[i]);
    up += magnitude(static_cast<std::uint8_t>(raw[i] - previous[i]));
  }
  // The first pixel has no left neighbour, so Sub leaves its bytes raw. For the one-byte pixels
  // 10, 12, 14 below a zero row, None and Up both sum to 36 and Sub to 10 + 2 + 2 = 14, so Sub is
  // chosen.
  for (std::size_t i = 0; i < std::min(bpp, length); ++i) sub += magnitude(raw[i]);
  for (std::size_t i = bpp; i < length; ++i) sub += magnitude(static_cast<std::uint8_t>(raw[i] - raw[i - bpp]));
  std::uint8_t* filtered = out + 1;
  if (none <= sub && none <= up) {
    out[0] = 0;
    std::memcpy(filtered, raw, length);
  } else if (sub <= up) {
    out[0] = 1;
    std::memcpy(filtered, raw, std::min(bpp, length));
    for (std::size_t i = bpp; i < length; ++i) filtered[i] = static_cast<std::uint8_t>(raw[i] - raw[i - bpp]);
  } else {
    out[0] = 2;
    for (std::size_t i = 0; i < length; ++i) filtered[i] = static_cast<std::uint8_t>(raw[i] - previous[i]);
  }
}

// Runs deflate over `size` bytes (or finishes the stream) and makes each
// non-empty piece of output an IDAT chunk.
void deflate_into_chunks(z_stream& stream, const std::uint8_t* data, std::size_t size, int flush,
                         std::vector<std::uint8_t>& piece, BoundedOutput& output) {
  // Without ZLIB_CONST `next_in` is a non-const pointer, but deflate only reads from it.
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  for (;;) {
    stream.next_out = piece.data();
    stream.avail_out = static_cast<uInt>(piece.size());
    const int status = deflate(&stream, flush);
    // Z_BUF_ERROR only means that no progress was possible, so it is not treated as a failure.
    if (status == Z_STREAM_ERROR) throw RuntimeError("PNG encoding failed: deflate error.");
    const std::size_t produced = piece.size() - stream.avail_out;
    if (produced > 0) output.chunk("IDAT", piece.data(), produced);
    if (flush == Z_FINISH) {
      if (status == Z_STREAM_END) return;
    } else if (stream.avail_in == 0 && stream.avail_out != 0) {
      return;
    }
  }
}

}  // namespace

BoundedPng bounded_png(const cv::Mat& pixels, std::uint64_t byte_limit) {
  const int depth = pixels.depth();
  const int channels = pixels.channels();
  // Arrays with more than two dimensions are refused because OpenCV gives them no usable `rows`
  // and `cols`.
  if ((depth != CV_8U && depth != CV_16U) || (channels != 1 && channels != 3 && channels != 4) || pixels.dims != 2) {
    throw ValueError("A PNG needs 8-bit or 16-bit samples in one, three or four channels.");
  }
  if (pixels.empty()) throw ValueError("Cannot encode an empty image");
  const std::size_t sample_bytes = depth == CV_16U ? 2 : 1;
  const std::size_t bpp = sample_bytes * static_cast<std::size_t>(channels);
  const std::size_t row_bytes = bpp * static_cast<std::size_t>(pixels.cols);

  z_stream stream{};
  if (deflateInit(&stream, DEFLATE_LEVEL) != Z_OK) throw RuntimeError("PNG encoding failed: out of memory.");
  // Declared only after deflateInit succeeded, so the zlib state is released on every way out,
  // exceptions included.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, deflateEnd);

  // Each row gains one filter byte: 100 by 50 pixels of 8-bit BGR make (300 + 1) * 50 = 15050
  // bytes.
  const std::uint64_t filtered_bytes = static_cast<std::uint64_t>(row_bytes + 1) * pixels.rows;
  // deflate's worst case, plus a chunk head and CRC for every piece.
  const std::uint64_t expected =
      filtered_bytes + filtered_bytes / 1000 + 1024 + 12 * (filtered_bytes / 1024 + 16) + PNG_SIGNATURE.size();
  BoundedOutput output(byte_limit, expected);
  output.add(PNG_SIGNATURE.data(), PNG_SIGNATURE.size());

  const auto width = static_cast<std::uint32_t>(pixels.cols);
  const auto height = static_cast<std::uint32_t>(pixels.rows);
  // Width, height, bit depth and colour type, then zeros for the compression method, the filter
  // method and no interlacing.
  const std::uint8_t header[13] = {static_cast<std::uint8_t>(width >> 24),
                                   static_cast<std::uint8_t>(width >> 16),
                                   static_cast<std::uint8_t>(width >> 8),
                                   static_cast<std::uint8_t>(width),
                                   static_cast<std::uint8_t>(height >> 24),
                                   static_cast<std::uint8_t>(height >> 16),
                                   static_cast<std::uint8_t>(height >> 8),
                                   static_cast<std::uint8_t>(height),
                                   static_cast<std::uint8_t>(sample_bytes * 8),
                                   static_cast<std::uint8_t>(channels == 1   ? 0
                                                             : channels == 3 ? 2
                                                                             : 6),
                                   0,
                                   0,
                                   0};
  output.chunk("IHDR", header, sizeof header);

  std::vector<std::uint8_t> previous(row_bytes, 0);
  std::vector<std::uint8_t> current(row_bytes);
  std::vector<std::uint8_t> filtered(row_bytes + 1);
  std::vector<std::uint8_t> piece(OUTPUT_PIECE_BYTES);
  for (int y = 0; y < pixels.rows; ++y) {
    png_row(pixels, y, current.data());
    filter_row(current.data(), previous.data(), row_bytes, bpp, filtered.data());
    deflate_into_chunks(stream, filtered.data(), filtered.size(), Z_NO_FLUSH, piece, output);
    // The next row is filtered against this row's raw samples, not its filtered ones. The older
    // buffer becomes `current` and is overwritten in full.
    std::swap(previous, current);
  }
  // Flushes what zlib still holds and ends the stream. This runs over the limit too, so the
  // reported length is exact.
  deflate_into_chunks(stream, nullptr, 0, Z_FINISH, piece, output);
  output.chunk("IEND", nullptr, 0);
  return output.finish();
}

}  // namespace tessary::image_io
