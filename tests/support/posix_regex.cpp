#include "support/posix_regex.hpp"

#include <regex.h>

#include <stdexcept>

namespace tessary::test {
namespace {

class Compiled {
 public:
  explicit Compiled(const std::string& pattern) {
    if (const int error = regcomp(&regex_, pattern.c_str(), REG_EXTENDED); error != 0) {
      char message[256];
      regerror(error, &regex_, message, sizeof message);
      throw std::invalid_argument("Invalid regular expression \"" + pattern + "\": " + message);
    }
  }
  ~Compiled() { regfree(&regex_); }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  // The spans of the first match in `text` at or after `from` (the whole
  // match, then each group; -1 for a group that took no part), or none.
  // Searched within the whole text, "^" still means its start only, and the
  // text may hold any byte, NUL included.
  std::vector<regmatch_t> find(std::string_view text, std::size_t from) const {
    std::vector<regmatch_t> spans(regex_.re_nsub + 1);
    spans[0].rm_so = static_cast<regoff_t>(from);
    spans[0].rm_eo = static_cast<regoff_t>(text.size());
    const char* bytes = text.data() != nullptr ? text.data() : "";
    if (regexec(&regex_, bytes, spans.size(), spans.data(), REG_STARTEND) != 0) return {};
    return spans;
  }

 private:
  regex_t regex_{};
};

std::string_view span_of(std::string_view text, const regmatch_t& span) {
  return span.rm_so < 0 ? std::string_view() : text.substr(span.rm_so, span.rm_eo - span.rm_so);
}

std::vector<std::string> groups_of(std::string_view text, const std::vector<regmatch_t>& spans) {
  std::vector<std::string> groups;
  for (const regmatch_t& span : spans) groups.emplace_back(span_of(text, span));
  return groups;
}

// Calls `each(spans)` for every match, left to right; after an empty match
// the search moves on by one byte.
template <typename Each>
void for_each_match(std::string_view text, const std::string& pattern, Each each) {
  const Compiled compiled(pattern);
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::vector<regmatch_t> spans = compiled.find(text, from);
    if (spans.empty()) break;
    each(spans);
    const auto start = static_cast<std::size_t>(spans[0].rm_so);
    const auto end = static_cast<std::size_t>(spans[0].rm_eo);
    from = end > start ? end : end + 1;
  }
}

}  // namespace

std::optional<std::vector<std::string>> regex_whole_match(std::string_view text, const std::string& pattern) {
  // The leftmost match is the longest one there: a match of the whole text,
  // if there is one, is the first match found.
  const std::vector<regmatch_t> spans = Compiled(pattern).find(text, 0);
  if (spans.empty() || spans[0].rm_so != 0 || static_cast<std::size_t>(spans[0].rm_eo) != text.size()) {
    return std::nullopt;
  }
  return groups_of(text, spans);
}

std::vector<std::vector<std::string>> regex_all_matches(std::string_view text, const std::string& pattern) {
  std::vector<std::vector<std::string>> matches;
  for_each_match(text, pattern, [&](const std::vector<regmatch_t>& spans) { matches.push_back(groups_of(text, spans)); });
  return matches;
}

std::string regex_replaced(std::string_view text, const std::string& pattern, std::string_view replacement) {
  std::string out;
  std::size_t copied = 0;
  for_each_match(text, pattern, [&](const std::vector<regmatch_t>& spans) {
    out.append(text.substr(copied, spans[0].rm_so - copied));
    for (std::size_t i = 0; i < replacement.size(); ++i) {
      const std::size_t group = i + 1 < replacement.size() ? static_cast<unsigned char>(replacement[i + 1]) - '0' : 0;
      if (replacement[i] == '$' && group >= 1 && group <= 9 && group < spans.size()) {
        out.append(span_of(text, spans[group]));
        ++i;
      } else {
        out += replacement[i];
      }
    }
    copied = static_cast<std::size_t>(spans[0].rm_eo);
  });
  out.append(text.substr(copied));
  return out;
}

}  // namespace tessary::test
