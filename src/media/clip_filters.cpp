/*
 * Matches ffmpeg filter and overlay position texts against fixed shapes; apart from trimming a
 * filter, the text is never altered. checked_effect_filter cuts the trimmed text at its first "="
 * into a name and arguments, finds the table row for that name and stream, and passes the
 * arguments to arguments_match, which splits them at colons and runs the row's check on each
 * value. check_overlay_position uses the same token scanner, is_expression, as the pad and crop
 * checks. The helpers work on views into the caller's text, so nothing they produce may outlive
 * it. The one piece of shared state is the rule table, which is constant once built.
 */
#include "media/clip_filters.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/text_rules.hpp"

namespace tessary::media {

namespace {

// Used when the text is not even one named filter: empty, holding ";", or with a malformed name.
// An unknown name or a wrong argument gets a message that names the filter instead.
constexpr const char* FILTER_MESSAGE = "Effect filters must be nonempty single FFmpeg filters";
constexpr const char* POSITION_MESSAGE = "Overlay positions must be single FFmpeg expressions";
constexpr const char* POSITION_VOCABULARY =
    "Overlay positions may only use numbers, main_w, main_h, overlay_w, overlay_h, "
    "+ - * / and parentheses";

// ---------------------------------------------------------------------------
// Argument shapes.

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The underscore counts as a letter so that main_w or force_original_aspect_ratio is read as one
// word.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

std::size_t skip_digits(std::string_view text, std::size_t i) {
  while (i < text.size() && is_digit(text[i])) ++i;
  // An unchanged index means there was no digit at i; is_plain_decimal relies on this to detect a
  // missing part.
  return i;
}

// digits, optionally followed by a point and digits.
bool is_plain_decimal(std::string_view text) {
  std::size_t i = skip_digits(text, 0);
  // At least one digit must come before the point, so ".5" is refused, and so is a sign.
  if (i == 0) return false;
  if (i < text.size() && text[i] == '.') {
    const std::size_t j = skip_digits(text, i + 1);
    // A point needs digits after it: in "11." the second scan stops where it began, and the text
    // is refused.
    if (j == i + 1) return false;
    i = j;
  }
  return i == text.size();
}

bool is_count(std::string_view text) {
  // Eighteen digits at most keeps the value below 10^18, which fits a signed 64-bit integer.
  // Leading zeros are allowed, which is_number needs for exponents such as "03".
  return !text.empty() && text.size() <= 18 && std::all_of(text.begin(), text.end(), is_digit);
}

// The general and shortest round-trip number forms the nodes write:
// "-25.2", "7.75e+03", "1e-05", "11.0".
bool is_number(std::string_view text) {
  // Only one minus is removed, so "--5" fails at its second sign and a lone "-" fails as empty.
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) return is_plain_decimal(text);
  if (!is_plain_decimal(text.substr(0, e))) return false;
  std::string_view exponent = text.substr(e + 1);
  // The exponent must carry a sign, as in the forms listed above: "7.75e+03" splits into "7.75"
  // and "+03" and passes, while "1e5" is refused.
  if (exponent.empty() || (exponent.front() != '+' && exponent.front() != '-')) return false;
  exponent.remove_prefix(1);
  return is_count(exponent);
}

// Tests the sign before is_number, which would accept a leading minus. Zero passes.
bool is_unsigned_number(std::string_view text) { return !text.empty() && text.front() != '-' && is_number(text); }

bool is_pts_rate(std::string_view text) {
  constexpr std::string_view prefix = "PTS/";
  return text.starts_with(prefix) && is_unsigned_number(text.substr(prefix.size()));
}

bool is_decibels(std::string_view text) {
  // The unit is optional: "-18dB" and "-18" both reach is_number as "-18". A bare "dB" leaves
  // empty text and is refused.
  if (text.ends_with("dB")) text.remove_suffix(2);
  return is_number(text);
}

bool is_aspect_mode(std::string_view text) { return text == "increase" || text == "decrease"; }
bool is_turn(std::string_view text) { return text == "clock" || text == "cclock"; }

// A colour name, "#RRGGBB" / "0xRRGGBB", optionally with "@alpha".
bool is_colour(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return is_digit(c) || is_letter(c) || c == '#' || c == '@' || c == '.';
  });
}

// An arithmetic expression over numbers, the given variable and function
// names, + - * / and parentheses. With `escaped_commas`, "\," separates
// function arguments (the only form a comma may take inside a filter option).
bool is_expression(std::string_view text, std::initializer_list<std::string_view> names, bool escaped_commas) {
  // Scans left to right, taking one number, word, operator or escaped comma at a time, and carries
  // nothing from one token to the next. White space matches no branch and is refused.
  if (text.empty()) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_digit(c)) {
      std::size_t j = i;
      while (j < text.size() && (is_digit(text[j]) || text[j] == '.')) ++j;
      // The run takes in digits and points together, so "1.2.3" is tested as one number and
      // refused instead of being read as two.
      if (!is_plain_decimal(text.substr(i, j - i))) return false;
      i = j;
    } else if (is_letter(c)) {
      std::size_t j = i;
      while (j < text.size() && (is_letter(text[j]) || is_digit(text[j]))) ++j;
      const std::string_view word = text.substr(i, j - i);
      // The whole word must be in the list: with main_w allowed, "main_wx" is still refused. This
      // also keeps out function names that the caller did not list.
      if (std::find(names.begin(), names.end(), word) == names.end()) return false;
      i = j;
    } else if (c == '+' || c == '-' || c == '*' || c == '/' || c == '(' || c == ')') {
      ++i;
    } else if (escaped_commas && c == '\\' && i + 1 < text.size() && text[i + 1] == ',') {
      // Backslash and comma are consumed as a pair. A comma without the backslash falls through to
      // the refusal below, since it would end the filter in a graph.
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

bool is_pad_offset(std::string_view text) { return is_expression(text, {"ow", "iw", "oh", "ih"}, false); }

// The reframe node's piecewise-linear crop position: a single-quoted
// expression of the time t built with if() and lt().
bool is_quoted_time_expression(std::string_view text) {
  // The length test stops a single quote character from serving as both the opening and the
  // closing quote. A further quote inside is refused by is_expression, as it is not in the
  // vocabulary.
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return false;
  return is_expression(text.substr(1, text.size() - 2), {"if", "lt", "t"}, true);
}

// ---------------------------------------------------------------------------
// Filter rules.

using Check = bool (*)(std::string_view);

struct KeyRule {
  std::string_view key;
  Check check;
};

// One accepted filter. A form fixes the number of positional options and the check for each. The
// keys are all optional, and one that is not listed is refused.
struct FilterRule {
  std::string_view name;
  FilterStream stream;
  bool bare = false;                      // the name alone is a whole filter
  std::vector<std::vector<Check>> forms;  // accepted lists of positional options
  std::vector<KeyRule> keys;              // named options, each at most once
};

// In the rows, forms written {{}} hold one empty form, meaning no positional options, so named
// ones can follow. Forms written {} hold none, so no arguments can match and the filter passes
// only bare, as with hflip. The static table is built on the first call, and C++ makes that
// initialisation thread-safe.
const std::vector<FilterRule>& filter_rules() {
  using S = FilterStream;
  static const std::vector<FilterRule> rules = {
      // video
      {"setpts", S::video, false, {{is_pts_rate}}, {}},
      {"scale", S::video, false, {{is_count, is_count}}, {{"force_original_aspect_ratio", is_aspect_mode}}},
      {"setsar", S::video, false, {{is_unsigned_number}}, {}},
      {"crop",
       S::video,
       false,
       {{is_count, is_count}, {is_count, is_count, is_count, is_count}},
       {{"x", is_quoted_time_expression}, {"y", is_quoted_time_expression}}},
      {"pad", S::video, false, {{is_count, is_count, is_pad_offset, is_pad_offset}}, {{"color", is_colour}}},
      {"transpose", S::video, false, {{is_turn}}, {}},
      {"hflip", S::video, true, {}, {}},
      {"vflip", S::video, true, {}, {}},
      {"null", S::video, true, {}, {}},
      {"colorchannelmixer", S::video, false, {{}}, {{"rr", is_number}, {"gg", is_number}, {"bb", is_number}}},
      {"eq", S::video, false, {{}}, {{"brightness", is_number}, {"contrast", is_number}, {"saturation", is_number}}},
      {"colorbalance", S::video, false, {{}}, {{"rs", is_number}, {"bs", is_number}}},
      // audio
      {"atempo", S::audio, false, {{is_unsigned_number}}, {}},
      {"afftdn",
       S::audio,
       false,
       {{}},
       {{"nr", is_number}, {"nf", is_number}, {"tn", is_number}, {"ad", is_number}, {"gs", is_number}}},
      {"highpass", S::audio, false, {{}}, {{"f", is_unsigned_number}}},
      {"lowpass", S::audio, false, {{}}, {{"f", is_unsigned_number}}},
      {"acompressor", S::audio, false, {{}}, {{"threshold", is_decibels}, {"ratio", is_unsigned_number}}},
      {"loudnorm", S::audio, false, {{}}, {{"I", is_number}, {"TP", is_number}, {"LRA", is_number}}},
  };
  return rules;
}

struct Option {
  std::string_view key;  // empty for a positional option
  std::string_view value;
};

// Splits "a:b:k=v:x='...'" at the colons outside single quotes. False for an
// empty option or an unclosed quote.
bool split_options(std::string_view args, std::vector<Option>& out) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == '\'') {
      quoted = !quoted;
    } else if (args[i] == ':' && !quoted) {
      parts.push_back(args.substr(start, i - start));
      start = i + 1;
    }
  }
  if (quoted) return false;
  // The last option has no colon after it, so it is added once the loop is done.
  parts.push_back(args.substr(start));
  for (std::string_view part : parts) {
    if (part.empty()) return false;
    const std::size_t eq = part.find('=');
    const std::size_t quote = part.find('\'');
    // An "=" makes a named option only when it comes before any quote; one inside quotes belongs
    // to the value. "608:1080:x='if(lt(t\,2)\,0\,100)'" gives two positional options and the key
    // x.
    if (eq != std::string_view::npos && (quote == std::string_view::npos || eq < quote)) {
      if (eq == 0) return false;
      out.push_back({part.substr(0, eq), part.substr(eq + 1)});
    } else {
      out.push_back({{}, part});
    }
  }
  return true;
}

bool arguments_match(const FilterRule& rule, std::string_view args) {
  std::vector<Option> options;
  if (!split_options(args, options)) return false;

  // Positional options come first; a positional one after a named one is not
  // a shape any node writes.
  std::size_t positional = 0;
  while (positional < options.size() && options[positional].key.empty()) ++positional;

  // The number of positional options must equal the form's size exactly, so crop takes two or four
  // counts but not three.
  const bool form_matches = std::any_of(rule.forms.begin(), rule.forms.end(), [&](const auto& form) {
    if (form.size() != positional) return false;
    for (std::size_t i = 0; i < positional; ++i) {
      if (!form[i](options[i].value)) return false;
    }
    return true;
  });
  if (!form_matches) return false;

  std::vector<std::string_view> seen;
  for (std::size_t i = positional; i < options.size(); ++i) {
    const Option& option = options[i];
    // A positional option after a named one ends up here, because the count above stopped at the
    // first key.
    if (option.key.empty()) return false;
    // Refuses a repeated key even when both values would pass, so no setting is given twice.
    if (std::find(seen.begin(), seen.end(), option.key) != seen.end()) return false;
    seen.push_back(option.key);
    const auto rule_key =
        std::find_if(rule.keys.begin(), rule.keys.end(), [&](const KeyRule& k) { return k.key == option.key; });
    if (rule_key == rule.keys.end() || !rule_key->check(option.value)) return false;
  }
  return true;
}

bool is_filter_name(std::string_view name) {
  return !name.empty() && name.size() <= 40 && is_letter(name.front()) &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_letter(c) || is_digit(c); });
}

}  // namespace

// Callers should keep the returned text rather than their argument, since the checks ran on the
// trimmed copy.
std::string checked_effect_filter(std::string_view filter, FilterStream stream) {
  const std::string stripped = core::strip_text(filter);
  const std::string_view text = stripped;
  if (text.empty() || text.find(';') != std::string_view::npos) throw ValueError(FILTER_MESSAGE);

  // Without "=", find gives npos and substr takes the whole text as the name. "scale=1:2,null"
  // passes the name test but fails later, because "2,null" is not a count.
  const std::size_t eq = text.find('=');
  const std::string_view name = text.substr(0, eq);
  // A name that is not a plain word ("null,movie", "[in]scale") is a chain or
  // a graph, never one filter.
  if (!is_filter_name(name)) throw ValueError(FILTER_MESSAGE);

  const char* stream_word = stream == FilterStream::video ? "video" : "audio";
  const auto& rules = filter_rules();
  // Name and stream must both match, so atempo among the video filters is reported as an
  // unsupported video filter.
  const auto rule = std::find_if(rules.begin(), rules.end(),
                                 [&](const FilterRule& r) { return r.name == name && r.stream == stream; });
  if (rule == rules.end()) {
    throw ValueError("Unsupported " + std::string(stream_word) + " filter: " + std::string(name));
  }
  const bool accepted = eq == std::string_view::npos ? rule->bare : arguments_match(*rule, text.substr(eq + 1));
  if (!accepted) {
    throw ValueError("Unsupported arguments for the " + std::string(stream_word) + " filter " + std::string(name));
  }
  return std::string(text);
}

// Nothing is trimmed here, so surrounding spaces are refused. "main_h-overlay_h-main_h*0.08"
// passes as three listed words, a number and operators. Empty text or a ";" gets the first
// message, and other unlisted characters or words get the vocabulary message.
void check_overlay_position(std::string_view expression) {
  if (expression.empty() || expression.find(';') != std::string_view::npos) {
    throw ValueError(POSITION_MESSAGE);
  }
  if (!is_expression(expression, {"main_w", "main_h", "overlay_w", "overlay_h"}, false)) {
    throw ValueError(POSITION_VOCABULARY);
  }
}

}  // namespace tessary::media
