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
// What an encoder takes (`CodecImage`) and how it writes (`SaveOptions`) are
// declared in encoder_options.hpp, shared with the PNG encoder.
//
// Encoders write through a descriptor the caller owns (they never open paths),
// report library failures as RuntimeError with the library's message, write
// failures as the OSError kind of their errno, and keep no global state:
// library error handling is per call, so any thread may encode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "image_io/encoder_options.hpp"

namespace tessary::image_io {

// The encoders' names for the formats: "PNG", "JPEG", "WEBP" or "TIFF" for any
// spelling of png, jpg, jpeg, webp, tif or tiff; nothing for other names.
std::optional<std::string> codec_format_name(std::string_view format);

// Encodes `image` in `format` into the open descriptor `fd`, from its current
// position. ValueError for an unknown format, an image the format cannot hold
// (16-bit JPEG or WebP, WebP above 16383 pixels per side, JPEG above 65500)
// or an XMP packet too large for a JPEG segment.
void encode_image(const CodecImage& image, std::string_view format, const SaveOptions& options, int fd);

// The same encode into memory: the whole file as bytes.
std::string encode_image_bytes(const CodecImage& image, std::string_view format, const SaveOptions& options);

}  // namespace tessary::image_io
