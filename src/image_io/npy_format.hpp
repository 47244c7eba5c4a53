// npy_format.hpp — the NPY array file format, as the image store uses it.
//
// Stored pixel records are canonical BGRA arrays (pixel_array.hpp) in NumPy's
// published NPY format, so that any NumPy-based tool can open a record as it
// is: a magic string, a version, a little-endian header length, a Python
// literal dictionary naming the sample type ('descr'), the memory order
// ('fortran_order') and the shape, then the raw samples in C order. Files are
// written in version 1.0 with the header padded so that the samples start at a
// multiple of 64 bytes; unsigned 8-bit samples are "|u1", unsigned 16-bit ones
// "<u2" (little-endian whatever the host).
//
// Reading treats the file as untrusted: the version (1.0, 2.0 and 3.0), the
// header dictionary (exactly the three keys, nothing that is not a literal),
// the sample type (object arrays are refused, only unsigned 8-bit and 16-bit
// samples are accepted), the shape (height x width x 4) and the data length
// (exactly the bytes the shape needs, no more and no less) are checked before
// the sample buffer is allocated, and never more than the declared bytes are
// read, so a damaged or truncated file fails with a ValueError instead of an
// over-read or a huge allocation.
//
// Functions keep no state and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "image_io/pixel_array.hpp"

namespace tessary::image_io {

// Longest header dictionary accepted when reading (NumPy itself refuses longer
// ones unless told otherwise).
inline constexpr std::size_t MAX_NPY_HEADER_BYTES = 65536;

// What the preamble of an NPY file declares.
struct NpyHeader {
  int major_version = 1;
  int minor_version = 0;
  std::string descr;  // e.g. "|u1", "<u2"
  bool fortran_order = false;
  std::vector<std::int64_t> shape;
  std::size_t data_offset = 0;  // where the samples start
};

// The complete version 1.0 preamble (magic through padding) of a C-order BGRA
// array of the given size: "|u1" for 8-bit, "<u2" for 16-bit samples.
// ValueError for a negative size or another bit depth.
std::string npy_bgra_preamble(std::int64_t height, std::int64_t width, int bit_depth);

// Writes preamble and samples to an open descriptor. `samples` holds
// height * width * 4 samples of `bit_depth` bits in native byte order; on a
// little-endian host they are written straight from the caller's buffer.
void write_npy_bgra(int fd, const void* samples, std::int64_t height, std::int64_t width, int bit_depth);

// Parses the preamble at the start of `bytes`, which must contain all of it.
// ValueError when it is damaged or incomplete.
NpyHeader parse_npy_header(std::string_view bytes);

// Reads a canonical BGRA array from an open file (from offset 0, through
// positioned reads) or from a path (never following a final symbolic link).
// ValueError for anything but a C-order height x width x 4 array of unsigned
// 8-bit or 16-bit samples whose data length matches the file.
PixelArray read_npy_bgra(int fd);
PixelArray read_npy_bgra(const std::filesystem::path& path);

// The same read a band of rows at a time, for readers that take the rows in
// order and need not hold the whole array: the header is read and checked
// when the reader is made (the errors of read_npy_bgra), the samples when
// asked for. The descriptor stays the caller's and must outlive the reader.
class NpyBgraReader;

// The record at `path` (never following a final symbolic link) mapped into
// memory read-only rather than read: the array's samples are the file's
// pages, read as they are touched, and the mapping lives as long as the
// array; its samples are read-only (a write faults). A record stored in the other byte order is read and swapped
// instead. The errors of read_npy_bgra. Records are written once and only
// ever removed, never shortened, so a mapped record stays whole.
PixelArray map_npy_bgra(const std::filesystem::path& path);

class NpyBgraReader {
 public:
  explicit NpyBgraReader(int fd);

  int height() const noexcept { return height_; }
  int width() const noexcept { return width_; }
  int bit_depth() const noexcept { return bit_depth_; }
  std::size_t row_bytes() const noexcept;

  // Rows [first, first + count) into `into`, which holds count * row_bytes()
  // bytes, in native byte order. ValueError when the file ends early.
  void read_rows(int first, int count, std::uint8_t* into) const;
  // Every row, into a new array.
  PixelArray read_all() const;
  // Every row as map_npy_bgra gives them: the file's pages mapped read-only
  // (the mapping outlives the descriptor), else read as read_all does.
  PixelArray map_all() const;
  // Where the samples start in the file, and whether they are stored in the
  // other byte order than this machine's.
  std::uint64_t data_offset() const noexcept { return data_offset_; }
  bool swapped() const noexcept { return swapped_; }

 private:
  int fd_;
  int height_ = 0;
  int width_ = 0;
  int bit_depth_ = 8;
  bool swapped_ = false;
  std::uint64_t data_offset_ = 0;
};

}  // namespace tessary::image_io
