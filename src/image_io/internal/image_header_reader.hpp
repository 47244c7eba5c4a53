// image_header_reader.hpp — the header reader over a file the caller already
// holds open, for the decoders of this folder, which read the header and the
// pixels from one descriptor so that the file cannot change between the two.
#pragma once

#include <optional>

#include "image_io/image_header.hpp"

namespace tessary::image_io {

class ImageFile;

// read_image_header of an open file, with the same results and errors.
std::optional<ImageHeader> read_image_header(const ImageFile& file);

}  // namespace tessary::image_io
