/*
 * Builds the file name for an exported video in a fixed sequence: fill the tokens, take the last
 * path component, replace unwanted characters, trim the ends, and add the extension last.
 */
#include "exports/video_export_name.hpp"

#include "core/path_rules.hpp"
#include "core/text_rules.hpp"

namespace tessary::exports {

namespace {

// A text of blanks and dots alone comes back empty, which is what makes the caller fall back to
// "video".
std::string strip_spaces_and_dots(const std::string& text) {
  const auto keep = [](char c) { return c != ' ' && c != '.'; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && !keep(text[begin])) ++begin;
  while (end > begin && !keep(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool ends_with_mp4(std::string_view text) {
  return text.size() >= 4 && core::ascii_lower(text.substr(text.size() - 4)) == ".mp4";
}

}  // namespace

std::string file_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t code_point = 0;
    const std::size_t length = core::next_code_point(text, i, code_point);
    if (core::is_alnum(code_point) || code_point == U' ' || code_point == U'_' || code_point == U'-' ||
        code_point == U'.') {
      out.append(text.substr(i, length));
    } else {
      // One "_" stands for the whole character, however many bytes it takes.
      out.push_back('_');
    }
    i += length;
  }
  return out;
}

std::string video_export_filename(const core::Json& workflow, std::string_view node_id, const ExportSubject& video,
                                  const std::optional<std::string>& pattern, bool compressed) {
  ExportNameTokens tokens = export_name_tokens(workflow, node_id, video);
  tokens["name"] = video.name;
  std::string chosen = pattern ? core::strip_text(*pattern) : std::string();
  if (chosen.empty()) chosen = std::string(DEFAULT_EXPORT_FILENAME_PATTERN) + (compressed ? "_compressed" : "");
  // The test ignores ASCII case, so a pattern "clip.MP4" becomes "clip" before the tokens are
  // filled in.
  if (ends_with_mp4(chosen)) chosen.resize(chosen.size() - 4);
  const std::string rendered = render_export_name(chosen, tokens);
  // The component is taken first because `file_safe` would turn separators into "_" and join
  // folder names to the file name: "x/my:clip. " gives "my_clip".
  std::string name = strip_spaces_and_dots(file_safe(core::last_path_component(rendered)));
  if (name.empty()) name = "video";
  return name + ".mp4";
}

}  // namespace tessary::exports
