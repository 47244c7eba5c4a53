/*
 * Turns the raw parts of a request into checked values: the body into a JSON object, then single
 * members and query parameters into numbers, texts, booleans, lists or objects. A handler calls
 * json_object_body first and passes its result to the member readers, while the query readers need
 * only the request. Refusals made here are thrown as RequestValidationError, whose location starts
 * with "body" or "query" and, for a single value, ends with its name.
 */
#include "server/request_body.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/text_rules.hpp"
#include "server/api_error.hpp"
#include "server/router.hpp"

namespace tessary::server {

namespace {

std::string_view trim_type_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The refuse helpers must never return: callers go on to use a value as if its check had passed,
// and whole_number_member has no return after its last refusal.
[[noreturn]] void refuse_body(std::string msg, std::string type) {
  throw RequestValidationError({ValidationIssue{{"body"}, std::move(msg), std::move(type)}});
}

[[noreturn]] void refuse_field(std::string_view where, std::string_view name, std::string msg, std::string type) {
  throw RequestValidationError(
      {ValidationIssue{{std::string(where), std::string(name)}, std::move(msg), std::move(type)}});
}

// A number past one end of `range` (`above`: past its maximum).
[[noreturn]] void refuse_beyond(bool above, WholeNumberRange range, std::string_view where, std::string_view name) {
  if (above) {
    refuse_field(where, name, "Input should be less than or equal to " + std::to_string(range.max), "less_than_equal");
  }
  refuse_field(where, name, "Input should be greater than or equal to " + std::to_string(range.min),
               "greater_than_equal");
}

// For a range of 1 to 10, 11 is refused as less_than_equal and 0 as greater_than_equal; both ends
// themselves pass.
std::int64_t within(std::int64_t value, WholeNumberRange range, std::string_view where, std::string_view name) {
  if (value < range.min || value > range.max) refuse_beyond(value > range.max, range, where, name);
  return value;
}

// Folds JSON null into absence, so each reader below needs one pointer test. Zero, false, an empty
// text and an empty list still count as present.
const core::Json* present_member(const core::Json& body, std::string_view name) {
  const core::Json* found = find_member(body, name);
  return found == nullptr || found->is_null() ? nullptr : found;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // Cuts the parameters off before trimming, so "Application/JSON ; charset=utf-8" becomes
  // "application/json". Without a semicolon, find gives npos and substr keeps the whole value.
  const std::string media = core::ascii_lower(trim_type_blanks(content_type.substr(0, content_type.find(';'))));
  const auto slash = media.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == media.size()) return false;
  if (media == "application/json") return true;
  // Accepts suffixed types such as "application/problem+json"; a second slash, as in "a/b/c+json",
  // disqualifies the value.
  return media.size() > 5 && media.ends_with("+json") && media.find('/', slash + 1) == std::string::npos;
}

core::Json json_object_body(HttpRequest& request, JsonBodyOptions options) {
  // Repeated headers are refused outright because the check below judges a single value, and two
  // could disagree about the type.
  if (request.header_count("content-type") > 1) refuse_body("Content-Type must be given once", "content_type");
  // Refused on its headers alone, before a byte of the body is read.
  const auto content_type = request.header("content-type");
  if (content_type && !is_json_content_type(*content_type)) {
    refuse_body("Content-Type must be application/json", "content_type");
  }
  const std::string_view text = request.body();
  // Only a body of zero bytes counts as missing. One made of blanks goes on to the parser, even
  // when the body is optional.
  if (text.empty()) {
    if (options.optional) return core::Json::object();
    refuse_body("Field required", "missing");
  }
  core::Json value;
  try {
    // The byte limit sits one above the text's own length, so that length cannot trip it; nesting
    // depth is the limit that matters here.
    value = core::parse_json(text, core::JsonLimits{.max_bytes = text.size() + 1, .max_depth = options.max_depth});
  } catch (const ValueError& error) {
    refuse_body(error.message(), "json_invalid");  // the reader's fixed messages never echo the input
  }
  if (!value.is_object()) refuse_body("Input should be a JSON object", "dict_type");
  return value;
}

// The text is compared without trimming, unlike in whole_number_query, so a value with a blank
// beside it is refused, as is an empty one.
bool boolean_query(const HttpRequest& request, std::string_view name) {
  const auto text = query_value(request.query, name);
  if (!text) return false;
  const std::string value = core::ascii_lower(*text);
  if (value == "1" || value == "true" || value == "on" || value == "yes" || value == "t" || value == "y") {
    return true;
  }
  if (value == "0" || value == "false" || value == "off" || value == "no" || value == "f" || value == "n") {
    return false;
  }
  throw RequestValidationError({ValidationIssue{
      {"query", std::string(name)}, "Input should be a valid boolean, unable to interpret input", "bool_parsing"}});
}

std::optional<std::int64_t> whole_number_member(const core::Json& body, std::string_view name, WholeNumberRange range) {
  const core::Json* found = present_member(body, name);
  if (found == nullptr) return std::nullopt;
  if (found->is_number_integer()) {
    return within(found->get<std::int64_t>(), range, "body", name);
  }
  if (found->is_number_float()) {
    const double value = found->get<double>();
    // Infinity and NaN must go before the range tests; 3.0 equals its truncation and passes, 3.5
    // does not.
    if (!std::isfinite(value) || std::trunc(value) != value) {
      refuse_field("body", name, "Input should be a valid integer, got a number with a fractional part",
                   "int_from_float");
    }
    // From 2^63 on a double no longer converts; such a number lies outside
    // every range.
    constexpr double TWO_TO63 = 9223372036854775808.0;
    // Casting a double outside the int64 range is undefined behaviour, so this test must precede
    // the cast. The lower bound is strict because -2^63 itself still fits, while +2^63 is already
    // one too many.
    if (value >= TWO_TO63 || value < -TWO_TO63) refuse_beyond(value > 0, range, "body", name);
    return within(static_cast<std::int64_t>(value), range, "body", name);
  }
  refuse_field("body", name, "Input should be a valid integer", "int_type");
}

std::optional<std::int64_t> whole_number_query(const HttpRequest& request, std::string_view name,
                                               WholeNumberRange range) {
  const auto text = query_value(request.query, name);
  if (!text) return std::nullopt;
  const std::string_view digits = trim_type_blanks(*text);
  std::int64_t value = 0;
  // Parsing stops at the first character that is not a digit and still reports success, so "12a"
  // yields 12; comparing end with the end of the text is what refuses it.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // On overflow from_chars still moves past the whole digit run. 99999999999999999999 therefore
  // gets the range message, while the same digits followed by a letter get the parsing one.
  if (error == std::errc::result_out_of_range && end == digits.data() + digits.size()) {
    // A run of digits too long for any whole number: outside every range.
    refuse_beyond(digits.front() != '-', range, "query", name);
  }
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    refuse_field("query", name, "Input should be a valid integer, unable to parse string as an integer", "int_parsing");
  }
  return within(value, range, "query", name);
}

std::optional<std::string> optional_text_body_member(const core::Json& body, std::string_view name) {
  const core::Json* found = present_member(body, name);
  if (found == nullptr) return std::nullopt;
  if (!found->is_string()) refuse_field("body", name, "Input should be a valid string", "string_type");
  return found->get<std::string>();
}

std::optional<bool> optional_boolean_body_member(const core::Json& body, std::string_view name) {
  const core::Json* found = present_member(body, name);
  if (found == nullptr) return std::nullopt;
  if (!found->is_boolean()) refuse_field("body", name, "Input should be a valid boolean", "bool_type");
  return found->get<bool>();
}

std::optional<std::vector<std::string>> optional_text_list_body_member(const core::Json& body, std::string_view name) {
  const core::Json* found = present_member(body, name);
  if (found == nullptr) return std::nullopt;
  if (!found->is_array()) refuse_field("body", name, "Input should be a valid list", "list_type");
  std::vector<std::string> texts;
  texts.reserve(found->size());
  for (const core::Json& item : *found) {
    // One item of another kind refuses the whole list, and the error names the list rather than
    // the item's index.
    if (!item.is_string()) refuse_field("body", name, "Input should be a list of strings", "string_type");
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

std::optional<core::Json> optional_object_body_member(const core::Json& body, std::string_view name) {
  const core::Json* found = present_member(body, name);
  if (found == nullptr) return std::nullopt;
  if (!found->is_object()) refuse_field("body", name, "Input should be a valid dictionary", "dict_type");
  return *found;
}

}  // namespace tessary::server
