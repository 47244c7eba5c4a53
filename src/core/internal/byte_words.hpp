// byte_words.hpp — eight bytes of text at a time, for the JSON reader and
// writers.
//
// - `load8` reads eight bytes as they lie in memory.
// - `needs_attention` tells whether any of eight loaded bytes is a control
//   character, '"', '\\', DEL or non-ASCII: anything a JSON string writer
//   cannot copy as it is without looking closer; `needs_attention16` asks the
//   same of two words at once, with SSE2 where the target has it.
// - `name_word(text, from)` is the bytes of `text` at [from, from + 8) read as a
//   big-endian number, zeros past the end of the text. Two names whose words
//   at one offset differ (all earlier bytes being equal) are ordered as their
//   bytes are, which for UTF-8 is code-point order, so sorts compare integers
//   instead of calling memcmp.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessary::core::internal {

inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The usual "has a byte less than / equal to" word tricks.
[[gnu::always_inline]] inline bool needs_attention(std::uint64_t x) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
  return (below_space | has_zero(x ^ (ones * 0x22)) | has_zero(x ^ (ones * 0x5C)) | has_zero(x ^ (ones * 0x7F)) |
          (x & highs)) != 0;
}

#if defined(__SSE2__)
inline bool needs_attention16(__m128i x) noexcept {
  // A signed comparison catches the control characters and, as negative
  // numbers, every byte from 0x80 up.
  const __m128i below_space = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
  const __m128i del = _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F));
  return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(below_space, quote), _mm_or_si128(backslash, del))) != 0;
}
#endif

// The sixteen bytes of two loaded words.
inline bool needs_attention16(std::uint64_t low, std::uint64_t high) noexcept {
#if defined(__SSE2__)
  return needs_attention16(_mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low)));
#else
  return needs_attention(low) | needs_attention(high);
#endif
}

// The sixteen bytes at `p`.
inline bool needs_attention16(const char* p) noexcept {
#if defined(__SSE2__)
  return needs_attention16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
#else
  return needs_attention(load8(p)) | needs_attention(load8(p + 8));
#endif
}

inline std::uint64_t name_word(std::string_view text, std::size_t from) noexcept {
  static_assert(std::endian::native == std::endian::little);
  const char* s = text.data() + from;
  if (from + 8 <= text.size()) return __builtin_bswap64(load8(s));
  const std::size_t left = from < text.size() ? text.size() - from : 0;
  if (left >= 4) {
    // Two overlapping four-byte reads; the second lands with its last byte
    // at position left - 1 from the top.
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, s, 4);
    std::memcpy(&tail, s + left - 4, 4);
    return (std::uint64_t{__builtin_bswap32(head)} << 32) |
           (std::uint64_t{__builtin_bswap32(tail)} << (8 * (8 - left)));
  }
  if (left == 0) return 0;
  // One to three bytes: the first, the middle and the last (which coincide
  // for shorter texts), each at its own position from the top.
  const auto byte = [&](std::size_t k) { return std::uint64_t{static_cast<unsigned char>(s[k])} << (8 * (7 - k)); };
  return byte(0) | byte(left / 2) | byte(left - 1);
}

}  // namespace tessary::core::internal
