/*
 * Builds an indented XML document in one string, with data carried in escaped attributes. Opening
 * an element leaves its start tag unfinished; the next call decides whether it gets a child or
 * closes itself. The stack of open names supplies both the indentation depth and the end tags, so
 * opens and closes must pair up before the text is taken.
 */
#include "core/xml_text.hpp"

#include "core/assert.hpp"
#include "core/text_rules.hpp"

namespace tessary::core {

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':' || c == '.';
}

[[maybe_unused]] bool is_xml_name(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.front() == '.' || (name.front() >= '0' && name.front() <= '9')) {
    return false;
  }
  for (const char c : name) {
    if (!is_name_character(c)) return false;
  }
  return true;
}

void append_indent(std::string& out, std::size_t depth) { out.append(2 * depth, ' '); }

}  // namespace

void append_xml_attribute_value(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // A literal tab or line break in an attribute would be read back as a space; a character
        // reference survives parsing.
        case '\t': out += "&#09;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        // XML 1.0 forbids the remaining control characters even as references, so a space stands
        // in.
        default: out.push_back(byte < 0x20 ? ' ' : static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    char32_t code_point = 0;
    const std::size_t length = next_code_point(text, i, code_point);
    // A real U+FFFD takes three bytes, so length 1 marks a malformed byte; the real one is copied
    // below.
    if (code_point == U'\uFFFD' && length == 1) {
      out += REPLACEMENT_CHARACTER;
    } else if (code_point == U'\uFFFE' || code_point == U'\uFFFF') {
      out.push_back(' ');
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
}

XmlWriter::XmlWriter() { out_ = "<?xml version='1.0' encoding='utf-8'?>\n"; }

void XmlWriter::open(std::string_view name, const XmlAttributes& attributes) {
  TESSARY_ASSERT(is_xml_name(name), "element names are the caller's constants");
  // With nothing open, the text ends in a newline only right after the declaration; a closed root
  // leaves '>'.
  TESSARY_ASSERT(!open_.empty() || out_.back() == '\n', "a document has one root element");
  if (start_pending_) out_ += ">\n";
  // A first child gets its newline from finishing the parent's tag; a later sibling needs one
  // here, because closing writes none.
  if (!open_.empty() && !start_pending_) out_.push_back('\n');
  append_indent(out_, open_.size());
  out_.push_back('<');
  out_ += name;
  for (const auto& [key, value] : attributes) {
    TESSARY_ASSERT(is_xml_name(key), "attribute names are the caller's constants");
    out_.push_back(' ');
    out_ += key;
    out_ += "=\"";
    append_xml_attribute_value(out_, value);
    out_.push_back('"');
  }
  open_.emplace_back(name);
  start_pending_ = true;
}

void XmlWriter::close() {
  TESSARY_ASSERT(!open_.empty(), "close matches an open");
  if (start_pending_) {
    out_ += " />";
  } else {
    out_.push_back('\n');
    append_indent(out_, open_.size() - 1);
    out_ += "</";
    out_ += open_.back();
    out_.push_back('>');
  }
  open_.pop_back();
  // The parent now has a child, so its own close must write a full end tag.
  start_pending_ = false;
}

std::string XmlWriter::finish() && {
  TESSARY_ASSERT(open_.empty(), "every element is closed");
  return std::move(out_);
}

}  // namespace tessary::core
