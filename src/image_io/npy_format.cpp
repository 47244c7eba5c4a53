/*
 * Stores BGRA images as NPY arrays of shape (height, width, 4) with 8 or 16 bits per sample, and
 * reads them back. Writing emits a padded text header and then the samples in little-endian order.
 * Reading goes the other way: the prefix gives the header length, a small parser reads the
 * dictionary, and the reader's constructor checks type, order, shape and file size before pixels
 * are touched. After that, rows are read by position or the whole file is mapped, with reading as
 * the fallback where mapping does not fit.
 */
#include "image_io/npy_format.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"

namespace tessary::image_io {

namespace {

// The hex escape ends at N, which is no hex digit, so the magic is six bytes long. The version
// bytes therefore sit at 6 and 7 and the header length starts at 8.
constexpr std::string_view MAGIC = "\x93NUMPY";
constexpr std::size_t ARRAY_ALIGN = 64;

constexpr std::string_view NOT_NPY = "Not an NPY file";
constexpr std::string_view BAD_VERSION = "Unsupported NPY format version";
constexpr std::string_view BAD_HEADER = "NPY header is damaged";
constexpr std::string_view OBJECT_ARRAY = "Object arrays cannot be loaded";
constexpr std::string_view FORTRAN_ORDER = "NPY arrays in Fortran order are not supported";
constexpr std::string_view NOT_BGRA = "Images must be stored as BGRA arrays";
constexpr std::string_view BAD_SAMPLES = "Images must be uint8 or uint16";
constexpr std::string_view BAD_LENGTH = "NPY data length does not match its header";

// Being noreturn, it can end a function that must return a value, as in parse_bool and
// sample_type_of.
[[noreturn]] void damaged(std::string_view message) { throw ValueError(std::string(message)); }

// Assembles a little-endian number from its last byte down, whatever the host's order: 0x76 0x00
// gives 0 * 256 + 118 = 118. The count must be at most 4 to fit the result.
std::uint32_t read_le(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// A recursive-descent reader of the one Python literal NPY headers hold: a
// dictionary of text keys whose values are texts, True/False or tuples of
// non-negative integers. Anything else (expressions, escapes, nesting) is
// refused rather than interpreted.
class HeaderParser {
 public:
  explicit HeaderParser(std::string_view text) : text_(text) {}

  // Accepts the three keys in any order, each exactly once, and fills the header's descr,
  // fortran_order and shape; the version and data offset are left for parse_npy_header to set.
  NpyHeader parse() {
    NpyHeader header;
    bool seen_descr = false;
    bool seen_order = false;
    bool seen_shape = false;
    expect('{');
    skip_space();
    // Text that runs out cannot loop forever: at() is false past the end, and parse_string then
    // throws. A comma before the closing brace is accepted, since the loop test runs again after
    // it.
    while (!at('}')) {
      const std::string key = parse_string();
      skip_space();
      expect(':');
      skip_space();
      if (key == "descr" && !seen_descr) {
        header.descr = parse_string();
        seen_descr = true;
      } else if (key == "fortran_order" && !seen_order) {
        header.fortran_order = parse_bool();
        seen_order = true;
      } else if (key == "shape" && !seen_shape) {
        header.shape = parse_tuple();
        seen_shape = true;
      } else {
        damaged(BAD_HEADER);  // unknown or repeated key
      }
      skip_space();
      if (at(',')) {
        ++pos_;
        skip_space();
      } else if (!at('}')) {
        damaged(BAD_HEADER);
      }
    }
    ++pos_;
    skip_space();
    // Only blanks and line feeds may follow the brace, which is what the alignment padding
    // consists of.
    if (pos_ != text_.size() || !seen_descr || !seen_order || !seen_shape) damaged(BAD_HEADER);
    return header;
  }

 private:
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  void expect(char c) {
    if (!at(c)) damaged(BAD_HEADER);
    ++pos_;
  }
  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // The text ends at the next quote of the same kind. Refusing backslashes keeps that simple
  // search right, because an escaped quote would otherwise end the text too early.
  std::string parse_string() {
    if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) damaged(BAD_HEADER);
    const char quote = text_[pos_++];
    const std::size_t end = text_.find(quote, pos_);
    if (end == std::string_view::npos) damaged(BAD_HEADER);
    const std::string_view body = text_.substr(pos_, end - pos_);
    if (body.find('\\') != std::string_view::npos || body.find('\n') != std::string_view::npos) {
      damaged(BAD_HEADER);
    }
    pos_ = end + 1;
    return std::string(body);
  }

  bool parse_bool() {
    // No step moves pos_ past the end of the text, so substr cannot throw here; at the end it
    // yields an empty view and the call fails as damaged.
    if (text_.substr(pos_).starts_with("True")) {
      pos_ += 4;
      return true;
    }
    if (text_.substr(pos_).starts_with("False")) {
      pos_ += 5;
      return false;
    }
    damaged(BAD_HEADER);
  }

  std::vector<std::int64_t> parse_tuple() {
    expect('(');
    skip_space();
    std::vector<std::int64_t> items;
    bool trailing_comma = false;
    while (!at(')')) {
      // Tested before each number is read, so 32 dimensions pass and a 33rd is refused.
      if (items.size() >= 32) damaged(BAD_HEADER);  // NumPy's own dimension limit
      std::int64_t value = 0;
      const char* first = text_.data() + pos_;
      const char* last = text_.data() + text_.size();
      const auto [end, error] = std::from_chars(first, last, value);
      // from_chars skips no blanks and takes no plus sign, and it reports a number too large for
      // 64 bits as an error, so such dimensions are refused instead of wrapped.
      if (error != std::errc() || end == first || value < 0) damaged(BAD_HEADER);
      pos_ += static_cast<std::size_t>(end - first);
      items.push_back(value);
      skip_space();
      // Reset for each item, so that after the loop it tells whether the last item had a comma:
      // "(5,)" is kept as one dimension, while "()" gives an empty shape.
      trailing_comma = false;
      if (at(',')) {
        ++pos_;
        trailing_comma = true;
        skip_space();
      } else if (!at(')')) {
        damaged(BAD_HEADER);
      }
    }
    ++pos_;
    // "(5)" is a parenthesised number in Python, not a tuple.
    if (items.size() == 1 && !trailing_comma) damaged(BAD_HEADER);
    return items;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The preamble's fixed part: magic, version and header length. Returns the
// header length and sets the header's offset and version.
std::size_t parse_prefix(std::string_view bytes, NpyHeader& header, std::size_t& prefix_size) {
  // Eight bytes must be present before the version bytes are read below; the length field gets its
  // own size check once its width is known.
  if (bytes.size() < MAGIC.size() + 2 || !bytes.starts_with(MAGIC)) damaged(NOT_NPY);
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  header.major_version = raw[6];
  header.minor_version = raw[7];
  if (header.minor_version != 0 || header.major_version < 1 || header.major_version > 3) damaged(BAD_VERSION);
  // Version 1 stores the length in two bytes, versions 2 and 3 in four, so the prefix is 10 or 12
  // bytes long.
  const int length_bytes = header.major_version == 1 ? 2 : 4;
  prefix_size = MAGIC.size() + 2 + static_cast<std::size_t>(length_bytes);
  if (bytes.size() < prefix_size) damaged(NOT_NPY);
  const std::size_t header_length = read_le(raw + 8, length_bytes);
  // Bounds the length before the reader's constructor sizes a buffer by it.
  if (header_length > MAX_NPY_HEADER_BYTES) damaged(BAD_HEADER);
  return header_length;
}

// pread(2) until `size` bytes arrived or the file ended; returns the count.
std::size_t read_fully_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    // Requests are capped at 1 GiB each; the loop adds up the pieces, so larger reads still
    // complete.
    const std::size_t chunk = std::min<std::size_t>(size - done, std::size_t{1} << 30);
    const ssize_t got = ::pread(fd, out + done, chunk, static_cast<off_t>(offset + done));
    if (got < 0) {
      // A signal before any byte arrived is no failure, so the same position is tried again.
      // Reading by position leaves the descriptor's own file offset unchanged.
      if (errno == EINTR) continue;
      raise_os_error(errno, "read NPY file");
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Exchanges the two bytes of each sample in place: 0x1234 becomes 0x3412.
void swap_16bit(std::uint16_t* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = static_cast<std::uint16_t>((samples[i] >> 8) | (samples[i] << 8));
}

// The sample width a descriptor names, with whether its bytes are stored in
// the opposite order to the host's.
struct SampleType {
  int bit_depth = 8;
  bool swapped = false;
};

SampleType sample_type_of(const std::string& descr) {
  // Tested first so that object arrays such as "|O" get their own message instead of the general
  // one about sample types.
  if (descr.find('O') != std::string::npos) damaged(OBJECT_ARRAY);
  // A single byte has no byte order, so all four prefixes mean the same and no swap is needed.
  if (descr == "|u1" || descr == "<u1" || descr == ">u1" || descr == "=u1") return {8, false};
  constexpr bool little = std::endian::native == std::endian::little;
  if (descr == "<u2") return {16, !little};
  if (descr == ">u2") return {16, little};
  if (descr == "=u2") return {16, false};
  damaged(BAD_SAMPLES);
}

}  // namespace

// Builds a version 1.0 preamble. For height 100, width 200 and 8 bits the dictionary has 66
// characters, 67 with the line feed; the fixed part adds 10, making 77. 77 % 64 is 13, so 51
// blanks follow, the header length is 118 and the samples start at 128.
std::string npy_bgra_preamble(std::int64_t height, std::int64_t width, int bit_depth) {
  if (height < 0 || width < 0) throw ValueError("Images must be stored as BGRA arrays");
  if (bit_depth != 8 && bit_depth != 16) throw ValueError(std::string(BAD_SAMPLES));
  std::string dict = "{'descr': '";
  dict += bit_depth == 8 ? "|u1" : "<u2";
  dict += "', 'fortran_order': False, 'shape': (";
  dict += std::to_string(height);
  dict += ", ";
  dict += std::to_string(width);
  dict += ", 4), }";
  // The same padding NumPy writes: samples start at a multiple of 64, and the
  // header always ends in at least one blank and a line feed.
  const std::size_t fixed = MAGIC.size() + 2 + 2;
  const std::size_t unpadded = dict.size() + 1;
  // Lies between 1 and 64: when the sum is already a multiple of 64 a full 64 blanks are added,
  // never none.
  const std::size_t padding = ARRAY_ALIGN - ((fixed + unpadded) % ARRAY_ALIGN);
  const std::size_t header_length = unpadded + padding;

  std::string out;
  out.reserve(fixed + header_length);
  out += MAGIC;
  out += '\x01';
  out += '\x00';
  // Low byte first, so 118 is written as 0x76 0x00. Two bytes are enough, because even two
  // 19-digit sides leave the dictionary far below 65,536 characters.
  out += static_cast<char>(header_length & 0xff);
  out += static_cast<char>((header_length >> 8) & 0xff);
  out += dict;
  out.append(padding, ' ');
  out += '\n';
  return out;
}

void write_npy_bgra(int fd, const void* samples, std::int64_t height, std::int64_t width, int bit_depth) {
  // Going first, this also rejects negative sides and unknown depths before a byte is written or
  // the sample count is computed.
  core::write_all(fd, npy_bgra_preamble(height, width, bit_depth));
  const std::size_t sample_count = static_cast<std::size_t>(height) * static_cast<std::size_t>(width) * 4;
  // The preamble names 16-bit samples as "<u2" on each host, so a little-endian one can write its
  // memory as it is.
  if constexpr (std::endian::native == std::endian::little) {
    core::write_all(fd, samples, sample_count * (bit_depth == 16 ? 2 : 1));
  } else {
    if (bit_depth == 8) {
      core::write_all(fd, samples, sample_count);
      return;
    }
    // Big-endian hosts swap through a bounded buffer instead of a whole copy.
    const auto* source = static_cast<const std::uint16_t*>(samples);
    // Holds 2^19 samples, which is 1 MiB; the caller's samples stay unchanged because the swap
    // happens in this copy.
    std::vector<std::uint16_t> buffer(std::size_t{1} << 19);
    for (std::size_t done = 0; done < sample_count;) {
      const std::size_t count = std::min(buffer.size(), sample_count - done);
      std::memcpy(buffer.data(), source + done, count * 2);
      swap_16bit(buffer.data(), count);
      core::write_all(fd, buffer.data(), count * 2);
      done += count;
    }
  }
}

// Takes a view that may reach beyond the header; only the announced length is parsed. The parser
// returns a fresh header, so the version found in the prefix has to be copied over. The data
// offset is the sum of prefix and header, 10 + 118 = 128 for a typical small image.
NpyHeader parse_npy_header(std::string_view bytes) {
  NpyHeader header;
  std::size_t prefix_size = 0;
  const std::size_t header_length = parse_prefix(bytes, header, prefix_size);
  if (bytes.size() < prefix_size + header_length) damaged(BAD_HEADER);
  const std::string_view dict = bytes.substr(prefix_size, header_length);
  NpyHeader parsed = HeaderParser(dict).parse();
  parsed.major_version = header.major_version;
  parsed.minor_version = header.minor_version;
  parsed.data_offset = prefix_size + header_length;
  return parsed;
}

// Keeps the descriptor number for later reads, so the descriptor must stay open as long as rows
// are read or mapped through this object. A regular file is required because the size check relies
// on st_size.
NpyBgraReader::NpyBgraReader(int fd) : fd_(fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) raise_os_error(errno, "stat NPY file");
  if (!S_ISREG(info.st_mode)) damaged(NOT_NPY);
  const auto file_size = static_cast<std::uint64_t>(info.st_size);

  // The fixed prefix first, then exactly the header it announces.
  std::string preamble(12, '\0');
  // Twelve bytes cover the longer prefix. Shrinking to what arrived lets parse_prefix refuse a
  // shorter file by its size checks.
  preamble.resize(read_fully_at(fd, preamble.data(), preamble.size(), 0));
  NpyHeader header;
  std::size_t prefix_size = 0;
  const std::size_t header_length = parse_prefix(preamble, header, prefix_size);
  // Also keeps the subtraction in the final length check from wrapping below zero, since the data
  // offset equals this sum.
  if (prefix_size + header_length > file_size) damaged(BAD_HEADER);
  preamble.resize(prefix_size + header_length);
  if (read_fully_at(fd, preamble.data(), preamble.size(), 0) != preamble.size()) damaged(BAD_HEADER);
  header = parse_npy_header(preamble);

  const SampleType type = sample_type_of(header.descr);
  if (header.fortran_order) damaged(FORTRAN_ORDER);
  // The size test comes first, so the indexed entries exist. The limit on both sides makes the
  // casts to int below lossless.
  if (header.shape.size() != 3 || header.shape[2] != 4 || header.shape[0] > INT_MAX || header.shape[1] > INT_MAX) {
    damaged(NOT_BGRA);
  }
  height_ = static_cast<int>(header.shape[0]);
  width_ = static_cast<int>(header.shape[1]);
  bit_depth_ = type.bit_depth;
  swapped_ = type.swapped;
  data_offset_ = header.data_offset;
  // Both sides are below 2^31, so the product cannot overflow 64 bits.
  if (file_size - header.data_offset != static_cast<std::uint64_t>(height_) * row_bytes()) damaged(BAD_LENGTH);
}

// Four samples per pixel, so a width of 200 gives 800 bytes at 8 bits and 1600 at 16. Rows follow
// each other without gaps.
std::size_t NpyBgraReader::row_bytes() const noexcept {
  return static_cast<std::size_t>(width_) * 4 * (bit_depth_ == 16 ? 2 : 1);
}

// Fills count * row_bytes() bytes of the caller's buffer, in host byte order. It changes no state
// of the reader, so rows may be asked for in any order.
void NpyBgraReader::read_rows(int first, int count, std::uint8_t* into) const {
  // Subtracting first instead of adding count to it keeps the comparison within int.
  TESSARY_ASSERT(first >= 0 && count >= 0 && count <= height_ - first, "rows within the record");
  const std::size_t bytes = static_cast<std::size_t>(count) * row_bytes();
  // A file truncated after the size check ends the read early: never more
  // than the declared bytes are read, and a short read is an error.
  const std::uint64_t offset = data_offset_ + static_cast<std::uint64_t>(first) * row_bytes();
  if (read_fully_at(fd_, into, bytes, offset) != bytes) damaged(BAD_LENGTH);
  // Only 16-bit types set swapped_, so the byte count is even and half of it is the number of
  // samples.
  if (swapped_) swap_16bit(reinterpret_cast<std::uint16_t*>(into), bytes / 2);
}

PixelArray NpyBgraReader::read_all() const {
  PixelArray pixels(height_, width_, bit_depth_);
  read_rows(0, height_, pixels.data());
  return pixels;
}

PixelArray read_npy_bgra(int fd) { return NpyBgraReader(fd).read_all(); }

// Returns pixels backed by the file's pages where it can, and otherwise the copy that read_all
// makes.
PixelArray NpyBgraReader::map_all() const {
  const std::size_t bytes = row_bytes() * static_cast<std::size_t>(height_);
  // Swapping writes into the samples, which a read-only mapping forbids, and mmap refuses a length
  // of zero.
  if (swapped_ || bytes == 0) return read_all();
  // The constructor checked that the file held exactly the header and
  // `bytes`; a file cut short since is read, which reports it, rather than
  // mapped, where a page past its end would fault.
  const std::size_t length = static_cast<std::size_t>(data_offset_) + bytes;
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || static_cast<std::uint64_t>(info.st_size) < length) return read_all();
  // Maps from the start of the file because a mapping's offset must be a multiple of the page
  // size, which 128 is not; the pointer is moved to the samples afterwards.
  void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (mapped == MAP_FAILED) return read_all();
  // The deleter carries the full mapped length and the original address, as munmap needs both; the
  // samples pointer alone would not do.
  std::shared_ptr<void> owner(mapped, [length](void* address) { ::munmap(address, length); });
  auto* samples = static_cast<std::uint8_t*>(mapped) + data_offset_;
  return PixelArray(height_, width_, bit_depth_, samples, std::move(owner));
}

PixelArray map_npy_bgra(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The descriptor
  // is needed only until map_all returns, since a mapping stays valid after its descriptor is
  // closed.
  core::UniqueFd fd = core::open_file(path, O_RDONLY | O_NOFOLLOW);
  return NpyBgraReader(fd.get()).map_all();
}

PixelArray read_npy_bgra(const std::filesystem::path& path) {
  core::UniqueFd fd = core::open_file(path, O_RDONLY | O_NOFOLLOW);
  return read_npy_bgra(fd.get());
}

}  // namespace tessary::image_io
