/*
 * Re-encodes a font's first face as WOFF 1.0 and reports a face's names and ascent. The font bytes
 * become tag-sorted tables whose checksums, together with that of the sfnt directory a decoder
 * will rebuild, give the head table's adjustment; only then are the tables compressed and the
 * output put together. The order matters, because the adjustment covers the decoded font and must
 * be in the head copy before that copy is packed. The file variant reads the whole file into
 * memory, passes it to the same encoder and turns a refusal into an empty result. The functions
 * here keep no state between calls.
 */
#include "creative/font_faces.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "core/error.hpp"
#include "core/outside_file.hpp"
#include "creative/font_catalog.hpp"
#include "creative/internal/text_engine.hpp"
#include "creative/text_layout.hpp"

namespace tessary::creative {
namespace {

constexpr std::string_view DAMAGED = "Font file is damaged";
constexpr std::uint32_t WOFF_SIGNATURE = 0x774F4646;  // "wOFF"
constexpr std::uint32_t HEAD_TAG = 0x68656164;        // "head"
constexpr std::size_t WOFF_HEADER_BYTES = 44;
constexpr std::size_t WOFF_ENTRY_BYTES = 20;
using internal::SFNT_ENTRY_BYTES;
using internal::SFNT_HEADER_BYTES;
// Where the whole-font checksum adjustment sits inside the head table.
constexpr std::size_t ADJUSTMENT_OFFSET = 8;

using internal::be16;
using internal::be32;

// Shifts out the most significant byte first, so the result is big-endian on any host: 0x774F4646
// is appended as 77 4F 46 46.
void put32(std::string& out, std::uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                         static_cast<char>(value)};
  out.append(bytes, 4);
}
void put16(std::string& out, std::uint16_t value) {
  const char bytes[2] = {static_cast<char>(value >> 8), static_cast<char>(value)};
  out.append(bytes, 2);
}
// The outer remainder turns a padding of 4 into 0: size 5 gains three zero bytes, size 8 gains
// none.
void pad4(std::string& out) { out.append((4 - out.size() % 4) % 4, '\0'); }
std::uint64_t padded(std::uint64_t size) { return (size + 3) & ~std::uint64_t{3}; }

// The sum of the big-endian words of `bytes`, the last one zero-padded.
std::uint32_t checksum(std::string_view bytes) {
  // Unsigned addition wraps modulo 2^32, as sfnt checksums require. The five bytes 00 00 00 01 80
  // give 1 + 0x80000000 = 0x80000001.
  std::uint32_t sum = 0;
  const std::size_t whole = bytes.size() / 4 * 4;
  for (std::size_t at = 0; at < whole; at += 4) sum += be32(bytes, at);
  if (whole < bytes.size()) {
    char last[4] = {0, 0, 0, 0};
    std::memcpy(last, bytes.data() + whole, bytes.size() - whole);
    sum += be32(std::string_view(last, 4), 0);
  }
  return sum;
}

using Table = internal::FontTable;

[[noreturn]] void damaged() { throw ValueError(std::string(DAMAGED)); }

// The first face's version and tables, every range checked against the file.
std::vector<Table> first_face_tables(std::string_view font, std::uint32_t& flavor) {
  auto tables = internal::first_face_tables(font, flavor);
  if (!tables) damaged();
  return std::move(*tables);
}

// The checksum of the sfnt header and directory a WOFF decoder rebuilds:
// tables in tag order, laid out one after the other from the directory's end.
std::uint32_t rebuilt_directory_checksum(std::uint32_t flavor, const std::vector<Table>& tables,
                                         const std::vector<std::uint32_t>& sums) {
  const auto count = static_cast<std::uint16_t>(tables.size());
  std::uint16_t power = 1;
  std::uint16_t selector = 0;
  // Finds the largest power of two not above the table count, and its exponent. For 12 tables that
  // is 8 and 3, so the search fields below become 128, 3 and 64. The limit of 1024 tables keeps
  // these products within 16 bits.
  while (power * 2 <= count) {
    power = static_cast<std::uint16_t>(power * 2);
    ++selector;
  }
  std::string directory;
  put32(directory, flavor);
  put16(directory, count);
  put16(directory, static_cast<std::uint16_t>(power * 16));
  put16(directory, selector);
  put16(directory, static_cast<std::uint16_t>(count * 16 - power * 16));
  std::uint64_t offset = SFNT_HEADER_BYTES + SFNT_ENTRY_BYTES * tables.size();
  for (std::size_t i = 0; i < tables.size(); ++i) {
    put32(directory, tables[i].tag);
    put32(directory, sums[i]);
    put32(directory, static_cast<std::uint32_t>(offset));
    put32(directory, static_cast<std::uint32_t>(tables[i].data.size()));
    // Each table starts on a four-byte boundary, but the length written above is the unpadded one.
    offset += padded(tables[i].data.size());
  }
  return checksum(directory);
}

}  // namespace

FaceDetails face_details(const TextFont& font) {
  FaceDetails details;
  if (auto names = internal::read_face_names(font.path())) {
    details.family = std::move(names->family);
    details.style = std::move(names->style);
  }
  details.ascent = font.ascender();
  return details;
}

std::string woff_font(std::string_view font) {
  std::uint32_t flavor = 0;
  const std::vector<Table> tables = first_face_tables(font, flavor);

  // The head table as the rebuilt font holds it: its adjustment zeroed for
  // the sums, then set so the whole font sums to the magic number.
  std::string head;
  std::vector<std::uint32_t> sums(tables.size());
  // The table count serves as "no head table": the adjustment step is then skipped, the revision
  // stays 0.0, and no index matches when the tables are written.
  std::size_t head_index = tables.size();
  std::uint32_t total = 0;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (tables[i].tag == HEAD_TAG) {
      // The four adjustment bytes at offset 8 are overwritten below, so a head table under 12
      // bytes is refused first.
      if (tables[i].data.size() < ADJUSTMENT_OFFSET + 4) damaged();
      head.assign(tables[i].data);
      std::memset(head.data() + ADJUSTMENT_OFFSET, 0, 4);
      sums[i] = checksum(head);
      head_index = i;
    } else {
      sums[i] = checksum(tables[i].data);
    }
    total += sums[i];
  }
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  if (head_index < tables.size()) {
    // The subtraction may wrap, which is intended: a sum of 0xB1B0AFBB gives 0xFFFFFFFF, and
    // adding the two returns the magic number modulo 2^32. The head entry in the sums stays the
    // one taken with a zeroed adjustment, which is also what the WOFF directory records.
    const std::uint32_t adjustment = 0xB1B0AFBAu - (total + rebuilt_directory_checksum(flavor, tables, sums));
    head[ADJUSTMENT_OFFSET] = static_cast<char>(adjustment >> 24);
    head[ADJUSTMENT_OFFSET + 1] = static_cast<char>(adjustment >> 16);
    head[ADJUSTMENT_OFFSET + 2] = static_cast<char>(adjustment >> 8);
    head[ADJUSTMENT_OFFSET + 3] = static_cast<char>(adjustment);
    if (head.size() >= 8) {
      major = be16(head, 4);  // the font revision, a 16.16 number
      minor = be16(head, 6);
    }
  }

  std::uint64_t sfnt_size = SFNT_HEADER_BYTES + SFNT_ENTRY_BYTES * tables.size();
  std::string data;
  std::string directory;
  std::vector<Bytef> packed;
  const std::uint64_t data_start = WOFF_HEADER_BYTES + WOFF_ENTRY_BYTES * tables.size();
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const std::string_view original = i == head_index ? std::string_view(head) : tables[i].data;
    sfnt_size += padded(original.size());
    // The header and entry sizes are multiples of four and the data is padded after each table, so
    // every offset is aligned.
    const std::uint64_t offset = data_start + data.size();
    // Holds the buffer's capacity going into compress2 and the number of bytes used coming out.
    uLongf packed_size = compressBound(static_cast<uLong>(original.size()));
    packed.resize(packed_size);
    std::string_view stored = original;
    // An empty table, a failed compression or a result that is not smaller leaves the original
    // bytes in place. Equal stored and original lengths tell the decoder that a table is not
    // compressed, so 100 bytes packing to 100 must be stored raw.
    if (!original.empty() &&
        compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(original.data()),
                  static_cast<uLong>(original.size()), Z_DEFAULT_COMPRESSION) == Z_OK &&
        packed_size < original.size()) {
      stored = std::string_view(reinterpret_cast<const char*>(packed.data()), packed_size);
    }
    // Copied out now because the packing buffer is reused for the next table.
    data.append(stored);
    pad4(data);
    // Checked before the offset and lengths are narrowed to 32 bits, for both the WOFF file and
    // the larger font it decodes to.
    if (data_start + data.size() > UINT32_MAX || sfnt_size > UINT32_MAX) {
      throw ValueError("Font file is too large");
    }
    put32(directory, tables[i].tag);
    put32(directory, static_cast<std::uint32_t>(offset));
    put32(directory, static_cast<std::uint32_t>(stored.size()));
    put32(directory, static_cast<std::uint32_t>(original.size()));
    put32(directory, sums[i]);
  }

  std::string out;
  out.reserve(data_start + data.size());
  put32(out, WOFF_SIGNATURE);
  put32(out, flavor);
  put32(out, static_cast<std::uint32_t>(data_start + data.size()));
  put16(out, static_cast<std::uint16_t>(tables.size()));
  put16(out, 0);
  put32(out, static_cast<std::uint32_t>(sfnt_size));
  put16(out, major);
  put16(out, minor);
  for (int field = 0; field < 5; ++field) put32(out, 0);  // no metadata, no private data
  out += directory;
  out += data;
  return out;
}

std::optional<std::string> woff_font_file(const std::string& path) {
  // Installed fonts are often links into a package's own folder.
  core::OutsideFile font =
      core::open_outside_file(path, {.max_bytes = MAX_FONT_FILE_BYTES, .links = core::Links::follow});
  if (!font) return std::nullopt;
  const int fd = font.fd.release();
  std::string bytes;
  bool whole = false;
  if (font.version.size > 0) {
    bytes.resize(static_cast<std::size_t>(font.version.size));
    std::size_t done = 0;
    // One read may return less than asked, so reading goes on from the bytes already held and is
    // retried after a signal. An error, or an end reached early because the file shrank, leaves
    // the count short and the file is refused below.
    while (done < bytes.size()) {
      const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    whole = done == bytes.size();
  }
  ::close(fd);
  if (!whole) return std::nullopt;
  try {
    return woff_font(bytes);
  } catch (const ValueError&) {
    // Damaged and too large fonts both end here, so the caller can't tell them from an unreadable
    // file.
    return std::nullopt;
  }
}

}  // namespace tessary::creative
