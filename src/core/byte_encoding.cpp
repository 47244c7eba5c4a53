/*
 * Turns byte strings into zlib streams, base64 text and CRC-32 values, and turns the first two
 * back. The zlib and CRC functions hand their input over in pieces, because zlib's counters are
 * narrower than a size_t can be. Base64 works on groups of three bytes packed into one 24-bit
 * number and read as four six-bit values; one alphabet serves encoding, and a table derived from
 * it serves both decoders. The strict decoder returns nothing on bad text, while the lenient one
 * skips foreign characters and throws when the data ends inside a group. No state is kept between
 * calls.
 */
#include "core/byte_encoding.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <string>

#include <zlib.h>

#include "core/error.hpp"

namespace tessary::core {

namespace {

constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time: 'A' gives 0, '/' gives 63, and -1 marks bytes outside it,
// '=' included, so the decoders must handle padding before the lookup. The index goes through
// unsigned char because a plain char may be negative.
constexpr std::array<std::int8_t, 256> base64_values() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < BASE64_ALPHABET.size(); ++i) {
    table[static_cast<unsigned char>(BASE64_ALPHABET[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto BASE64_VALUES = base64_values();

// zlib counts in uInt (32 bits); larger inputs are fed in pieces.
constexpr std::size_t ZLIB_PIECE = std::numeric_limits<uInt>::max() / 2;

}  // namespace

std::string zlib_compress(std::string_view bytes, int level) {
  z_stream stream{};
  if (deflateInit(&stream, level) != Z_OK) throw RuntimeError("Could not start zlib compression");
  std::string out;
  // The minimum of 64 keeps the size above zero, so that the doubling below makes room.
  out.resize(std::max<std::size_t>(deflateBound(&stream, static_cast<uLong>(bytes.size())), 64));
  std::size_t consumed = 0;
  int status = Z_OK;
  for (;;) {
    if (stream.avail_in == 0 && consumed < bytes.size()) {
      const std::size_t piece = std::min(bytes.size() - consumed, ZLIB_PIECE);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + consumed));
      stream.avail_in = static_cast<uInt>(piece);
      consumed += piece;
    }
    const auto written = static_cast<std::size_t>(stream.total_out);
    if (written == out.size()) out.resize(out.size() * 2);
    // Set anew on each turn, since the resize above may have moved the buffer.
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    stream.avail_out = static_cast<uInt>(std::min(out.size() - written, ZLIB_PIECE));
    // Z_FINISH may be passed once the last piece has been handed over, and zlib then wants it
    // repeated until Z_STREAM_END. Z_BUF_ERROR only means that no progress was possible, so the
    // loop goes round with more room.
    status = deflate(&stream, consumed == bytes.size() ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_STREAM_END || (status != Z_OK && status != Z_BUF_ERROR)) break;
  }
  const auto written = static_cast<std::size_t>(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw RuntimeError("zlib compression failed");
  out.resize(written);
  return out;
}

InflateResult zlib_decompress_capped(std::string_view input, std::size_t max_output) {
  InflateResult result;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw RuntimeError("Could not start zlib decompression");
  constexpr std::size_t BUFFER_BYTES = 256 * 1024;
  std::unique_ptr<Bytef[]> buffer(new Bytef[BUFFER_BYTES]);
  std::string out;
  std::size_t consumed = 0;
  int status = Z_OK;
  // One byte beyond the limit may arrive, so that a stream of exactly
  // `max_output` bytes is told apart from a longer one.
  const std::size_t ceiling = max_output == std::numeric_limits<std::size_t>::max() ? max_output : max_output + 1;
  bool damaged = false;
  while (out.size() < ceiling) {
    if (stream.avail_in == 0 && consumed < input.size()) {
      const std::size_t piece = std::min(input.size() - consumed, ZLIB_PIECE);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
      stream.avail_in = static_cast<uInt>(piece);
      consumed += piece;
    }
    // With max_output 10 the ceiling is 11, so the buffer never receives more than one surplus
    // byte. A stream of exactly 10 bytes still gets another turn, in which inflate can reach the
    // end marker and verify the checksum.
    const std::size_t room = std::min(BUFFER_BYTES, ceiling - out.size());
    stream.next_out = buffer.get();
    stream.avail_out = static_cast<uInt>(room);
    status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = room - stream.avail_out;
    out.append(reinterpret_cast<const char*>(buffer.get()), produced);
    if (status == Z_STREAM_END) break;
    if (status != Z_OK && status != Z_BUF_ERROR) {
      damaged = true;
      break;
    }
    if (produced == 0 && stream.avail_in == 0 && consumed == input.size()) {
      damaged = true;  // the stream ends before its end marker
      break;
    }
  }
  inflateEnd(&stream);
  // Size is tested first: a loop stopped by the ceiling usually leaves status at Z_OK, which the
  // next test would report as damage.
  if (out.size() > max_output) {
    result.status = InflateStatus::too_large;
  } else if (damaged || status != Z_STREAM_END) {
    result.status = InflateStatus::damaged;
  } else {
    result.status = InflateStatus::ok;
    result.bytes = std::move(out);
  }
  return result;
}

void append_base64(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  // Rounds up to whole groups: 4 bytes take (4 + 2) / 3 * 4 = 8 characters.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* to = out.data() + start;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    to[0] = BASE64_ALPHABET[(n >> 18) & 63];
    to[1] = BASE64_ALPHABET[(n >> 12) & 63];
    to[2] = BASE64_ALPHABET[(n >> 6) & 63];
    to[3] = BASE64_ALPHABET[n & 63];
    to += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // The missing bytes count as zero. The single byte 'M' (0x4D) gives n = 0x4D0000, whose top two
  // six-bit values are 19 and 16, hence "TQ==".
  const std::uint32_t n = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
  to[0] = BASE64_ALPHABET[(n >> 18) & 63];
  to[1] = BASE64_ALPHABET[(n >> 12) & 63];
  to[2] = rest == 2 ? BASE64_ALPHABET[(n >> 6) & 63] : '=';
  to[3] = '=';
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Accepts '=' just in the counted padding places of the last group, as six zero bits;
      // anywhere else it falls through to the table, which rejects it.
      if (c == '=' && last && k >= 4 - padding) {
        n <<= 6;
        continue;
      }
      const std::int8_t value = BASE64_VALUES[static_cast<unsigned char>(c)];
      if (value < 0) return std::nullopt;
      n = (n << 6) | static_cast<std::uint32_t>(value);
    }
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (!last || padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (!last || padding < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::string base64_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int quad_position = 0;
  int pads = 0;
  std::size_t data_characters = 0;
  for (const char c : text) {
    if (c == '=') {
      // Two data characters and two pads, or three and one, end the data.
      if (quad_position >= 2 && quad_position + ++pads >= 4) {
        if (quad_position == 2) {
          out.push_back(static_cast<char>((bits >> 4) & 0xFF));
        } else {
          // Three characters hold 18 bits, of which the lowest two are spare: "TWE=" gives 79236,
          // so >> 10 yields 77 ('M') and >> 2 yields 97 ('a').
          out.push_back(static_cast<char>((bits >> 10) & 0xFF));
          out.push_back(static_cast<char>((bits >> 2) & 0xFF));
        }
        return out;
      }
      continue;
    }
    const std::int8_t value = BASE64_VALUES[static_cast<unsigned char>(c)];
    if (value < 0) continue;
    pads = 0;
    ++data_characters;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++quad_position == 4) {
      out.push_back(static_cast<char>((bits >> 16) & 0xFF));
      out.push_back(static_cast<char>((bits >> 8) & 0xFF));
      out.push_back(static_cast<char>(bits & 0xFF));
      bits = 0;
      quad_position = 0;
    }
  }
  // One leftover character carries six bits, too few for a byte, so padding could not complete it;
  // hence the separate message.
  if (quad_position == 1) {
    throw ValueError("Invalid base64-encoded string: number of data characters (" + std::to_string(data_characters) +
                     ") cannot be 1 more than a multiple of 4");
  }
  if (quad_position != 0) throw ValueError("Incorrect padding");
  return out;
}

std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes) {
  uLong value = crc;
  std::size_t done = 0;
  // Empty input skips the loop and returns `crc` unchanged; zlib's own crc32 would return its
  // initial value for a null pointer.
  while (done < bytes.size()) {
    const std::size_t piece = std::min(bytes.size() - done, ZLIB_PIECE);
    value = ::crc32(value, reinterpret_cast<const Bytef*>(bytes.data() + done), static_cast<uInt>(piece));
    done += piece;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace tessary::core
