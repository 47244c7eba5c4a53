/*
 * Decides which JSON values may enter a diagnostics record and reduces some others to a permitted
 * form. The functions taking JSON check the value's type first and then work on its string by
 * reference, often through a twin that takes plain text and can also be called without JSON. The
 * text checks rest on a few ASCII character tests or on an exact, case-sensitive match against a
 * closed list. Predicates only answer yes or no, while the reducers return the value to store, or
 * in some cases nothing. No state is kept between calls.
 */
#include "diagnostics/diagnostics_rules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/json_rules.hpp"
#include "core/text_rules.hpp"

namespace tessary::diagnostics {

using core::Json;

namespace {

// Explicit ranges keep these tests independent of the locale, and bytes outside ASCII fail them
// whether char is signed or not.
bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) noexcept { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_lower_word_char(char c) noexcept { return (c >= 'a' && c <= 'z') || is_ascii_digit(c); }
bool is_name_punct(char c) noexcept { return c == '_' || c == '.' || c == ':' || c == '-'; }

bool is_lower_hex_of_length(std::string_view text, std::size_t length) noexcept {
  return text.size() == length && std::all_of(text.begin(), text.end(), is_lower_hex);
}

bool in_set(std::string_view text, std::initializer_list<std::string_view> names) noexcept {
  return std::find(names.begin(), names.end(), text) != names.end();
}

// The type test must come first: get_ref throws on a value that is not a string, and an exception
// leaving a noexcept function ends the process.
bool string_in_set(const Json& value, std::initializer_list<std::string_view> names) noexcept {
  return value.is_string() && in_set(value.get_ref<const std::string&>(), names);
}

// The declared size must match the number of names. A spare slot would be an empty view, which
// would equal the empty last part of a name such as "Foo.".
constexpr std::array<std::string_view, 11> ERROR_CLASSES = {
    "OSError",         "TypeError",         "ValueError",    "RuntimeError",   "TimeoutError",     "ConnectionError",
    "PermissionError", "FileNotFoundError", "ProviderError", "ExecutionError", "JobCancelledError"};

bool contains(std::string_view text, std::string_view part) noexcept {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

bool is_event_name_text(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_lower_word_char(c) || is_name_punct(c); });
}

bool is_event_name(const Json& value) noexcept {
  return value.is_string() && is_event_name_text(value.get_ref<const std::string&>());
}

bool is_token_text(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || is_name_punct(c); });
}

bool is_token(const Json& value) noexcept {
  return value.is_string() && is_token_text(value.get_ref<const std::string&>());
}

bool is_reference_text(std::string_view text) noexcept { return is_lower_hex_of_length(text, 64); }

bool is_reference(const Json& value) noexcept {
  return value.is_string() && is_reference_text(value.get_ref<const std::string&>());
}

bool is_signature(const Json& value) noexcept {
  return value.is_string() && is_lower_hex_of_length(value.get_ref<const std::string&>(), 16);
}

double number_value(const Json& value) noexcept {
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and
  // reading a number above the signed 64-bit range as signed would turn it negative.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return 0.0;
}

bool is_bounded_number(const Json& value, double limit) noexcept {
  // Needed because number_value gives 0.0 for anything that is not a number, which would otherwise
  // pass as in range.
  if (!value.is_number()) return false;
  const double number = number_value(value);
  return std::isfinite(number) && number >= 0.0 && number <= limit;
}

bool is_integer_between(const Json& value, std::int64_t low, std::int64_t high) noexcept {
  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    // Negative bounds must not be cast to unsigned. A high of -1 would become the largest 64-bit
    // value and admit everything, so it is refused first; a low of 0 or less is met by any
    // unsigned number.
    return high >= 0 && number <= static_cast<std::uint64_t>(high) &&
           (low <= 0 || number >= static_cast<std::uint64_t>(low));
  }
  if (value.is_number_integer()) {
    const std::int64_t number = value.get<std::int64_t>();
    return number >= low && number <= high;
  }
  return false;
}

bool is_count(const Json& value) noexcept { return is_integer_between(value, 0, MAX_DIAGNOSTIC_COUNT); }

bool is_known_provider(const Json& value) noexcept {
  return string_in_set(value, {"FAL", "Krea", "Gemini", "OpenAI", "Recraft", "Magnific", "Anthropic", "External"});
}

// Matching is case-sensitive, so "openai" is a token but not a known name and becomes "External",
// while "Open AI" has a space and gives nothing.
std::optional<std::string> provider_value(const Json& value) {
  if (is_known_provider(value)) return value.get<std::string>();
  if (is_token(value)) return std::string("External");
  return std::nullopt;
}

std::optional<std::string> reduce_error_type_text(std::string_view text) {
  if (text.empty() || text.size() > 80 || !is_ascii_letter(text.front())) return std::nullopt;
  for (char c : text) {
    if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '.')) return std::nullopt;
  }
  const std::size_t dot = text.rfind('.');
  // Only the part after the last dot is classified, so a module name cannot decide the result:
  // "httpx.DecodingError" is judged as "DecodingError" and becomes "ExecutionError", not
  // "ConnectionError".
  const std::string_view last = dot == std::string_view::npos ? text : text.substr(dot + 1);
  // Exact names win before any substring test. This keeps "TypeError" as it is, although "type"
  // below leads to "ValueError", and means that reducing an already reduced name changes nothing.
  for (std::string_view name : ERROR_CLASSES) {
    if (last == name) return std::string(name);
  }
  std::string lowered(last);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  // The order of these tests decides names that match several: "ProviderTimeoutError" becomes
  // "TimeoutError" because "timeout" is looked for before "provider".
  if (contains(lowered, "timeout")) return std::string("TimeoutError");
  if (contains(lowered, "connection") || contains(lowered, "ssl") || contains(lowered, "http")) {
    return std::string("ConnectionError");
  }
  if (contains(lowered, "permission")) return std::string("PermissionError");
  if (contains(lowered, "notfound") || contains(lowered, "not_found") || contains(lowered, "missingfile")) {
    return std::string("FileNotFoundError");
  }
  if (contains(lowered, "validation") || contains(lowered, "value") || contains(lowered, "type")) {
    return std::string("ValueError");
  }
  if (contains(lowered, "cancelled") || contains(lowered, "canceled")) return std::string("JobCancelledError");
  if (contains(lowered, "provider")) return std::string("ProviderError");
  if (contains(lowered, "runtime")) return std::string("RuntimeError");
  // A well-formed name that matches nothing, such as "KeyError", still yields a class, so an empty
  // result always means malformed input.
  return std::string("ExecutionError");
}

std::optional<std::string> reduce_error_type(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return reduce_error_type_text(value.get_ref<const std::string&>());
}

bool is_error_class(const Json& value) noexcept {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::find(ERROR_CLASSES.begin(), ERROR_CLASSES.end(), text) != ERROR_CLASSES.end();
}

bool is_route(std::string_view text) noexcept {
  if (text == "/" || text == "/static") return true;
  if (text.size() > 160 || text.substr(0, 4) != "/api") return false;
  std::size_t i = 4;
  // Each round consumes one slash and one segment. "/api" alone skips the loop and passes, "/apix"
  // fails for lack of a slash, and "/api/jobs/{job_id}" takes two rounds.
  while (i < text.size()) {
    if (text[i] != '/') return false;
    ++i;
    // Refuses a trailing slash, as in "/api/", and guards the read of text[i] below.
    if (i >= text.size()) return false;
    if (text[i] == '{') {
      ++i;
      if (i >= text.size() || !(text[i] >= 'a' && text[i] <= 'z')) return false;
      while (i < text.size() && (is_lower_word_char(text[i]) || text[i] == '_')) ++i;
      if (i >= text.size() || text[i] != '}') return false;
      ++i;
    } else {
      // A segment cannot start with a digit, so a path holding a numeric id, such as
      // "/api/jobs/42", is not a route.
      if (!(text[i] >= 'a' && text[i] <= 'z')) return false;
      while (i < text.size() && (is_lower_word_char(text[i]) || text[i] == '_' || text[i] == '-')) ++i;
    }
  }
  return true;
}

std::string route_value(const Json& value) {
  if (value.is_string() && is_route(value.get_ref<const std::string&>())) return value.get<std::string>();
  // This word fails is_route itself, so applying the function to a stored "unmatched" gives the
  // same word again.
  return "unmatched";
}

bool is_http_method(std::string_view text) noexcept {
  return in_set(text, {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"});
}

// Holds every name of is_job_status_text plus four more. The lists are separate, so a new job
// status has to be added to both to pass both.
bool is_lifecycle_status(const Json& value) noexcept {
  return string_in_set(value, {"ok", "error", "degraded", "completed", "queued", "running", "done", "partial", "failed",
                               "cancelled", "interrupted"});
}

bool is_job_status_text(std::string_view text) noexcept {
  return in_set(text, {"queued", "running", "done", "partial", "failed", "cancelled", "interrupted"});
}

bool is_job_status(const Json& value) noexcept {
  return value.is_string() && is_job_status_text(value.get_ref<const std::string&>());
}

bool is_open_job_status(std::string_view text) noexcept { return text == "queued" || text == "running"; }

bool is_provider_outcome(const Json& value) noexcept { return string_in_set(value, {"completed", "error"}); }

bool is_workflow_save_stage(const Json& value) noexcept {
  return string_in_set(value, {"armed", "attempted", "submitted", "confirmed", "failed", "mismatch", "name_conflict"});
}

bool is_workflow_save_source(const Json& value) noexcept {
  return string_in_set(value, {"header", "shortcut", "save_dialog", "workflow_switch", "workflow_switch_save_as",
                               "workspace_conflict", "unknown"});
}

std::optional<Json> artifact_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  Json kept = Json::array();
  std::vector<std::string> seen;
  for (const Json& item : value) {
    // Only kept references count towards the limit, so invalid items and duplicates use up no
    // places. The limit also keeps the linear search below short.
    if (seen.size() >= MAX_ARTIFACT_IDS) break;
    if (!is_reference(item)) continue;
    const auto& text = item.get_ref<const std::string&>();
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
    seen.push_back(text);
    kept.push_back(text);
  }
  // A list without a valid reference gives an empty array, which differs from the empty optional
  // returned for a value that is not a list.
  return kept;
}

double round_to_places(double value, int places) {
  // Infinity and NaN come back unchanged and never reach the decimal rounding.
  if (!std::isfinite(value)) return value;
  return core::round_half_even(value, places);
}

Json sorted_keys(const Json& record) { return core::sorted_members(record); }

}  // namespace tessary::diagnostics
