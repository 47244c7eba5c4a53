// bounded_png.hpp — a PNG encoder for arrays too large to hand whole to an
// in-memory encoder, whose output is held only while it stays within a byte
// limit.
//
// The array is read a row at a time: each row is put in PNG sample order
// (R, G, B(, A), 16-bit samples big-endian), filtered with whichever of the
// filters None, Sub and Up gives the smallest sum of its bytes read as signed
// numbers (ties to the lower filter), and fed to one zlib stream at level 3.
// Every non-empty piece of compressed output becomes its own IDAT chunk. The
// encoder counts every byte of the file but keeps the bytes only while the
// running total is within the limit; past it, what was kept is released and
// only the count goes on. So memory never exceeds the limit plus a few row
// buffers, and a caller that compares candidates by size still learns how far
// over the limit this one is, but can never send it.
//
// Pure; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

namespace tessary::image_io {

// The encoder's result: the file when it fits, else only its length.
struct BoundedPng {
  // The whole PNG file, present only when `length` is within the limit.
  std::optional<std::string> bytes;
  // The number of bytes the file has (or would have had).
  std::uint64_t length = 0;
};

// `pixels` as PNG: 8- or 16-bit samples (CV_8U, CV_16U), one grey channel or
// three (BGR) or four (BGRA) channels, giving colour type 0, 2 or 6.
// ValueError for another sample type or channel count or an empty array.
BoundedPng bounded_png(const cv::Mat& pixels, std::uint64_t byte_limit);

}  // namespace tessary::image_io
