/*
 * Splits text content into lines that fit a box and measures their widths. wrapped_lines cuts the
 * content at newlines and passes each paragraph to the wrapper for its mode; the two automatic
 * wrappers shape the paragraph once through ParagraphWidths and then test candidate lines by
 * subtraction. Positions inside the wrappers count code points, and slice turns them back into
 * UTF-8 bytes. resolved_font picks the face that both measuring and drawing use.
 */
#include "creative/text_layout.hpp"

#include "core/error.hpp"
#include "creative/compositor_state.hpp"
#include "creative/font_catalog.hpp"
#include "creative/internal/text_engine.hpp"

namespace tessary::creative {
namespace {

internal::FaceRequest request_of(const TextFont& font) { return {font.path(), font.pixel_size()}; }

// Widths of the paragraph's substrings, from one shaping of the paragraph.
class ParagraphWidths {
 public:
  ParagraphWidths(const TextFont& font, const std::u32string& text, double spacing)
      : advances_(internal::logical_advances(request_of(font), text)), spacing_(spacing) {
    // Entry i holds the summed advances of the first i code points, so advances of 10, 12 and 8
    // give 0, 10, 22, 30. The extra entry lets a range end at the paragraph's end.
    prefix_.resize(text.size() + 1, 0.0);
    for (std::size_t i = 0; i < text.size(); ++i) prefix_[i + 1] = prefix_[i] + advances_.in_context[i];
  }

  // Width of code points [start, end) as a line of its own.
  double width(std::size_t start, std::size_t end) const {
    // An empty range has to leave here, since end - 1 and the unsigned gap count below would wrap
    // around.
    if (end <= start) return 0.0;
    // The last code point uses its line-end advance instead of its in-context one, because nothing
    // follows it once the line is cut there.
    const double shaped = prefix_[end - 1] - prefix_[start] + advances_.at_line_end[end - 1];
    // Spacing goes between code points only, so n of them have n - 1 gaps, as in text_width.
    return shaped + spacing_ * static_cast<double>(end - start - 1);
  }

 private:
  internal::LogicalAdvances advances_;
  std::vector<double> prefix_;
  double spacing_;
};

std::string slice(const internal::CodePoints& text, std::size_t start, std::size_t end, std::string_view source) {
  // The source must be the very text that was decoded, and offsets needs an entry for the position
  // just past its last code point.
  return std::string(source.substr(text.offsets[start], text.offsets[end] - text.offsets[start]));
}

void wrap_words(const TextFont& font, std::string_view paragraph, double box_width, double spacing,
                std::vector<std::string>& out) {
  const internal::CodePoints text = internal::decode_utf8(paragraph);
  const ParagraphWidths widths(font, text.text, spacing);
  // The line is always the paragraph's code points [line_start, line_end):
  // words are separated by single spaces, so line + " " + word is the
  // paragraph from the line's start to the word's end. An empty line takes
  // the next word alone, as text joining does.
  std::size_t line_start = 0;
  std::size_t line_end = 0;
  std::size_t word_start = 0;
  // The loop runs one step past the end so that the last word is closed in the same way as a word
  // followed by a space.
  for (std::size_t i = 0; i <= text.text.size(); ++i) {
    if (i < text.text.size() && text.text[i] != U' ') continue;
    // The word is [word_start, i).
    if (line_end == line_start) {
      line_start = word_start;
    } else if (widths.width(line_start, i) > box_width) {
      // The line is written without the space before the new word: if "one two three" has room for
      // seven characters, "one two" is pushed and the next line starts at index 8. A single word
      // wider than the box stays whole.
      out.push_back(slice(text, line_start, line_end, paragraph));
      line_start = word_start;
    }
    line_end = i;
    word_start = i + 1;
  }
  // This runs for an empty paragraph too, which keeps blank lines in the result.
  out.push_back(slice(text, line_start, line_end, paragraph));
}

void wrap_anywhere(const TextFont& font, std::string_view paragraph, double box_width, double spacing,
                   std::vector<std::string>& out) {
  const internal::CodePoints text = internal::decode_utf8(paragraph);
  const ParagraphWidths widths(font, text.text, spacing);
  std::size_t line_start = 0;
  std::size_t last_space = std::string::npos;  // absolute index of the line's last space
  for (std::size_t i = 0; i < text.text.size(); ++i) {
    // The first code point of a line is accepted even when it is wider than the box; otherwise a
    // narrow box would never let the loop advance.
    if (i > line_start && widths.width(line_start, i + 1) > box_width) {
      // The break falls at the last space, which is dropped; a space at the very start is not
      // used, as it would leave an empty line. With room for seven characters, "hello world"
      // breaks into "hello" and "world".
      if (last_space != std::string::npos && last_space > line_start) {
        out.push_back(slice(text, line_start, last_space, paragraph));
        line_start = last_space + 1;
      } else {
        out.push_back(slice(text, line_start, i, paragraph));
        line_start = i;
      }
      last_space = std::string::npos;
      for (std::size_t j = line_start; j < i; ++j) {
        if (text.text[j] == U' ') last_space = j;
      }
    }
    // Recorded after the width test, so a space that overflows the line is not taken as that
    // line's own break.
    if (text.text[i] == U' ') last_space = i;
  }
  out.push_back(slice(text, line_start, text.text.size(), paragraph));
}

}  // namespace

TextFont::TextFont(std::string path, int pixel_size) : path_(std::move(path)), pixel_size_(pixel_size) {}

double TextFont::ascender() const { return internal::face_ascender(request_of(*this)); }

TextFont resolved_font(const TextSettings& settings, int pixel_size, const FontCatalog& catalog) {
  // A family the catalogue does not hold falls back to its first family instead of failing.
  const std::string& family = catalog.holds(settings.font_family) ? settings.font_family : catalog.first_family();
  std::optional<std::string> path = catalog.font_path(family, settings.weight, settings.italic);
  return TextFont(path.value_or(std::string()), pixel_size);
}

TextFont resolved_font(const TextSettings& settings, int pixel_size) {
  return resolved_font(settings, pixel_size, process_font_catalog());
}

double text_width(const TextFont& font, std::string_view text, double spacing) {
  // Without this return, the unsigned size() - 1 below would wrap around for empty text.
  if (text.empty()) return 0.0;
  const internal::CodePoints points = internal::decode_utf8(text);
  return internal::shaped_width(request_of(font), points.text) +
         spacing * static_cast<double>(points.text.size() - 1);
}

std::vector<std::string> wrapped_lines(const TextFont& font, std::string_view content, double box_width,
                                       double spacing, std::string_view mode) {
  if (mode != "manual" && mode != "words" && mode != "anywhere") throw ValueError("Unknown text wrap mode");
  std::string normalised;
  normalised.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    // Only a '\r' directly before '\n' is dropped; a lone one stays in the text.
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    normalised.push_back(content[i]);
  }
  std::vector<std::string> lines;
  // This view points into normalised, which must stay unchanged during the loop; the lines
  // themselves are copies.
  std::string_view rest = normalised;
  while (true) {
    const std::size_t end = rest.find('\n');
    const std::string_view paragraph = rest.substr(0, end);
    if (mode == "manual") {
      lines.emplace_back(paragraph);
    } else if (mode == "words") {
      wrap_words(font, paragraph, box_width, spacing, lines);
    } else {
      wrap_anywhere(font, paragraph, box_width, spacing, lines);
    }
    // Testing after the paragraph is added means empty content yields one empty line and "a\n"
    // yields "a" and an empty line.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace tessary::creative
