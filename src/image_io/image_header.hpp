// image_header.hpp — what an image file declares about itself, read without
// decoding a single pixel.
//
// Every decode starts here: the declared size is checked against the pixel
// limit before any decoder allocates (a small file may declare a huge image),
// animations and multi-page files are recognised, and the embedded ICC profile
// is taken from the container. The reader knows PNG (APNG frame counts), JPEG,
// GIF, WebP, TIFF (BigTIFF too), BMP, the PNM family (PBM/PGM/PPM, PAM, PFM),
// Radiance HDR, Sun raster, JPEG 2000, OpenEXR and HEIF/HEIC/AVIF; those are
// every format the decoders of this system read, so a file the reader does not
// recognise is never handed to a decoder.
//
// The reader keeps no state and may be called from any thread. HEIF support is
// initialised once per process on first use and stays loaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::image_io {

struct ImageHeader {
  // "PNG", "JPEG", "GIF", "WEBP", "TIFF", "BMP", "PPM", "PAM", "PFM", "HDR",
  // "SUN", "JPEG2000", "EXR", "HEIF" or "AVIF".
  std::string format;
  // The declared size: the canvas of an animation, the first page of a TIFF,
  // the primary image of a HEIF file (after its rotation and mirroring).
  std::int64_t width = 0;
  std::int64_t height = 0;
  // 16 when samples are integers of more than 8 bits or floating point, else 8.
  int bit_depth = 8;
  // The file declares an alpha band (palette transparency is not one).
  bool has_alpha = false;
  // More than one frame, page, top-level image or part.
  bool multiple_frames = false;
  // The embedded ICC profile, byte for byte.
  std::optional<std::string> icc_profile;
  // The colour mode by its common short name: "1" (bilevel), "L" (grey),
  // "LA", "I;16" (16-bit grey), "P" (palette), "RGB", "RGBA", "CMYK".
  std::string color_mode;
  // A palette or colour-key transparency entry (PNG tRNS, GIF transparent
  // index): such an image shows alpha once decoded although it declares no
  // alpha band.
  bool transparency_entry = false;
};

// Reads the header of an image file. Returns nothing when the file is in none
// of the formats above; raises RuntimeError when it is but its header is
// damaged or truncated, and the OSError kinds when the file cannot be read.
// (The decoders of this folder read it from a file they hold open:
// internal/image_header_reader.hpp.)
std::optional<ImageHeader> read_image_header(const std::filesystem::path& path);

// The same for a file's bytes already in memory.
std::optional<ImageHeader> read_image_header_from_bytes(std::string_view bytes);

}  // namespace tessary::image_io
