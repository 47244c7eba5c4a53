/*
 * Walks the chunk or segment structure of PNG, JPEG and WebP bytes to report what they hold
 * besides image data, and can rebuild the file without the extras. The signature picks a walker
 * for the format, and each walker gives nothing as soon as a length runs past the end or the
 * structure breaks off. Stripping screens first, copies the accepted pieces with a second walker,
 * and then screens its own result before returning it. The accepted kinds are therefore spelled
 * out twice for each format, in the screen and in the strip function, and the two must be changed
 * together.
 */
#include "image_io/container_metadata.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace tessary::image_io {

namespace {

// The readers below do no bounds check, so callers make sure the bytes exist. The cast to unsigned
// char keeps bytes from 0x80 up from being sign-extended; 0x01, 0x2C reads as 300.
std::uint32_t be16(std::string_view bytes, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(bytes[at])) << 8) | static_cast<unsigned char>(bytes[at + 1]);
}
std::uint32_t be32(std::string_view bytes, std::size_t at) { return (be16(bytes, at) << 16) | be16(bytes, at + 2); }
std::uint32_t le32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Starts at the last byte, the most significant in RIFF's little-endian order.
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}
unsigned byte_at(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }

std::optional<ContainerMetadata> screen_png(std::string_view bytes) {
  ContainerMetadata screen{.format = "PNG"};
  // The walk starts behind the 8-byte signature, which the caller has matched.
  std::size_t at = 8;
  bool first = true;
  // 12 bytes are the smallest chunk: length, type and CRC around no data. An IHDR with 13 data
  // bytes takes 25, so the next chunk starts at 33.
  while (at + 12 <= bytes.size()) {
    // Held in 64 bits so that adding a length near 4 GiB to the position cannot wrap on a 32-bit
    // `size_t`.
    const std::uint64_t length = be32(bytes, at);
    if (at + 12 + length > bytes.size()) return std::nullopt;
    const std::string_view type = bytes.substr(at + 4, 4);
    // Only the first chunk's type is tied to a position; the later ones are judged by type alone.
    if (first && type != "IHDR") return std::nullopt;
    first = false;
    at += 12 + length;
    if (type == "IEND") {
      if (at != bytes.size()) screen.other_metadata = true;  // bytes after the image
      return screen;
    }
    if (type == "iCCP") {
      screen.icc_profile = true;
    } else if (type == "acTL" || type == "fcTL" || type == "fdAT") {
      screen.single_frame = false;
    } else if (type != "IHDR" && type != "PLTE" && type != "tRNS" && type != "IDAT") {
      screen.other_metadata = true;
    }
  }
  return std::nullopt;  // no IEND
}

// `substr` shortens the prefix to what is there, so data shorter than `prefix` compares unequal.
bool starts_with(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

// The position of the marker that ends the entropy-coded data from `at`, or
// the end of the bytes.
std::size_t end_of_scan(std::string_view bytes, std::size_t at) {
  while (at + 1 < bytes.size()) {
    if (byte_at(bytes, at) != 0xFF) {
      ++at;
      continue;
    }
    const unsigned next = byte_at(bytes, at + 1);
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
      at += 2;  // a stuffed byte or a restart marker: still data
    } else if (next == 0xFF) {
      // Moves one byte only, because the second 0xFF may itself begin the marker: for FF FF D9 the
      // result is the position of the second FF.
      ++at;  // fill
    } else {
      return at;
    }
  }
  // With no marker left, the caller's `next_marker` finds nothing at this position and the file is
  // refused as cut short.
  return bytes.size();
}

// The next marker from `at` (its fill bytes skipped), `at` moved past it;
// nothing when no marker starts there.
std::optional<unsigned> next_marker(std::string_view bytes, std::size_t& at) {
  if (at >= bytes.size() || byte_at(bytes, at) != 0xFF) return std::nullopt;
  while (at < bytes.size() && byte_at(bytes, at) == 0xFF) ++at;
  if (at >= bytes.size()) return std::nullopt;
  return byte_at(bytes, at++);
}

std::optional<ContainerMetadata> screen_jpeg(std::string_view bytes) {
  ContainerMetadata screen{.format = "JPEG"};
  int frames = 0;
  // Skips SOI, so the walk starts on the first marker after it.
  std::size_t at = 2;
  for (;;) {
    const auto next = next_marker(bytes, at);
    if (!next) return std::nullopt;
    const unsigned marker = *next;
    if (marker == 0xD9) {                                    // EOI
      if (at != bytes.size()) screen.other_metadata = true;  // a second image or anything else appended
      return screen;
    }
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // standalone markers
    if (marker == 0xD8 || at + 2 > bytes.size()) return std::nullopt;
    // The length field counts its own two bytes, so 2 means an empty segment and 16 means 14 bytes
    // of data.
    const std::size_t length = be16(bytes, at);
    if (length < 2 || at + length > bytes.size()) return std::nullopt;
    const std::string_view data = bytes.substr(at + 2, length - 2);
    at += length;
    // 0xC4, 0xC8 and 0xCC lie within the SOF range but do not start a frame. 0xC4 and 0xCC are
    // accepted further down as tables, while 0xC8 ends up as other metadata.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Counts frame headers, not scans, so a progressive JPEG with many scans is still one frame.
      if (++frames > 1) screen.single_frame = false;
    } else if (marker == 0xDA) {  // SOS: its entropy-coded data follows
      // Leaves `at` on the marker that ended the scan, so tables and further scans between the
      // data are walked as usual.
      at = end_of_scan(bytes, at);
    } else if (marker == 0xE0) {
      // JFIF without a thumbnail: identifier, version, units, densities and
      // a zero thumbnail size.
      const bool plain_jfif = data.size() == 14 && starts_with(data, std::string_view("JFIF\0", 5)) &&
                              byte_at(data, 12) == 0 && byte_at(data, 13) == 0;
      if (!plain_jfif) screen.other_metadata = true;
    } else if (marker == 0xE2 && starts_with(data, std::string_view("ICC_PROFILE\0", 12))) {
      screen.icc_profile = true;
    } else if (marker == 0xEE && data.size() == 12 && starts_with(data, "Adobe")) {
      // The colour transform flag the decoder needs.
    } else if (marker != 0xC4 && marker != 0xCC && marker != 0xDB && marker != 0xDD && marker != 0xDC) {
      screen.other_metadata = true;
    }
  }
}

std::optional<ContainerMetadata> screen_webp(std::string_view bytes) {
  ContainerMetadata screen{.format = "WEBP"};
  // The RIFF size leaves out the first 8 bytes, the tag and the size itself.
  const std::uint64_t end = 8 + std::uint64_t{le32(bytes, 4)};
  if (end > bytes.size()) return std::nullopt;
  if (end < bytes.size()) screen.other_metadata = true;  // bytes after the container
  bool image = false;
  std::size_t at = 12;
  while (at < end) {
    if (at + 8 > end) return std::nullopt;
    const std::string_view fourcc = bytes.substr(at, 4);
    const std::uint64_t length = le32(bytes, at + 4);
    // Chunks are padded to an even length: 5 data bytes put the next chunk at `at + 14`.
    const std::uint64_t next = at + 8 + length + (length & 1);
    // The pad byte is not demanded here, so a last chunk may lack it; the `min` below then keeps
    // `at` from passing `end`.
    if (at + 8 + length > end) return std::nullopt;
    if (fourcc == "VP8 " || fourcc == "VP8L") {
      image = true;
    } else if (fourcc == "ICCP") {
      screen.icc_profile = true;
    } else if (fourcc == "ANIM" || fourcc == "ANMF") {
      screen.single_frame = false;
    } else if (fourcc != "VP8X" && fourcc != "ALPH") {
      screen.other_metadata = true;
    }
    at = static_cast<std::size_t>(std::min<std::uint64_t>(next, end));
  }
  // Animated files keep their image data inside ANMF chunks, so a missing top-level image chunk is
  // an error only for a still one.
  if (!image && screen.single_frame) return std::nullopt;
  return screen;
}

std::optional<std::string> strip_png(std::string_view bytes) {
  std::string out(bytes.substr(0, 8));
  std::size_t at = 8;
  while (at + 12 <= bytes.size()) {
    const std::uint64_t length = be32(bytes, at);
    if (at + 12 + length > bytes.size()) return std::nullopt;
    const std::string_view type = bytes.substr(at + 4, 4);
    // The chunk is copied together with its length and CRC, so nothing has to be recomputed.
    const std::string_view chunk = bytes.substr(at, 12 + length);
    at += 12 + length;
    if (type == "IHDR" || type == "PLTE" || type == "tRNS" || type == "IDAT" || type == "iCCP" || type == "IEND") {
      out.append(chunk);
    }
    if (type == "IEND") return out;
  }
  return std::nullopt;
}

std::optional<std::string> strip_jpeg(std::string_view bytes) {
  std::string out("\xff\xd8");
  std::size_t at = 2;
  for (;;) {
    const auto next = next_marker(bytes, at);
    if (!next) return std::nullopt;
    const unsigned marker = *next;
    // Stops at EOI, which also leaves out whatever was appended to the image.
    if (marker == 0xD9) return out + "\xff\xd9";
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      out.append(bytes.substr(at - 2, 2));
      continue;
    }
    if (marker == 0xD8 || at + 2 > bytes.size()) return std::nullopt;
    const std::size_t length = be16(bytes, at);
    if (length < 2 || at + length > bytes.size()) return std::nullopt;
    const std::string_view data = bytes.substr(at + 2, length - 2);
    // `at` stands just behind the marker code, so `at - 2` is the 0xFF directly before it; earlier
    // fill bytes are dropped.
    const std::string_view segment = bytes.substr(at - 2, length + 2);
    at += length;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    const bool tables = marker == 0xC4 || marker == 0xCC || marker == 0xDB || marker == 0xDD || marker == 0xDC;
    const bool plain_jfif = marker == 0xE0 && data.size() == 14 && starts_with(data, std::string_view("JFIF\0", 5)) &&
                            byte_at(data, 12) == 0 && byte_at(data, 13) == 0;
    const bool profile = marker == 0xE2 && starts_with(data, std::string_view("ICC_PROFILE\0", 12));
    const bool adobe = marker == 0xEE && data.size() == 12 && starts_with(data, "Adobe");
    if (marker == 0xDA) {
      const std::size_t end = end_of_scan(bytes, at);
      out.append(segment);
      // Stuffed bytes and restart markers are part of this range and are copied unchanged.
      out.append(bytes.substr(at, end - at));
      at = end;
    } else if (frame || tables || plain_jfif || profile || adobe) {
      out.append(segment);
    }
  }
}

std::optional<std::string> strip_webp(std::string_view bytes) {
  const std::uint64_t end = 8 + std::uint64_t{le32(bytes, 4)};
  if (end > bytes.size()) return std::nullopt;
  std::string out(bytes.substr(0, 12));
  std::size_t at = 12;
  while (at < end) {
    if (at + 8 > end) return std::nullopt;
    const std::string_view fourcc = bytes.substr(at, 4);
    const std::uint64_t length = le32(bytes, at + 4);
    const std::uint64_t next = std::min<std::uint64_t>(at + 8 + length + (length & 1), end);
    if (at + 8 + length > end) return std::nullopt;
    // A length of at least 1 guarantees that the flags byte at offset 8 of the chunk exists.
    if (fourcc == "VP8X" && length >= 1) {
      std::string chunk(bytes.substr(at, static_cast<std::size_t>(next - at)));
      // Clears bits 2 and 3 and leaves the rest: flags 0x2C become 0x20, which still announces the
      // ICC profile.
      chunk[8] = static_cast<char>(static_cast<unsigned char>(chunk[8]) & ~0x0Cu);  // no EXIF, no XMP
      out.append(chunk);
    } else if (fourcc == "VP8 " || fourcc == "VP8L" || fourcc == "ALPH" || fourcc == "ICCP") {
      out.append(bytes.substr(at, static_cast<std::size_t>(next - at)));
    }
    at = static_cast<std::size_t>(next);
  }
  // Supplies the pad byte when the last copied chunk came without one, so that the RIFF size is
  // even.
  if ((out.size() & 1) != 0) out.push_back('\0');
  // Chunks may have been dropped, so the size is computed afresh and stored low byte first: 300
  // bytes in all give 292, stored as 24 01 00 00.
  const auto riff = static_cast<std::uint32_t>(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + static_cast<std::size_t>(i)] = static_cast<char>((riff >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

std::optional<std::string> strip_container_metadata(std::string_view bytes) {
  const auto screen = screen_container_metadata(bytes);
  if (!screen || !screen->single_frame) return std::nullopt;
  // Nothing to remove, so the bytes are returned as an exact copy.
  if (!screen->other_metadata) return std::string(bytes);
  std::optional<std::string> stripped;
  if (screen->format == "PNG") stripped = strip_png(bytes);
  if (screen->format == "JPEG") stripped = strip_jpeg(bytes);
  if (screen->format == "WEBP") stripped = strip_webp(bytes);
  // The result has to pass the same screen as any other file; if it does not, the caller gets
  // nothing rather than a doubtful file.
  const auto again = stripped ? screen_container_metadata(*stripped) : std::nullopt;
  if (!again || !again->only_pixels(true)) return std::nullopt;
  return stripped;
}

std::optional<ContainerMetadata> screen_container_metadata(std::string_view bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return screen_png(bytes);
  // The third 0xFF matters because `screen_jpeg` expects a marker at offset 2.
  if (bytes.size() >= 3 && starts_with(bytes, "\xff\xd8\xff")) return screen_jpeg(bytes);
  // The size test comes first because `substr(8, 4)` throws on shorter input and `screen_webp`
  // reads the size at offset 4.
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return screen_webp(bytes);
  return std::nullopt;
}

}  // namespace tessary::image_io
