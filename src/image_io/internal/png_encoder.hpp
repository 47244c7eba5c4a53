// png_encoder.hpp — PNG files whose image data is compressed on several
// threads.
//
// A PNG export of a large picture spends nearly all its time in row filtering
// and deflate, which zlib and libpng do on one thread. This encoder splits the
// rows into bands, filters and deflates the bands on worker threads, and joins
// the pieces into the single zlib stream the format requires: each band is a
// raw deflate segment ending on a byte boundary (a sync flush), primed with
// the last 32 KiB of the band before it so that matches still reach across
// the seam, and the stream's Adler-32 is combined from the bands' sums. The
// result is an ordinary PNG, byte for byte independent of the thread count,
// compressed about as well as a single-threaded stream.
//
// Rows are filtered with the usual adaptive rule (for each row the filter with
// the smallest sum of absolute differences), as libpng does by default. The
// chunk layout is: signature, IHDR, iCCP (when a profile is given), the extra
// chunks meant to precede the image data, IDAT, the extra chunks meant to
// follow it, IEND.
//
// `options.check_cancelled`, when set, is asked before each band, on the
// worker threads too; what it raises stops the encode. Worker threads
// ("png-deflate") live only for one call and are joined before it returns,
// also when it fails. Any thread may call `write_png`.
#pragma once

#include "image_io/encoder_options.hpp"

namespace tessary::image_io {

// Writes `image` as PNG into the descriptor `fd`, using
// `options.png_compression_level`, `icc_profile` with `png_icc_profile_name`
// and the extra chunks of `options`. Write failures raise their OSError kind.
void write_png(const CodecImage& image, const SaveOptions& options, int fd);

}  // namespace tessary::image_io
