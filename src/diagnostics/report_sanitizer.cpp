/*
 * Turns raw JSON into an error report by building a new object, so an input member that no check
 * asks for cannot reach the output. `sanitize` first settles whether the input is refused, then
 * fills the fixed members, using fallbacks for bad values, and last adds optional members, which
 * are left out when they fail. The value-form predicates near the end serve both the helpers and
 * outside callers. The contract is passed down by reference; only the one-argument overload reads
 * the process-wide one. The digest functions stand apart and accept any JSON value, sanitized or
 * not.
 */
#include "diagnostics/report_sanitizer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/json_rules.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"

namespace tessary::diagnostics {

using core::Json;

// The sanitizer's helpers live in a namespace of their own: in a unity batch
// they would otherwise meet the neighbours' file-local helpers of the same
// names.
namespace report_sanitizer_detail {
namespace {

// The three array limits count input entries looked at, not entries kept. If the first 16 of 20
// timings are malformed, the result is empty even when the last four are good.
constexpr std::size_t MAX_TIMINGS = 16;
constexpr std::size_t MAX_CAUSES = 4;
constexpr std::size_t MAX_FRAMES = 8;
constexpr std::int64_t MAX_TIMING_MS = 3'600'000;
// Bounds frame columns as well as lines.
constexpr std::int64_t MAX_FRAME_LINE = 1'000'000;

// Plain range tests do not depend on the locale and accept negative `char` values, which
// `std::isxdigit` does not.
bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// True for empty text, so callers test the length first.
bool all_hex(std::string_view text) noexcept { return std::all_of(text.begin(), text.end(), is_hex); }

// Groups of 1-3 decimal digits separated by "."; true when their count lies
// within [fewest, most].
bool is_dotted_digits(std::string_view text, std::size_t fewest, std::size_t most) noexcept {
  std::size_t groups = 0;
  std::size_t run = 0;
  // Runs one step past the end so that the last group is closed by the same branch as a dot.
  // "1.2.3" closes three groups; "", "1..2" and "1.2." each meet a closing step with `run` at 0
  // and fail.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (run == 0 || run > 3) return false;
      ++groups;
      run = 0;
    } else if (is_digit(text[i])) {
      ++run;
    } else {
      return false;
    }
  }
  return groups >= fewest && groups <= most;
}

// Accepts null so that lookup results can be passed straight in. The type test must come before
// `get_ref`, which throws when the value is not a string.
bool listed(const Json* value, const NameSet& names) {
  return value != nullptr && value->is_string() && names.contains(value->get_ref<const std::string&>());
}

// Members every report has; the contract's open tables may not replace them.
constexpr std::array<std::string_view, 19> FIXED_MEMBERS = {
    "schema_version", "occurrence_id", "occurred_at", "app_version", "build_id",  "platform", "architecture",
    "phase",          "category",      "code",        "provider",    "operation", "model",    "recovered_from",
    "request_ids",    "settings",      "timings",     "causes",      "frames"};

bool is_fixed_member(std::string_view name) noexcept {
  return std::find(FIXED_MEMBERS.begin(), FIXED_MEMBERS.end(), name) != FIXED_MEMBERS.end();
}

// Matching is exact and case-sensitive: "Windows" is not "windows" and yields `otherwise`, as do a
// null pointer and a value that is not a string.
Json one_of(const Json* value, std::initializer_list<const char*> allowed, const char* otherwise) {
  if (value != nullptr && value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    for (const char* candidate : allowed) {
      if (text == candidate) return text;
    }
  }
  return otherwise;
}

// Bad identities are dropped one by one and the result is always an object, possibly empty. Letter
// case is kept as given, unlike the report's own identity.
Json request_ids_of(const Json* value) {
  Json ids = Json::object();
  if (value == nullptr || !value->is_object()) return ids;
  for (const char* name : {"local", "service", "provider"}) {
    const std::string* id = core::text_member(*value, name);
    if (id != nullptr && is_request_id(*id)) ids[name] = *id;
  }
  // A managed run must have the occurrence form; the wider request forms, such as "req_" with
  // digits, are not accepted here.
  const std::string* run = core::text_member(*value, "managed_run");
  if (run != nullptr && is_occurrence_id(*run)) ids["managed_run"] = *run;
  return ids;
}

Json settings_of(const Json* value, const DiagnosticContract& contract) {
  Json settings = Json::object();
  if (value == nullptr || !value->is_object()) return settings;
  // Walks the contract's names rather than the input's, so the work is bounded by the contract and
  // unknown settings are never visited.
  for (const auto& [name, allowed] : contract.setting_enums) {
    // Indexing a const object requires the key to exist; `listed` has just shown that it does.
    if (listed(core::find_member(*value, name), allowed)) settings[name] = (*value)[name];
  }
  for (const auto& [name, range] : contract.setting_numbers) {
    const Json* number = core::find_member(*value, name);
    if (number != nullptr && is_integer_within(*number, range.lower, range.upper)) settings[name] = *number;
  }
  return settings;
}

// Keeps the order of the input and skips an entry unless both phase and duration pass; a duration
// of 0 is valid.
Json timings_of(const Json* value, const DiagnosticContract& contract) {
  Json timings = Json::array();
  if (value == nullptr || !value->is_array()) return timings;
  const std::size_t count = std::min(value->size(), MAX_TIMINGS);
  for (std::size_t i = 0; i < count; ++i) {
    const Json& entry = (*value)[i];
    if (!entry.is_object()) continue;
    const Json* phase = core::find_member(entry, "phase");
    const Json* duration = core::find_member(entry, "duration_ms");
    if (!listed(phase, contract.phases) || duration == nullptr || !is_integer_within(*duration, 0, MAX_TIMING_MS)) {
      continue;
    }
    timings.push_back(Json{{"phase", *phase}, {"duration_ms", *duration}});
  }
  return timings;
}

// The two members fail differently: an unlisted type drops the whole cause, while a missing or
// unlisted code keeps the cause and becomes "unexpected_error".
Json causes_of(const Json* value, const DiagnosticContract& contract) {
  Json causes = Json::array();
  if (value == nullptr || !value->is_array()) return causes;
  const std::size_t count = std::min(value->size(), MAX_CAUSES);
  for (std::size_t i = 0; i < count; ++i) {
    const Json& entry = (*value)[i];
    if (!entry.is_object()) continue;
    const Json* type = core::find_member(entry, "type");
    if (!listed(type, contract.error_types)) continue;
    const Json* code = core::find_member(entry, "code");
    causes.push_back(Json{{"type", *type}, {"code", listed(code, contract.codes) ? *code : Json("unexpected_error")}});
  }
  return causes;
}

Json frames_of(const Json* value, const DiagnosticContract& contract) {
  Json frames = Json::array();
  if (value == nullptr || !value->is_array()) return frames;
  const std::size_t count = std::min(value->size(), MAX_FRAMES);
  for (std::size_t i = 0; i < count; ++i) {
    const Json& entry = (*value)[i];
    if (!entry.is_object()) continue;
    const Json* path = core::find_member(entry, "path");
    const Json* line = core::find_member(entry, "line");
    const Json* column = core::find_member(entry, "column");
    if (!listed(path, contract.source_paths) || line == nullptr || !is_integer_within(*line, 1, MAX_FRAME_LINE)) {
      continue;
    }
    // A missing column is tolerated and becomes 0 below, but a column that is present and out of
    // range, or not an integer, drops the whole frame.
    if (column != nullptr && !is_integer_within(*column, 0, MAX_FRAME_LINE)) continue;
    frames.push_back(Json{{"path", *path}, {"line", *line}, {"column", column != nullptr ? *column : Json(0)}});
  }
  return frames;
}

// Adds up to three members to a report already built. Each is judged by itself, so a bad trigger
// does not stop the count or the nodes from being kept.
void add_estimate_fields(Json& report, const Json& raw, const DiagnosticContract& contract) {
  const auto& estimate = contract.estimate_context;
  const Json* trigger = core::find_member(raw, "estimate_trigger");
  if (listed(trigger, estimate.triggers)) report["estimate_trigger"] = *trigger;
  const Json* count = core::find_member(raw, "estimate_uncovered_count");
  if (count != nullptr && is_integer_within(*count, 0, estimate.max_count)) report["estimate_uncovered_count"] = *count;

  const Json* nodes = core::find_member(raw, "estimate_uncovered_nodes");
  // Without an array the member is left out; an array with no usable entry still yields an empty
  // array.
  if (nodes == nullptr || !nodes->is_array()) return;
  const NameSet* reasons = contract.diagnostic_enum("validation_reason");
  Json kept = Json::array();
  std::unordered_set<std::string> taken;
  const std::size_t limit = std::min<std::size_t>(nodes->size(), static_cast<std::size_t>(estimate.max_nodes));
  for (std::size_t i = 0; i < limit; ++i) {
    const Json& entry = (*nodes)[i];
    if (!entry.is_object()) continue;
    const std::string* id = core::text_member(entry, "node_id");
    if (id == nullptr || !is_occurrence_id(*id)) continue;
    // Lowercasing before the insertion makes identities that differ only in letter case
    // duplicates. The first entry wins, even if a later one carries a reason that the first lacks.
    std::string node_id = core::ascii_lower(*id);
    if (!taken.insert(node_id).second) continue;
    Json node = Json::object();
    node["node_id"] = node_id;
    const Json* type = core::find_member(entry, "node_type");
    // An unlisted type does not cost the node its place, whereas a bad identity does.
    node["node_type"] = listed(type, estimate.node_types) ? *type : Json("unknown");
    const Json* reason = core::find_member(entry, "validation_reason");
    // `reasons` is null when the contract has no "validation_reason" enumeration; nodes are then
    // kept without a reason.
    if (reasons != nullptr && listed(reason, *reasons)) node["validation_reason"] = *reason;
    kept.push_back(std::move(node));
  }
  report["estimate_uncovered_nodes"] = std::move(kept);
}

// Every refusal happens before the first member is written, so a partly filled report is never
// returned. The string pointers refer into `raw`, which must stay unchanged throughout.
Json sanitize(const Json& raw, const DiagnosticContract& contract) {
  if (!raw.is_object()) return nullptr;
  const std::string* occurrence = core::text_member(raw, "occurrence_id");
  const std::string* occurred_at = core::text_member(raw, "occurred_at");
  if (occurrence == nullptr || !is_occurrence_id(*occurrence)) return nullptr;
  if (occurred_at == nullptr || !is_report_timestamp(*occurred_at)) return nullptr;
  const std::string* phase = core::text_member(raw, "phase");
  const std::string* category = core::text_member(raw, "category");
  if (phase == nullptr || !contract.phases.contains(*phase)) return nullptr;
  if (category == nullptr || !contract.categories.contains(*category)) return nullptr;

  // A recovery report is all four facts or none of them.
  const std::string* code = core::text_member(raw, "code");
  const std::string* recovered_from = core::text_member(raw, "recovered_from");
  const bool recovery_phase = *phase == "recovery";
  const bool recovered_category = *category == "recovered";
  const bool recovery_code = code != nullptr && *code == "recovery_completed";
  // Any one recovery fact makes the other three mandatory. A report with phase "execution" that
  // also has text in `recovered_from` is refused outright, not stripped of that member, and so is
  // a "recovery" phase with category "validation".
  if (recovery_phase || recovered_category || recovery_code || recovered_from != nullptr) {
    if (!(recovery_phase && recovered_category && recovery_code && recovered_from != nullptr &&
          is_occurrence_id(*recovered_from))) {
      return nullptr;
    }
  }

  // Nothing is refused from here on. Each name in FIXED_MEMBERS is set below, so readers of a
  // report can count on finding all of them, with fallbacks where the input was unusable.
  Json report = Json::object();
  report["schema_version"] = 1;
  // Folded to lowercase, as `recovered_from` is below, so that a recovery report and the failure
  // it names compare equal as plain text.
  report["occurrence_id"] = core::ascii_lower(*occurrence);
  report["occurred_at"] = *occurred_at;
  const std::string* app_version = core::text_member(raw, "app_version");
  // "1.2" has too few groups and becomes "0.0.0"; the client version further down is omitted
  // instead.
  report["app_version"] = app_version != nullptr && is_version_text(*app_version) ? *app_version : "0.0.0";
  const std::string* build_id = core::text_member(raw, "build_id");
  report["build_id"] = build_id != nullptr && is_build_id(*build_id) ? Json(*build_id) : Json(nullptr);
  report["platform"] = one_of(core::find_member(raw, "platform"), {"macos", "windows", "linux", "unknown"}, "unknown");
  report["architecture"] =
      one_of(core::find_member(raw, "architecture"), {"arm64", "x64", "x86", "unknown"}, "unknown");
  report["phase"] = *phase;
  report["category"] = *category;
  report["code"] = code != nullptr && contract.codes.contains(*code) ? *code : "unexpected_error";
  const Json* provider = core::find_member(raw, "provider");
  report["provider"] = listed(provider, contract.providers) ? *provider : Json(nullptr);
  const Json* operation = core::find_member(raw, "operation");
  report["operation"] = listed(operation, contract.operations) ? *operation : Json("unknown");
  const Json* model = core::find_member(raw, "model");
  report["model"] = listed(model, contract.models) ? *model : Json(nullptr);
  // The recovery check above has already refused malformed text, so null here means an ordinary
  // report without recovery facts.
  report["recovered_from"] = recovered_from != nullptr && is_occurrence_id(*recovered_from)
                                 ? Json(core::ascii_lower(*recovered_from))
                                 : Json(nullptr);
  report["request_ids"] = request_ids_of(core::find_member(raw, "request_ids"));
  report["settings"] = settings_of(core::find_member(raw, "settings"), contract);
  report["timings"] = timings_of(core::find_member(raw, "timings"), contract);
  report["causes"] = causes_of(core::find_member(raw, "causes"), contract);
  report["frames"] = frames_of(core::find_member(raw, "frames"), contract);

  // Statuses outside 100 to 599 are omitted, not clamped: 600 leaves no member at all.
  for (const char* name : {"http_status", "provider_http_status", "upstream_http_status"}) {
    const Json* status = core::find_member(raw, name);
    if (status != nullptr && is_integer_within(*status, 100, 599)) report[name] = *status;
  }
  for (const auto& [name, allowed] : contract.diagnostic_enums) {
    // Without this skip, an enumeration named like a fixed member, say "phase", could overwrite a
    // value already checked above.
    if (is_fixed_member(name)) continue;
    if (listed(core::find_member(raw, name), allowed)) report[name] = raw[name];
  }
  // These numbers are read for browser reports alone; in another phase they are ignored even when
  // in range.
  if (*phase == "browser") {
    for (const auto& [name, range] : contract.browser_numbers) {
      if (is_fixed_member(name)) continue;
      const Json* number = core::find_member(raw, name);
      if (number != nullptr && is_integer_within(*number, range.lower, range.upper)) report[name] = *number;
    }
  }
  const std::string* endpoint = core::text_member(raw, "endpoint");
  // The endpoint must match exactly, so a query string or trailing slash turns the estimate fields
  // off. This step does not copy the endpoint itself; it appears only if the contract's
  // enumerations list it.
  if (*phase == "local_api" && endpoint != nullptr &&
      (*endpoint == "/api/graph/estimate" || *endpoint == "/api/node/estimate")) {
    add_estimate_fields(report, raw, contract);
  }
  const std::string* client_build = core::text_member(raw, "client_build_id");
  if (client_build != nullptr && is_build_id(*client_build)) report["client_build_id"] = *client_build;
  const std::string* client_version = core::text_member(raw, "client_app_version");
  if (client_version != nullptr && is_version_text(*client_version)) report["client_app_version"] = *client_version;
  const std::string* browser_version = core::text_member(raw, "browser_version");
  if (browser_version != nullptr && is_browser_version(*browser_version)) report["browser_version"] = *browser_version;
  const Json* source_module = core::find_member(raw, "source_module");
  // Held to the same path list as the frames.
  if (listed(source_module, contract.source_paths)) report["source_module"] = *source_module;
  return report;
}

}  // namespace
}  // namespace report_sanitizer_detail

namespace rsd = report_sanitizer_detail;

// The length test comes first so that the fixed indexes below stay in range. Index 14 opens the
// third group and holds the version digit; index 19 opens the fourth and holds the variant.
bool is_occurrence_id(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !rsd::is_hex(text[i])) return false;
  }
  const char version = text[14];
  // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves digits as they are, because '8'
  // (0x38) already has that bit.
  const char variant = static_cast<char>(text[19] | 0x20);
  return version >= '1' && version <= '5' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

// The prefixes exclude one another, so once one matches, its own test decides and no later form is
// tried.
bool is_request_id(std::string_view text) noexcept {
  if (text.size() == 32 && rsd::all_hex(text)) return true;
  if (is_occurrence_id(text)) return true;
  if (text.starts_with("req_")) {
    const auto digits = text.substr(4);
    return digits.size() >= 16 && digits.size() <= 64 && rsd::all_hex(digits);
  }
  for (std::string_view prefix : {"kiv-native-", "kiv-incident-", "kiv-diagnostic-"}) {
    if (text.starts_with(prefix)) {
      const auto rest = text.substr(prefix.size());
      return rest.size() == 36 &&
             std::all_of(rest.begin(), rest.end(), [](char c) { return c == '-' || rsd::is_hex(c); });
    }
  }
  return false;
}

std::optional<std::int64_t> report_timestamp_millis(std::string_view text) noexcept {
  // YYYY-MM-DDTHH:MM:SS.mmmZ
  if (text.size() != 24) return std::nullopt;
  // A 'd' stands for one digit and every other character for itself. Passing this check is what
  // lets `number` subtract '0' without testing again.
  constexpr std::string_view layout = "dddd-dd-ddTdd:dd:dd.dddZ";
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] == 'd' ? !rsd::is_digit(text[i]) : text[i] != layout[i]) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  using namespace std::chrono;
  const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                            day{static_cast<unsigned>(number(8, 2))}};
  const int hours = number(11, 2);
  const int minutes = number(14, 2);
  const int seconds = number(17, 2);
  // `ok()` refuses impossible dates such as 30 February or month 13. A seconds value of 60 is
  // refused too, so leap seconds have no valid form.
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  const auto days = sys_days(date).time_since_epoch().count();
  // For "1970-01-02T00:00:01.500Z" days is 1, giving 86,400,000 + 1,000 + 500 = 86,401,500.
  // Earlier dates work as well: the last millisecond of 1969 has days -1 and gives -60,000 +
  // 59,000 + 999 = -1. The 64-bit cast comes first so that the products do not overflow `int`.
  return ((static_cast<std::int64_t>(days) * 24 + hours) * 60 + minutes) * 60'000 +
         static_cast<std::int64_t>(seconds) * 1000 + number(20, 3);
}

bool is_report_timestamp(std::string_view text) noexcept { return report_timestamp_millis(text).has_value(); }

bool is_version_text(std::string_view text) noexcept { return rsd::is_dotted_digits(text, 3, 4); }

// Uppercase digits are refused rather than folded.
bool is_build_id(std::string_view text) noexcept {
  return text.size() >= 7 && text.size() <= 64 && std::all_of(text.begin(), text.end(), rsd::is_lower_hex);
}

// A lone major number such as "17" passes here but not in `is_version_text`.
bool is_browser_version(std::string_view text) noexcept { return rsd::is_dotted_digits(text, 1, 4); }

bool is_integer_within(const Json& value, std::int64_t lower, std::int64_t upper) noexcept {
  // Unsigned storage must be tested first, because `is_number_integer` is true for it as well.
  // Converted to signed, 18446744073709551615 would become -1 and pass a range such as [-1, 5].
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // A negative `upper` rules out every unsigned value, and the test keeps the cast from turning
    // it into a huge limit. A `lower` of 0 or less is met by any of them.
    return upper >= 0 && number <= static_cast<std::uint64_t>(upper) &&
           (lower <= 0 || number >= static_cast<std::uint64_t>(lower));
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    return number >= lower && number <= upper;
  }
  // Booleans, strings and floats end here, so 5.0 is refused although its value is whole.
  return false;
}

std::string new_occurrence_id() { return core::random_uuid4_text(); }

// Null stands both for a refused input and for a failure while building, so callers cannot tell
// the two apart.
Json sanitize_automatic_diagnostic(const Json& raw, const DiagnosticContract& contract) noexcept {
  try {
    return rsd::sanitize(raw, contract);
  } catch (...) {
    // Only resource exhaustion can get here; a report that cannot be built is
    // simply not sent.
    return nullptr;
  }
}

Json sanitize_automatic_diagnostic(const Json& raw) noexcept {
  // The temporary shared pointer lives until the call returns, so the contract stays valid even if
  // another thread installs a new one meanwhile.
  return sanitize_automatic_diagnostic(raw, *packaged_diagnostic_contract());
}

// Sorting first makes the text independent of insertion order: {"b":1,"a":2} gives {"a":2,"b":1}.
// Changing the order or the escaping changes every digest.
std::string diagnostic_digest_form(const Json& value) {
  return core::to_compact_json(core::sorted_members(value), core::JsonEscaping::ascii);
}

std::string diagnostic_digest(const Json& value) { return core::sha256_hex(diagnostic_digest_form(value)); }

}  // namespace tessary::diagnostics
