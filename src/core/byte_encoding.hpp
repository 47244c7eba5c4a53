// byte_encoding.hpp — zlib streams, base64 text and CRC-32 over byte strings.
//
// Embedded metadata travels in these encodings: PNG chunks carry a CRC-32 and
// zlib-compressed profiles or text, and the XMP form of an embedded workflow
// is base64 of a zlib stream. Compressed data from outside can expand a
// thousandfold, so every inflate here takes an output limit and stops as soon
// as the limit would be passed, before the memory is spent; the caller turns
// the outcome into its own message. Base64 decoding is strict: only the
// standard alphabet, correct padding, no white space (a lenient form serves
// Base64 that providers send).
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::core {

// One zlib stream (RFC 1950) of `bytes` at `level` (0..9, or -1 for zlib's
// default). RuntimeError when zlib fails.
std::string zlib_compress(std::string_view bytes, int level);

enum class InflateStatus {
  ok,         // one complete stream, output within the limit
  too_large,  // the output would exceed the limit (nothing more was inflated)
  damaged,    // not a zlib stream, a bad checksum, or a truncated stream
};

struct InflateResult {
  InflateStatus status = InflateStatus::damaged;
  std::string bytes;  // the whole output when `ok`, else empty
};

// Inflates one zlib stream whose output may hold at most `max_output` bytes.
// Bytes after the end of the stream are ignored.
InflateResult zlib_decompress_capped(std::string_view stream, std::size_t max_output);

// Standard base64 (RFC 4648 alphabet) with padding and no line breaks.
std::string base64_encode(std::string_view bytes);
// The same, appended to `out` (a data URL's text after its prefix).
void append_base64(std::string& out, std::string_view bytes);

// Strict decoding of standard padded base64: nothing when a character lies
// outside the alphabet, the length is not a multiple of four, or the padding
// is misplaced.
std::optional<std::string> base64_decode_strict(std::string_view text);

// Forgiving decoding of standard base64, as text from outside arrives:
// characters outside the alphabet (line breaks, blanks) are skipped and
// decoding ends at the first complete padding. ValueError when the data
// characters end one past a multiple of four ("Invalid base64-encoded
// string: number of data characters (N) cannot be 1 more than a multiple of
// 4") or without the padding they need ("Incorrect padding").
std::string base64_decode_lenient(std::string_view text);

// CRC-32 as PNG and zlib define it, continuing from `crc` (0 to start).
std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes);

}  // namespace tessary::core
