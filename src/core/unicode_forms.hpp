// unicode_forms.hpp — Unicode normal forms of UTF-8 text.
//
// Text that users type or paste reaches us in either composed or decomposed
// form ("é" as one code point or as "e" and a combining accent, as some file
// systems and input methods produce it). Stored texts are put in
// Normalization Form C so that equal-looking texts are equal bytes and
// character counts do not depend on where the text came from. ICU does the
// work; its headers stay in the .cpp.
//
// Malformed UTF-8 is refused with ValueError "Text is not valid UTF-8", as the
// case mappings refuse it. Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessary::core {

// True when `text` is already in Normalization Form C (ASCII always is).
bool is_nfc(std::string_view text);

// `text` in Normalization Form C; text already in that form comes back
// unchanged.
std::string nfc(std::string_view text);

}  // namespace tessary::core
