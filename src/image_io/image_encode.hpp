// image_encode.hpp — encoding pixels into PNG, JPEG, WebP and TIFF files with
// the metadata our exports need.
//
// Exports and previews need encoder features that OpenCV does not offer: ICC
// profiles in every format, an XMP packet in JPEG, WebP and TIFF, PNG text
// chunks at a chosen place, 4:4:4 JPEG and 16-bit PNG with metadata. This
// component drives libjpeg-turbo, libwebp (with its mux library) and libtiff
// directly, and writes PNG through png_encoder.hpp, which compresses large
// images on several threads.
//
// A `CodecImage` is what an encoder takes: 8- or 16-bit samples in RGB, RGBA
// or BGRA order, rows contiguous. It either views memory owned elsewhere (a
// `PixelArray`, which must then outlive it) or keeps its own samples alive
// through `owner`. BGRA input is reordered by the encoders row by row, so an
// export never copies the whole image for that.
//
// Encoders write through a descriptor the caller owns (they never open paths),
// report library failures as RuntimeError with the library's message, write
// failures as the OSError kind of their errno, and keep no global state:
// library error handling is per call, so any thread may encode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image_io/pixel_array.hpp"
#include "image_io/workflow_metadata.hpp"

namespace tessary::image_io {

enum class SampleOrder { rgb, rgba, bgra };

struct CodecImage {
  int width = 0;
  int height = 0;
  int bit_depth = 8;  // 8 or 16 (native byte order)
  SampleOrder order = SampleOrder::rgba;
  const std::uint8_t* data = nullptr;
  std::shared_ptr<const void> owner;  // keeps `data` alive when set

  int channels() const noexcept { return order == SampleOrder::rgb ? 3 : 4; }
  std::size_t row_bytes() const noexcept {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels()) * (bit_depth == 16 ? 2u : 1u);
  }
  const std::uint8_t* row(int y) const noexcept { return data + row_bytes() * static_cast<std::size_t>(y); }

  // A BGRA view of `pixels` without copying; `pixels` must outlive the view.
  static CodecImage view(const PixelArray& pixels);
  // An image that owns `samples` (moved in, not copied).
  static CodecImage owning(int width, int height, int bit_depth, SampleOrder order,
                           std::vector<std::uint8_t> samples);
};

// The encoders' names for the formats: "PNG", "JPEG", "WEBP" or "TIFF" for any
// spelling of png, jpg, jpeg, webp, tif or tiff; nothing for other names.
std::optional<std::string> codec_format_name(std::string_view format);

struct SaveOptions {
  // PNG: zlib level 0..9, -1 for zlib's default.
  int png_compression_level = -1;
  // JPEG: quality 1..100 and chroma subsampling (4:2:0 unless `jpeg_chroma_444`).
  int jpeg_quality = 75;
  bool jpeg_chroma_444 = false;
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
};

// Encodes `image` in `format` into the open descriptor `fd`, from its current
// position. ValueError for an unknown format, an image the format cannot hold
// (16-bit JPEG or WebP, WebP above 16383 pixels per side, JPEG above 65500)
// or an XMP packet too large for a JPEG segment.
void encode_image(const CodecImage& image, std::string_view format, const SaveOptions& options, int fd);

}  // namespace tessary::image_io
