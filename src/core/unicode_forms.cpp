/*
 * Tests whether UTF-8 text is in Normalization Form C and converts it when it is not. Both public
 * functions answer at once for ASCII; other text goes through piece_of, which checks length and
 * encoding, before the normalizer from composer reads it.
 */
#include "core/unicode_forms.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include "core/error.hpp"
#include "core/json_text.hpp"

namespace tessary::core {

namespace {

bool is_ascii(std::string_view text) noexcept {
  // Eight bytes at a time: any byte with its high bit set ends the fast path.
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // memcpy is used because the text need not be aligned for an 8-byte read. Byte order does not
    // matter, as the mask tests the same bit in every byte.
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// ICU owns the instance it returns, so it is handed out by reference and must not be deleted.
const icu::Normalizer2& composer() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || instance == nullptr) throw RuntimeError("Unicode normalization data is unavailable");
  return *instance;
}

icu::StringPiece piece_of(std::string_view text) {
  // StringPiece takes a 32-bit length, so the size is checked before the cast. The piece points
  // into `text` and copies nothing, so it must not outlive it.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw ValueError("Text is too long to normalize");
  }
  if (!is_valid_utf8(text)) throw ValueError("Text is not valid UTF-8");
  return icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()));
}

}  // namespace

bool is_nfc(std::string_view text) {
  if (is_ascii(text)) return true;
  const icu::StringPiece piece = piece_of(text);
  UErrorCode status = U_ZERO_ERROR;
  const bool normalized = composer().isNormalizedUTF8(piece, status) != 0;
  if (U_FAILURE(status)) throw ValueError("Text could not be normalized");
  return normalized;
}

std::string nfc(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  const icu::StringPiece piece = piece_of(text);
  const icu::Normalizer2& normalizer = composer();
  UErrorCode status = U_ZERO_ERROR;
  // Text already in form C is copied without being normalized. If the check itself fails, the call
  // goes on and leaves the verdict to normalizeUTF8.
  if (normalizer.isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
  // Needed after a failed check: with a failure code still in status, normalizeUTF8 would return
  // without writing anything.
  status = U_ZERO_ERROR;
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  normalizer.normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) throw ValueError("Text could not be normalized");
  return out;
}

}  // namespace tessary::core
