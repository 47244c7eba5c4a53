// json_text.hpp — the one JSON reader for outside input and the one writer for
// every JSON text the system produces.
//
// Writer styles:
// - compact: separators "," and ":" (used by journals, caches, embedded data);
// - spaced: ", " and ": " with non-ASCII escaped as \uXXXX (image-store
//   metadata records, trust tables);
// - indented: 2 spaces per level, "," at line ends and ": " between key and
//   value, with or without ASCII escaping, optionally ending in a line feed
//   (settings, workflows and other documents);
// - canonical: compact, object members in code-point order of their names,
//   non-ASCII written as itself (the semantic digests).
// Floats are written in the shortest text that reads back as the same double,
// positional for decimal exponents -4..15 ("100.0", "0.0001",
// "1000000000000000.0") and exponential otherwise ("1e+16", "1e-05",
// "5e-324"). Non-finite floats are refused. Text that is not valid UTF-8 is
// refused. Numbers never depend on the process locale.
//
// The reader takes a size limit and a nesting limit, refuses integers outside
// int64, and reports any failure with a fixed message that never echoes the
// input (settings files hold secrets).
//
// `json_equal` is the one sameness test for documents: objects compare as maps
// (member order ignored), booleans equal only booleans, and an integer equals a
// float of the same numeric value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::core {

using Json = nlohmann::ordered_json;

// The deepest nesting the writers accept (the outermost value is level 0);
// deeper values fail with a ValueError "JSON value is nested too deeply"
// before the writer goes further down.
inline constexpr std::size_t MAX_JSON_WRITE_DEPTH = 1000;

// How a written text carries characters beyond ASCII.
enum class JsonEscaping {
  utf8,   // written as themselves, in UTF-8
  ascii,  // written as \uXXXX escapes (surrogate pairs beyond the BMP)
};

struct IndentedJsonOptions {
  JsonEscaping escaping = JsonEscaping::utf8;
  bool trailing_newline = false;  // end the text with one line feed
};

std::string to_compact_json(const Json& value, JsonEscaping escaping = JsonEscaping::utf8);
std::string to_spaced_json(const Json& value);
std::string to_indented_json(const Json& value, IndentedJsonOptions options = {});
std::string to_canonical_json(const Json& value);

// Appends to a string through a raw cursor: the string is grown ahead and cut
// back to the written length when the sink is destroyed. Writers that emit many
// small pieces use it instead of push_back.
class TextSink {
 public:
  explicit TextSink(std::string& out) : out_(out), pos_(out.size()) {
    out_.resize(std::max<std::size_t>(out_.capacity(), pos_ + 256));
  }
  ~TextSink() { out_.resize(pos_); }
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  [[gnu::always_inline]] void put(char c) {
    if (pos_ == out_.size()) grow(1);
    out_[pos_++] = c;
  }
  [[gnu::always_inline]] void put(std::string_view text) {
    if (out_.size() - pos_ < text.size()) grow(text.size());
    std::memcpy(out_.data() + pos_, text.data(), text.size());
    pos_ += text.size();
  }
  [[gnu::always_inline]] void put(const char* data, std::size_t size) { put(std::string_view(data, size)); }
  // Raw access for writers that know an upper bound of what they write:
  // `claim` returns room for at least `size` bytes, `commit` takes the end of
  // what was written there.
  [[gnu::always_inline]] char* claim(std::size_t size) {
    if (out_.size() - pos_ < size) grow(size);
    return out_.data() + pos_;
  }
  [[gnu::always_inline]] void commit(char* end) { pos_ = static_cast<std::size_t>(end - out_.data()); }

  void put(std::size_t count, char c) {
    if (out_.size() - pos_ < count) grow(count);
    std::memset(out_.data() + pos_, c, count);
    pos_ += count;
  }

 private:
  [[gnu::noinline]] void grow(std::size_t more) { out_.resize(std::max(out_.size() * 2, pos_ + more)); }

  std::string& out_;
  std::size_t pos_;
};

// Writers into a buffer the caller has sized: a float takes at most
// MAX_JSON_FLOAT_CHARS bytes, a string at most json_string_bound(size) bytes.
// They return the end of what they wrote and throw like the append forms.
inline constexpr std::size_t MAX_JSON_FLOAT_CHARS = 32;
constexpr std::size_t json_string_bound(std::size_t size) { return 6 * size + 2; }
char* write_json_float(char* out, double value);
char* write_json_string(char* out, std::string_view text, bool ensure_ascii);

// Appends the shortest round-trip text of a finite double (ValueError for NaN
// and infinities).
void append_json_float(std::string& out, double value);
void append_json_float(TextSink& out, double value);
std::string format_json_float(double value);

// Appends `text` as a quoted JSON string. With `ensure_ascii` every character
// outside printable ASCII is written as \uXXXX (surrogate pairs above U+FFFF).
// Throws ValueError when `text` is not valid UTF-8.
void append_json_string(std::string& out, std::string_view text, bool ensure_ascii);
void append_json_string(TextSink& out, std::string_view text, bool ensure_ascii);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, no
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

struct JsonLimits {
  std::size_t max_bytes = 64u * 1024u * 1024u;
  std::size_t max_depth = 200;
};

// Parses outside input: one JSON value, optionally surrounded by JSON
// whitespace, and nothing else (a NUL byte anywhere is refused). Throws
// ValueError with one of the fixed messages, none of which shows the input:
// "Invalid JSON document", "JSON document is too large",
// "JSON document is nested too deeply", "JSON integer is out of range",
// "Unexpected UTF-8 BOM" (text starting with a byte-order mark).
Json parse_json(std::string_view text, const JsonLimits& limits = {});

bool json_equal(const Json& a, const Json& b);

}  // namespace tessary::core
