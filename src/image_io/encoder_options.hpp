// encoder_options.hpp — what the image encoders take and how they write.
//
// A `CodecImage` is what an encoder takes: 8- or 16-bit samples in RGB, RGBA
// or BGRA order, rows contiguous. It either views memory owned elsewhere (a
// `PixelArray`, which must then outlive it) or keeps its own samples alive
// through `owner`. BGRA input is reordered by the encoders row by row, so an
// export never copies the whole image for that.
//
// An image read from a file need not be in memory at all: the JPEG encoder
// also takes its rows from a reader, a band at a time. An image still being
// decoded may reach the PNG encoder as its rows arrive.
//
// `SaveOptions` holds every encoder's settings, and the cancellation check a
// long encode asks between parts of its work. Both the format dispatcher
// (image_encode.hpp) and the multi-threaded PNG encoder include this header,
// so neither needs the other's. Plain values; any thread may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image_io/pixel_array.hpp"
#include "image_io/workflow_metadata.hpp"

namespace tessary::image_io {

// The order of the samples of one pixel.
enum class SampleOrder {
  rgb,   // three samples, red first
  rgba,  // four samples, red first, alpha last
  bgra,  // four samples, blue first, alpha last (the pixel array's order)
  bgr,   // three samples, blue first (OpenCV's colour order)
};

struct CodecImage {
  int width = 0;
  int height = 0;
  int bit_depth = 8;  // 8 or 16 (native byte order)
  SampleOrder order = SampleOrder::rgba;
  const std::uint8_t* data = nullptr;
  std::shared_ptr<const void> owner;  // keeps `data` alive when set
  // When set (and `data` null), the rows are read on demand instead, in
  // order, a band at a time: rows [first, first + count) into `into`, rows
  // contiguous. What it raises stops the encode and passes to the caller.
  // Only the JPEG encoder reads rows this way.
  std::function<void(int first, int count, std::uint8_t* into)> read_rows;
  // When set (with `data`), rows still arriving in `data` top row first: an
  // encoder waits with `wait_rows(end)` before it reads rows below `end`.
  // What it raises stops the encode and passes to the caller. Only the PNG
  // encoder reads rows this way.
  std::function<void(int end)> wait_rows;

  int channels() const noexcept { return order == SampleOrder::rgb || order == SampleOrder::bgr ? 3 : 4; }
  std::size_t row_bytes() const noexcept {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels()) * (bit_depth == 16 ? 2u : 1u);
  }
  const std::uint8_t* row(int y) const noexcept { return data + row_bytes() * static_cast<std::size_t>(y); }

  // A BGRA view of `pixels` without copying; `pixels` must outlive the view.
  static CodecImage view(const PixelArray& pixels);
  // An image that owns `samples` (moved in, not copied).
  static CodecImage owning(int width, int height, int bit_depth, SampleOrder order, std::vector<std::uint8_t> samples);
};

struct SaveOptions {
  // PNG: zlib level 0..9, -1 for zlib's default.
  int png_compression_level = -1;
  // JPEG: quality 1..100 and chroma subsampling (4:2:0 unless `jpeg_chroma_444`).
  int jpeg_quality = 75;
  bool jpeg_chroma_444 = false;
  // Huffman tables fitted to the image (a second pass over the coefficients:
  // smaller files, slower encodes).
  bool jpeg_optimize_coding = false;
  // WebP: lossy quality 0..100 and effort 0 (fastest) .. 6. Lossless
  // encodes every sample exactly (the quality then trades effort for size);
  // `webp_exact` also keeps the colour of fully transparent pixels, which the
  // encoder would otherwise be free to change.
  float webp_quality = 75.0f;
  int webp_method = 4;
  bool webp_lossless = false;
  bool webp_exact = false;
  // The ICC profile, embedded the standard way of each format; in PNG under
  // `png_icc_profile_name`, right after the header chunk.
  std::optional<std::string> icc_profile;
  std::string png_icc_profile_name = "ICC Profile";
  // The XMP packet of JPEG (APP1), WebP ("XMP " chunk) and TIFF (tag 700).
  std::optional<std::string> xmp;
  // Extra PNG chunks, written before the first or after the last image data
  // chunk.
  std::vector<PngChunk> png_chunks_before_data;
  std::vector<PngChunk> png_chunks_after_data;
  // Asked between parts of the work (PNG bands, JPEG rows, TIFF strips, WebP
  // progress steps), possibly on the encoder's worker threads; what it raises
  // stops the encode and passes to the caller, who discards what was written.
  // Empty: the encode always runs to its end.
  std::function<void()> check_cancelled;
  // Sees every byte the encoder puts into the file, once each and in file
  // order, as the bytes are written, so that a caller can digest the file
  // without reading it back. TIFF, which libtiff writes with seeks, is handed
  // to it from the descriptor once complete. What it raises fails the encode.
  // Empty: nothing sees the bytes.
  std::function<void(const std::uint8_t* data, std::size_t size)> written;
};

}  // namespace tessary::image_io
