// xml_text.hpp — the one writer of XML documents.
//
// Documents for other programs (editing timelines) are written element by
// element into a string, never through a tree, so a document of any size or
// depth costs one pass and no recursion:
//
//   <?xml version='1.0' encoding='utf-8'?>
//   <root a="1">
//     <child b="&quot;x&quot;" />
//   </root>
//
// The declaration stands on its own first line; children are indented by two
// blanks per level; an element without children is written self-closing with
// a blank before "/>"; nothing follows the closing root tag. Attribute values
// are escaped as XML requires (& < > " and tab, line feed and carriage return
// as character references, so a reader gives them back as they were).
//
// Whatever the caller hands in, the output is well-formed UTF-8: a byte that
// does not start a well-formed UTF-8 sequence becomes U+FFFD, and the
// characters XML 1.0 cannot carry at all, not even as references (the other
// C0 controls, U+FFFE, U+FFFF), become blanks. Element and attribute names
// are the caller's constants and are asserted, not checked.
//
// One writer per document; not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::core {

using XmlAttributes = std::vector<std::pair<std::string_view, std::string_view>>;

class XmlWriter {
 public:
  // Starts the document with its declaration line.
  XmlWriter();

  // Opens an element inside the current one.
  void open(std::string_view name, const XmlAttributes& attributes = {});
  // An element without children.
  void empty(std::string_view name, const XmlAttributes& attributes = {}) {
    open(name, attributes);
    close();
  }
  // Closes the innermost open element.
  void close();

  // The document; every element must be closed.
  std::string finish() &&;

 private:
  std::string out_;
  std::vector<std::string> open_;  // names of the open elements, outermost first
  bool start_pending_ = false;     // the innermost start tag still lacks its ">"
};

// `text` escaped for a double-quoted attribute value (see the header).
void append_xml_attribute_value(std::string& out, std::string_view text);

}  // namespace tessary::core
