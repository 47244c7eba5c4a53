/*
 * Cuts a streamed multipart/form-data body into parts and, on top of that, gathers a request's
 * form. Each piece joins one buffer, and a state machine moves from preamble to delimiter line,
 * headers and body, then back to the delimiter line, until the closing delimiter. For a part it
 * calls the handler's begin, then data as bytes become certain, then end; bytes that cannot be
 * judged yet wait in the buffer. Pieces must be fed in order and followed by finish, which notices
 * a body that stopped early. The form reader's handler sends each part either to a text field or
 * to a sink the caller opened.
 */
#include "server/multipart_reader.hpp"

#include <string.h>

#include <algorithm>
#include <utility>

#include "core/text_rules.hpp"

namespace tessary::server {

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view HEAD_END = "\r\n\r\n";
// Spaces or tabs a sender may put after a delimiter before its line ends.
constexpr std::size_t MAX_DELIMITER_PADDING = 64;
constexpr std::size_t MAX_BOUNDARY = 70;

[[noreturn]] void refuse_shape(const char* message) { throw MultipartError(MultipartError::Reason::shape, message); }
[[noreturn]] void refuse_size(const char* message) { throw MultipartError(MultipartError::Reason::too_large, message); }
[[noreturn]] void malformed() { refuse_shape("The multipart body is malformed"); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a holds.
bool same_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return core::ascii_lower(x) == core::ascii_lower(y);
         });
}

// The characters RFC 2046 allows in a boundary (a space only inside it).
bool is_boundary_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// One `; name=value` parameter list, values plain or quoted. Calls `visit`
// with each (lower-cased name, value); false when the list is malformed.
template <typename Visit>
bool read_parameters(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    text = trim_blanks(text);
    if (text.empty()) return true;
    // Each round starts at the semicolon itself, so callers pass the text from the semicolon on.
    // This test also refuses stray text after a quoted value, such as name="a"x.
    if (text.front() != ';') return false;
    text.remove_prefix(1);
    text = trim_blanks(text);
    if (text.empty()) return true;  // a trailing ";"
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) return false;
    std::string name(trim_blanks(text.substr(0, equals)));
    for (char& c : name) c = core::ascii_lower(c);
    text = trim_blanks(text.substr(equals + 1));
    std::string value;
    // Inside quotes a semicolon is part of the value: filename="a;b.png" gives a;b.png, while the
    // same text without quotes would end at the semicolon.
    if (!text.empty() && text.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      // Browsers send a quote in a name as %22 and a backslash as itself
      // (a Windows path): no escapes are read.
      for (; i < text.size(); ++i) {
        if (text[i] == '"') {
          closed = true;
          break;
        } else {
          value.push_back(text[i]);
        }
      }
      if (!closed) return false;
      // i stands on the closing quote, so i + 1 drops both quotes and the value between them.
      text.remove_prefix(i + 1);
    } else {
      const auto end = text.find(';');
      value = std::string(trim_blanks(text.substr(0, end)));
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    }
    if (name.empty()) return false;
    visit(name, std::move(value));
  }
  return true;
}

// memmem works on lengths, so zero bytes in binary file data do not end the search. The position
// returned counts from the start of haystack, not from `from`.
std::size_t find_in(std::string_view haystack, std::string_view needle, std::size_t from = 0) {
  if (from >= haystack.size()) return std::string_view::npos;
  const void* found = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  return found ? static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data()) : std::string_view::npos;
}

}  // namespace

std::string multipart_boundary(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  if (!same_ascii(trim_blanks(content_type.substr(0, semicolon)), "multipart/form-data")) {
    refuse_shape("The request must be multipart/form-data");
  }
  std::optional<std::string> boundary;
  // The semicolon test must come first: substr at npos would throw std::out_of_range instead of
  // giving the shape error.
  const bool valid = semicolon != std::string_view::npos &&
                     read_parameters(content_type.substr(semicolon), [&](const std::string& name, std::string value) {
                       if (name == "boundary" && !boundary) boundary = std::move(value);
                     });
  // back() may only be read once the string is known not to be empty. A final space needs its own
  // test because is_boundary_char accepts spaces, and a quoted boundary keeps them.
  if (!valid || !boundary || boundary->empty() || boundary->size() > MAX_BOUNDARY || boundary->back() == ' ' ||
      !std::all_of(boundary->begin(), boundary->end(), is_boundary_char)) {
    refuse_shape("The multipart body has no valid boundary");
  }
  return *boundary;
}

// With the CRLF inside the delimiter, the line break before it never reaches the part's data: for
// boundary "x", the bytes "abc\r\n--x" yield "abc".
MultipartReader::MultipartReader(std::string_view boundary, MultipartLimits limits, Handler handler)
    : delimiter_(std::string(CRLF) + "--" + std::string(boundary)), limits_(limits), handler_(std::move(handler)) {
  // The first delimiter may open the body without a CRLF before it: read
  // the body as if one came first.
  pending_ = CRLF;
}

void MultipartReader::feed(std::string_view bytes) {
  if (state_ == State::done) return;  // the epilogue is ignored
  pending_.append(bytes);
  parse();
}

void MultipartReader::finish() {
  if (state_ != State::done) malformed();
}

void MultipartReader::parse() {
  // This is a view into pending_, so the buffer must not change while parsing continues; keep()
  // changes it, and its callers return at once. An exception skips keep() and leaves handled bytes
  // in the buffer, so a reader that has thrown must not be fed again.
  std::string_view rest(pending_);
  // Keeps the unparsed tail: only it is ever moved, never the parsed bytes.
  const auto keep = [&] { pending_.erase(0, pending_.size() - rest.size()); };
  for (;;) {
    switch (state_) {
      case State::preamble: {
        const auto at = find_in(rest, delimiter_);
        if (at == std::string_view::npos) {
          // The preamble is dropped but for what may begin a delimiter.
          rest.remove_prefix(rest.size() - std::min(rest.size(), delimiter_.size() - 1));
          return keep();
        }
        rest.remove_prefix(at + delimiter_.size());
        state_ = State::after_delimiter;
        break;
      }
      case State::after_delimiter: {
        // Two bytes are needed to tell the closing "--" from padding or a line end.
        if (rest.size() < 2) return keep();
        if (rest.substr(0, 2) == "--") {
          if (parts_ == 0) malformed();
          state_ = State::done;
          // The view is let go before its buffer is emptied. The swap then releases the memory,
          // which clear() alone need not do.
          rest = {};
          pending_.clear();
          std::string().swap(pending_);
          return;
        }
        std::size_t padding = 0;
        while (padding < rest.size() && is_blank(rest[padding])) ++padding;
        // Checked before waiting for more input, so an endless run of blanks is refused at the
        // 65th instead of being buffered.
        if (padding > MAX_DELIMITER_PADDING) malformed();
        if (rest.size() < padding + 2) return keep();
        // A body line that merely begins with the delimiter is refused, not taken as data: with
        // boundary "x", "--xy" ends up here.
        if (rest.substr(padding, 2) != CRLF) malformed();
        rest.remove_prefix(padding + 2);
        if (++parts_ > limits_.max_parts) refuse_size("The multipart body has too many parts");
        state_ = State::headers;
        break;
      }
      case State::headers: {
        // A part may have no header lines: its blank line comes at once.
        if (rest.size() < 2) return keep();
        std::size_t end = 0;
        if (rest.substr(0, 2) == CRLF) {
          end = 0;
        } else {
          const auto found = find_in(rest, HEAD_END);
          if (found == std::string_view::npos || found + HEAD_END.size() > limits_.max_header_bytes) {
            // An end found beyond the cap means rest is longer than the cap, so that case is
            // always refused here; only a missing end in a shorter buffer waits. With the default
            // 8192, a block of exactly 8192 bytes including its blank line passes.
            if (rest.size() >= limits_.max_header_bytes) {
              refuse_size("A multipart part's headers are too large");
            }
            if (found == std::string_view::npos) return keep();
          }
          // Keeps the CRLF of the last header line and leaves out the blank line: for "A:
          // b\r\n\r\n", found is 4, end is 6, and 8 bytes are removed below.
          end = found + 2;
        }
        read_headers(rest.substr(0, end));
        rest.remove_prefix(end + 2);
        state_ = State::body;
        break;
      }
      case State::body: {
        const auto at = find_in(rest, delimiter_);
        if (at == std::string_view::npos) {
          // The last delimiter_.size() - 1 bytes may be the start of a delimiter and are held
          // back. With the 5-byte "\r\n--x" and 8 bytes in rest, 4 are passed on and 4 kept.
          const std::size_t safe = rest.size() - std::min(rest.size(), delimiter_.size() - 1);
          if (safe > 0 && handler_.data) handler_.data(rest.substr(0, safe));
          rest.remove_prefix(safe);
          return keep();
        }
        if (at > 0 && handler_.data) handler_.data(rest.substr(0, at));
        rest.remove_prefix(at + delimiter_.size());
        // Called before the bytes after the delimiter are looked at, so a completed part does not
        // mean the whole body is valid; a later piece or finish can still throw.
        if (handler_.end) handler_.end();
        state_ = State::after_delimiter;
        break;
      }
      case State::done: return;
    }
  }
}

void MultipartReader::read_headers(std::string_view block) {
  MultipartPart part;
  bool disposed = false;
  while (!block.empty()) {
    const auto line_end = block.find(CRLF);
    const std::string_view line = block.substr(0, line_end);
    block = line_end == std::string_view::npos ? std::string_view{} : block.substr(line_end + 2);
    const auto colon = line.find(':');
    // Also refuses a folded continuation line that has no colon.
    if (colon == std::string_view::npos || colon == 0) malformed();
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    // Lines are split only at a full CRLF, so a lone CR or LF would otherwise stay hidden inside a
    // value.
    if (std::any_of(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; })) {
      malformed();
    }
    if (same_ascii(name, "content-disposition")) {
      if (disposed) malformed();
      disposed = true;
      const auto semicolon = value.find(';');
      if (!same_ascii(trim_blanks(value.substr(0, semicolon)), "form-data")) malformed();
      std::optional<std::string> field_name;
      const bool valid = semicolon != std::string_view::npos &&
                         read_parameters(value.substr(semicolon), [&](const std::string& key, std::string text) {
                           if (key == "name" && !field_name) field_name = std::move(text);
                           if (key == "filename" && !part.filename) part.filename = std::move(text);
                         });
      if (!valid || !field_name) malformed();
      part.name = std::move(*field_name);
    } else if (same_ascii(name, "content-type")) {
      part.content_type = std::string(value);
    }
  }
  if (!disposed) malformed();
  if (handler_.begin) handler_.begin(part);
}

MultipartForm read_multipart_form(HttpRequest& request, std::uint64_t max_body_bytes, MultipartLimits limits,
                                  const std::function<MultipartFileSink(const MultipartPart& part)>& open_file) {
  const std::string boundary = multipart_boundary(request.header("Content-Type").value_or(""));
  MultipartForm form;
  std::optional<MultipartFileSink> file;
  std::string field;
  std::string field_name;
  bool in_field = false;
  MultipartReader reader(boundary, limits,
                         MultipartReader::Handler{
                             .begin =
                                 [&](const MultipartPart& part) {
                                   // An empty filename still makes the part a file; browsers send
                                   // one for a file input with nothing chosen.
                                   if (part.filename) {
                                     file = open_file(part);
                                   } else {
                                     in_field = true;
                                     field_name = part.name;
                                     field.clear();
                                   }
                                 },
                             .data =
                                 [&](std::string_view bytes) {
                                   if (file) {
                                     if (file->data) file->data(bytes);
                                   } else if (in_field) {
                                     // field never grows past the cap, so the subtraction cannot
                                     // wrap, whereas adding the sizes might. With 65536 allowed
                                     // and 65000 held, a piece of 600 exceeds the remaining 536.
                                     if (bytes.size() > limits.max_field_bytes - field.size()) {
                                       refuse_size("A form field is too large");
                                     }
                                     field.append(bytes);
                                   }
                                 },
                             .end =
                                 [&] {
                                   if (file) {
                                     if (file->end) file->end();
                                     file.reset();
                                   } else if (in_field) {
                                     // When the name already exists, try_emplace leaves the first
                                     // value in place and drops this one.
                                     form.fields.try_emplace(field_name, std::move(field));
                                     field.clear();
                                     in_field = false;
                                   }
                                 },
                         });
  request.read_body_stream(max_body_bytes, [&](std::string_view piece) { reader.feed(piece); });
  // Without this call a body cut off in the middle of a part would be returned as a complete form.
  reader.finish();
  return form;
}

}  // namespace tessary::server
