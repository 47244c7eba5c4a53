// image_limits.hpp — the sizes every image reader and writer of this folder
// checks: the largest image any of them accepts and the largest workflow text
// embedded or read back. The public headers that callers use (image_decode,
// workflow_metadata) include this one, so the codec glue can use the limits
// without depending on the decoders and the metadata code built on it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessary::image_io {

// The largest width x height that any decode, reference, metadata read or
// export accepts.
inline constexpr std::int64_t MAX_SUPPORTED_IMAGE_PIXELS = 500'000'000;

// The decompression-bomb threshold of the codec layer: half the limit. Parts
// of the system that screen downloaded images treat reaching it as a failure.
inline constexpr std::int64_t IMAGE_DECOMPRESSION_GUARD_PIXELS = MAX_SUPPORTED_IMAGE_PIXELS / 2;

// ValueError "The image is {width}x{height} pixels ({megapixels} megapixels),
// above Kiv's 500-megapixel safety limit. Lower the output scale and try
// again." when width x height exceeds MAX_SUPPORTED_IMAGE_PIXELS.
void validate_supported_image_size(std::int64_t width, std::int64_t height);

// The largest workflow text embedded or read back (50 MiB).
inline constexpr std::size_t MAX_EMBEDDED_WORKFLOW_BYTES = 52'428'800;

}  // namespace tessary::image_io
