/*
 * Keeps a spending history as one JSON object per line in monthly files and answers questions by
 * reading those files again. record() normalizes an event, gives it the local date of its instant
 * and appends it unless its id is already known. query() and guidance() send each line through
 * read_ledger_file() and read_record(), which yield a date, a whole-number amount and labels, or
 * turn the line down. Amounts are added as integers, in micro-dollars or credits, and become JSON
 * numbers on the way out. The mutex covers the files and the set of known ids.
 */
#include "executor/spending_ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/json_numbers.hpp"
#include "core/json_rules.hpp"
#include "core/logging.hpp"
#include "core/text_rules.hpp"
#include "core/time_text.hpp"
#include "settings/settings_document.hpp"

namespace tessary::executor {

using core::Json;
using executor::SpendingLedgerError;
using Days = std::chrono::sys_days;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view EARLIER_ID = "__earlier_activity__";
constexpr std::string_view EARLIER_WORKFLOW = "Earlier activity";
constexpr std::string_view EARLIER_PROJECT = "Earlier activity, unassigned";
constexpr std::string_view UNSAVED_ID = "__unsaved_workflow__";
constexpr std::string_view NO_PROJECT_ID = "__no_project__";
// A ledger line is one flat object; anything nested deeper is no record.
constexpr core::JsonLimits LINE_LIMITS{.max_bytes = 16u << 20, .max_depth = 64};

// ---------------------------------------------------------------------------
// Dates

int digits_at(std::string_view text, std::size_t at, std::size_t count) {
  // Answers -1 at the first character that is not a digit, so signs and spaces are refused too.
  // The caller must make sure the range lies inside the text; parse_date() tests the length first.
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY-MM-DD" as a calendar date; none for anything else or an impossible
// date (2026-13-01, 2026-02-30, year 0).
std::optional<Days> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const int year = digits_at(text, 0, 4);
  const int month = digits_at(text, 5, 2);
  const int day = digits_at(text, 8, 2);
  // The -1 of digits_at() has to be caught before the casts to unsigned below; the year test
  // covers both -1 and year 0.
  if (year < 1 || month < 0 || day < 0) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return Days(date);
}

// Zero padding gives the ten-character form that parse_date() reads back, and lets record() take
// the first seven characters as the month.
std::string date_text(Days days) {
  const std::chrono::year_month_day date(days);
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// The calendar date an instant has in this machine's time zone now.
Days local_date_of(std::time_t seconds) {
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) throw SpendingLedgerError("Spending timestamp is invalid");
  // The tm fields count years from 1900 and months from 0: tm_year 126 with tm_mon 2 is March
  // 2026.
  return Days(std::chrono::year_month_day{std::chrono::year(local.tm_year + 1900),
                                          std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                          std::chrono::day(static_cast<unsigned>(local.tm_mday))});
}

Days local_today() { return local_date_of(std::time(nullptr)); }

// The instant of an "occurred_at" text: "Z" reads as "+00:00", a time
// without a zone is UTC, a bare date is its midnight.
core::TimePoint parse_occurred_at(std::string text) {
  for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at)) text.replace(at, 1, "+00:00");
  // "2026-03-05" becomes "2026-03-05T00:00:00" here and, having no zone, gets "+00:00" below.
  if (text.size() == 10) text += "T00:00:00";
  const std::size_t time_at = text.find('T');
  // The search for a sign starts at the "T", because the hyphens of the date would otherwise pass
  // for an offset.
  const bool zoned = time_at != std::string::npos && text.find_first_of("+-", time_at) != std::string::npos;
  try {
    return core::parse_iso_time(zoned ? text : text + "+00:00");
  } catch (const ValueError&) {
    throw SpendingLedgerError("Spending timestamp is invalid");
  }
}

// ISO-8601 UTC with "Z", microseconds only when not zero.
std::string occurred_text(core::TimePoint instant) {
  std::string text = core::iso_utc_offset(instant);
  if (text.ends_with("+00:00")) text.replace(text.size() - 6, 6, "Z");
  return text;
}

// ---------------------------------------------------------------------------
// Reading

bool blank_line(std::string_view line) {
  // The range from tab to carriage return takes in line feed, vertical tab and form feed as well,
  // so a line holding just a carriage return does not count as unreadable.
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Calls `take` with every object line of the file and answers how many lines
// were unreadable (logged when any). A missing file has no lines.
template <typename Take>
std::int64_t read_ledger_file(const fs::path& path, Take&& take) {
  // The file is read whole and split in memory. A bad line is counted and passed over, so one
  // damaged entry does not hide the records after it. Objects that `take` itself turns down are
  // not in the answer; query() counts those separately.
  std::string bytes;
  try {
    bytes = core::read_file(path);
  } catch (const FileNotFoundError&) {
    return 0;
  }
  std::int64_t skipped = 0;
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    std::size_t end = bytes.find('\n', begin);
    // The last line may lack its newline; `begin` then lands one past the end and the loop stops.
    if (end == std::string::npos) end = bytes.size();
    const std::string_view line(bytes.data() + begin, end - begin);
    begin = end + 1;
    if (blank_line(line)) continue;
    if (!core::is_valid_utf8(line)) {
      ++skipped;
      continue;
    }
    Json value;
    try {
      value = core::parse_json(line, LINE_LIMITS);
    } catch (const ValueError&) {
      ++skipped;
      continue;
    }
    // A bare number or a list is valid JSON but no record; this test lets `take` rely on getting
    // an object.
    if (!value.is_object()) {
      ++skipped;
      continue;
    }
    take(value);
  }
  if (skipped > 0) {
    core::log_warning(fmt::format("Local spending history is incomplete: skipped {} unreadable entries in {}", skipped,
                                  path.filename().string()));
  }
  return skipped;
}

// The ledger's files whose names pass `wanted`, in name order.
template <typename Wanted>
std::vector<fs::path> ledger_files(const fs::path& folder, Wanted&& wanted) {
  std::vector<fs::path> files;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    // A folder that does not exist yet is an empty history. Other failures to open it raise, so a
    // folder that cannot be read is not mistaken for one without spending.
    if (error == std::errc::no_such_file_or_directory) return files;
    throw OSError("Spending history cannot be read", error.value(), folder.string());
  }
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    std::error_code kind_error;
    if (wanted(name) && entry.is_regular_file(kind_error)) files.push_back(entry.path());
  }
  // Directory order is unspecified. Sorted names of the form YYYY-MM.jsonl come in month order,
  // which decides whose name ScopeEntry::add() sees last and which of two equal days query()
  // counts as first seen.
  std::sort(files.begin(), files.end());
  return files;
}

// A test of shape: "2026-03.jsonl" has 7 + 6 = 13 characters and a hyphen at index 4.
bool month_file_name(std::string_view name) { return name.size() == 13 && name[4] == '-' && name.ends_with(".jsonl"); }

// The schema version as an integer (absent, null and 0 are 1); none when it
// cannot be read as one.
std::optional<std::int64_t> schema_version(const Json* value) {
  if (value == nullptr || value->is_null()) return 1;
  std::int64_t version = 0;
  if (value->is_boolean()) {
    // Both booleans end up as version 1, since false gives 0 and the last line turns 0 into 1.
    version = value->get<bool>() ? 1 : 0;
  } else if (value->is_number_integer()) {
    // An unsigned number too large for int64 is held at the maximum instead of wrapping to a
    // negative version, which would read as an old record.
    version = value->is_number_unsigned()
                  ? static_cast<std::int64_t>(std::min<std::uint64_t>(value->get<std::uint64_t>(), INT64_MAX))
                  : value->get<std::int64_t>();
  } else if (value->is_number_float()) {
    const double v = value->get<double>();
    // The bound lies under the int64 limit of about 9.22e18, so the cast below is defined. The
    // cast drops the fraction: 2.9 reads as version 2.
    if (!std::isfinite(v) || std::abs(v) > 9e18) return std::nullopt;
    version = static_cast<std::int64_t>(v);
  } else if (value->is_string()) {
    const std::string text = core::strip_text(value->get_ref<const std::string&>());
    // from_chars accepts no leading plus, so it is stepped over. The number must then use up the
    // whole text: "3" is version 3, while "3.0" is unreadable.
    const char* first = text.data() + (!text.empty() && (text[0] == '+') ? 1 : 0);
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), version);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return version == 0 ? 1 : version;
}

// Decides what a whole-number amount means: 1250000 is 1.25 dollars under usd, but 1250000 credits
// under credits.
enum class Unit { usd, credits };

// The dollar rule on a double, in micro-dollars, for the common case: the
// double's shortest text (what the exact reading starts from) with at most
// 15 significant digits and a small exponent, rounded to six places half to
// even in integers. None for anything else (negative, huge, non-finite),
// which takes the exact path.
std::optional<std::int64_t> micros_of(double value) {
  // Written as a negated comparison so that NaN is turned away too. The upper bound keeps the
  // result within 10^15 micro-dollars, well inside 64 bits.
  if (!(value >= 0.0) || value > 1e9) return std::nullopt;
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  if (error != std::errc()) return std::nullopt;
  std::int64_t digits = 0;
  int count = 0;
  int exponent = 0;
  bool point = false;
  const char* at = text;
  for (; at != end && *at != 'e'; ++at) {
    if (*at == '.') {
      point = true;
      continue;
    }
    // Leading zeros add no digit, but after the point they still lower the exponent: 0.05 gives
    // digits 5 and exponent -2.
    if (digits == 0 && *at == '0') {
      if (point) --exponent;
      continue;
    }
    if (++count > 15) return std::nullopt;
    digits = digits * 10 + (*at - '0');
    if (point) --exponent;
  }
  if (at != end) {
    int power = 0;
    // to_chars writes a positive exponent with a plus, as in "1e+09", which from_chars would
    // refuse; a minus is left for it to read.
    const auto [power_end, power_error] = std::from_chars(at + 1 + (at[1] == '+' ? 1 : 0), end, power);
    if (power_error != std::errc() || power_end != end) return std::nullopt;
    exponent += power;
  }
  // value = digits x 10^exponent; micros = digits x 10^(exponent + 6).
  int shift = exponent + 6;
  // For 1.25 the digits are 125 and the exponent is -2, so the shift is 4 and the result 1250000.
  if (shift >= 0) {
    for (; shift > 0; --shift) digits *= 10;
    return digits;
  }
  // At most 15 digits with a shift below -17 are less than a thousandth of a micro-dollar, which
  // rounds to 0. Stopping here also keeps the divisor at 10^17 or less, which fits in 64 bits.
  if (shift < -17) return 0;
  std::int64_t divisor = 1;
  for (; shift < 0; ++shift) divisor *= 10;
  const std::int64_t whole = digits / divisor;
  const std::int64_t rest = digits % divisor;
  // Ties go to the even neighbour. 0.0000025 is 25 with shift -1, so whole is 2, rest is 5 and the
  // result stays 2; 0.0000035 has whole 3 and goes up to 4.
  const bool up = rest * 2 > divisor || (rest * 2 == divisor && whole % 2 == 1);
  return whole + (up ? 1 : 0);
}

// Dollars in micro-dollars by the dollar rule; none when they do not fit.
// SpendingLedgerError as the rule.
std::optional<std::int64_t> dollar_micros(const Json& amount) {
  if (amount.is_number_float()) {
    // A float that micros_of() declines falls through to the exact rule below, which integers and
    // texts take directly.
    if (const auto fast = micros_of(amount.get<double>())) return fast;
  }
  const std::string fixed = executor::spend_dollars(amount).to_fixed(6);
  std::string digits;
  // Six fixed places without the point are the count of micro-dollars: "1.250000" becomes 1250000.
  for (char c : fixed) {
    if (c != '.') digits += c;
  }
  std::int64_t micros = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), micros);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return micros;
}

// One record as the summaries read it.
struct ReadRecord {
  Days date;
  std::int64_t amount = 0;  // micro-dollars or credits
  std::string provider;
  std::string model;
  std::string workflow_id;
  std::string workflow_name;
  std::string project_id;
  std::string project_name;
};

// `other_unit` is kept apart from `skipped` because such a record is not damaged: it is left out
// of the sums without marking the history as incomplete.
enum class Reading { taken, other_unit, skipped };

// `out` is complete only when the answer is `taken`. Callers reuse one ReadRecord for many lines,
// so after another answer it can still hold values of an earlier record. Date and version are
// tested before the unit, so a record that fails there counts as skipped whichever unit was asked
// for.
Reading read_record(const Json& object, Unit wanted, ReadRecord& out) {
  const Json* date_value = core::find_member(object, "local_date");
  const auto date = date_value != nullptr && date_value->is_string()
                        ? parse_date(date_value->get_ref<const std::string&>())
                        : std::nullopt;
  if (!date) return Reading::skipped;
  const auto version = schema_version(core::find_member(object, "schema_version"));
  if (!version) return Reading::skipped;
  // Records up to version 2 with this provider and node type count as credits although their
  // amount stands in `amount_usd`. They have to be recognized before `amount_unit` is looked at,
  // or they would be added to the dollars.
  const bool earlier_managed = *version <= 2 && core::text_or_empty(object, "provider") == "Kiv Balance" &&
                               core::text_or_empty(object, "node_type") == "managed_generation";
  Unit unit = Unit::usd;
  if (earlier_managed) {
    unit = Unit::credits;
  } else if (const Json* named = core::find_member(object, "amount_unit");
             named != nullptr && core::truth_value(*named)) {
    const std::string text = core::text_form(*named);
    if (text == "credits") {
      unit = Unit::credits;
    } else if (text != "usd") {
      // A unit that is neither of the two known ones belongs to no summary, and is not counted as
      // damage.
      return Reading::other_unit;
    }
  }
  // Decided before the amount is read, so a bad amount in the other unit does not raise the
  // skipped count of this query.
  if (unit != wanted) return Reading::other_unit;
  // A record without an amount field is read as 0 rather than skipped.
  static const Json kZero(0);
  try {
    if (unit == Unit::credits) {
      const Json* amount = core::find_member(object, earlier_managed ? "amount_usd" : "amount_credits");
      out.amount = earlier_managed ? executor::credits_from_cents(amount != nullptr ? *amount : kZero)
                                   : executor::spend_credits(amount != nullptr ? *amount : kZero);
    } else {
      const Json* amount = core::find_member(object, "amount_usd");
      const auto micros = dollar_micros(amount != nullptr ? *amount : kZero);
      if (!micros) return Reading::skipped;
      out.amount = *micros;
    }
  } catch (const SpendingLedgerError&) {
    return Reading::skipped;
  }
  out.date = *date;
  out.provider = executor::spend_label(core::find_member(object, "provider"), "Other");
  out.model = executor::spend_label(core::find_member(object, "model"), "Unspecified");
  // Ids and names in a version 1 record are ignored: its spending goes to one shared workflow
  // entry and one shared project entry.
  if (*version == 1) {
    out.workflow_id = EARLIER_ID;
    out.workflow_name = EARLIER_WORKFLOW;
    out.project_id = EARLIER_ID;
    out.project_name = EARLIER_PROJECT;
  } else {
    out.workflow_id = executor::spend_label(core::find_member(object, "workflow_id"), UNSAVED_ID);
    out.workflow_name = executor::spend_label(core::find_member(object, "workflow_name"), "Unsaved Workflow");
    out.project_id = executor::spend_label(core::find_member(object, "project_id"), NO_PROJECT_ID);
    out.project_name = executor::spend_label(core::find_member(object, "project_name"), "No Project");
  }
  return Reading::taken;
}

// ---------------------------------------------------------------------------
// Amounts out

using Sum = __int128;

// Builds the digits from the last to the first by dividing by ten. Zero is answered apart, because
// the loop would leave its text empty.
std::string sum_text(Sum value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  std::string text;
  for (Sum v = negative ? -value : value; v > 0; v /= 10) text.insert(text.begin(), char('0' + int(v % 10)));
  return negative ? "-" + text : text;
}

// The exponent in the text sets the scale without a division: 1250000 micro-dollars become
// "1250000e-6", which is exactly 1.25.
core::Decimal sum_decimal(Sum value, Unit unit) {
  return core::Decimal::parse(sum_text(value) + (unit == Unit::usd ? "e-6" : ""));
}

Json amount_json(Sum value, Unit unit) {
  if (unit == Unit::usd) return sum_decimal(value, unit).to_double();
  // Credits stay whole numbers in the JSON while they fit in 64 bits; a larger sum becomes a
  // double, which may round it.
  if (value <= INT64_MAX) return static_cast<std::int64_t>(value);
  return sum_decimal(value, unit).to_double();
}

// A project or workflow of a summary: the latest name seen, every name,
// the workflows (of a project) or projects (of a workflow) met with it.
struct ScopeEntry {
  std::string name;
  std::set<std::string> names;
  std::set<std::string> related;
  Sum amount = 0;
  std::int64_t count = 0;

  void add(const std::string& latest_name, const std::string& related_id, std::int64_t value) {
    // Records arrive in file order, so after a rename the entry shows the name read last, while
    // `names` still holds the earlier ones.
    name = latest_name;
    names.insert(latest_name);
    related.insert(related_id);
    amount += value;
    ++count;
  }
};

// Entries ordered by amount (largest first), then name.
std::vector<std::pair<const std::string*, const ScopeEntry*>> ranked(
    const std::unordered_map<std::string, ScopeEntry>& entries) {
  // The result points into `entries`, so the map must stay alive and unchanged while the list is
  // used.
  std::vector<std::pair<const std::string*, const ScopeEntry*>> out;
  out.reserve(entries.size());
  for (const auto& [id, entry] : entries) out.emplace_back(&id, &entry);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second->amount != b.second->amount) return a.second->amount > b.second->amount;
    if (a.second->name != b.second->name) return a.second->name < b.second->name;
    // Ids are unique, so this last test leaves no ties. Without it, entries equal in amount and
    // name would come out in the unspecified order of the hash map.
    return *a.first < *b.first;
  });
  return out;
}

Json text_list(const std::set<std::string>& texts) {
  Json out = Json::array();
  for (const auto& text : texts) out.push_back(text);
  return out;
}

Days parsed_bound(const std::optional<std::string>& text, const char* message, Days fallback) {
  // Only an absent bound takes the fallback; an empty or blank text is a malformed date and raises
  // `message`.
  if (!text) return fallback;
  const auto date = parse_date(core::strip_text(*text));
  if (!date) throw SpendingLedgerError(message);
  return *date;
}

}  // namespace

SpendingLedger::SpendingLedger(fs::path folder) : folder_(std::move(folder)) {}

// The caller must hold the mutex. The files are read once per ledger object; after that record()
// keeps the set up to date itself.
void SpendingLedger::load_known_ids() {
  if (ids_loaded_) return;
  std::unordered_set<std::string> ids;
  // Takes in files with any name ending in .jsonl, a wider choice than the month files that the
  // summaries read.
  for (const auto& path : ledger_files(folder_, [](const std::string& name) { return name.ends_with(".jsonl"); })) {
    read_ledger_file(path, [&](const Json& object) {
      const Json* id = core::find_member(object, "event_id");
      if (id != nullptr && core::truth_value(*id)) ids.insert(core::text_form(*id));
    });
  }
  // Assigned only after all files were read. If reading throws, the flag stays false and the next
  // record() starts over instead of relying on a partial set.
  known_ids_ = std::move(ids);
  ids_loaded_ = true;
}

// Answers false and appends nothing when the event id is already in the ledger. Normalizing,
// reading the time and building the line come before the lock, so an event refused there has not
// touched the folder.
bool SpendingLedger::record(const Json& event) {
  Json normalized = executor::normalized_spend_record(event);
  const Json* occurred = event.is_object() ? core::find_member(event, "occurred_at") : nullptr;
  const core::TimePoint instant =
      occurred != nullptr && core::truth_value(*occurred)
          ? parse_occurred_at(core::text_form(*occurred))
          : std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // Rounding down to the second also holds before 1970, where half a second before the epoch
  // belongs to second -1. The date is stored with the record and the summaries go by it, so a
  // later change of time zone does not move old spending to another day.
  const std::string local_date =
      date_text(local_date_of(std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(instant))));
  normalized["schema_version"] = 3;
  normalized["occurred_at"] = occurred_text(instant);
  normalized["local_date"] = local_date;
  const std::string id = normalized["event_id"].get<std::string>();
  const std::string line = core::to_compact_json(core::sorted_members(normalized)) + '\n';

  // The duplicate test and the append share one lock; otherwise two threads could both find the
  // same id missing and write it twice.
  std::lock_guard lock(mutex_);
  core::create_private_directories(folder_);
  load_known_ids();
  if (known_ids_.contains(id)) return false;

  // The file follows the local date, not the UTC one: "2026-03-31" goes into "2026-03.jsonl" even
  // if it is already April in UTC.
  const fs::path path = folder_ / (local_date.substr(0, 7) + ".jsonl");
  bool created = true;
  core::UniqueFd fd;
  try {
    // O_EXCL makes the open fail when the file exists, which tells a new file from an old one in a
    // single step. A new file needs its folder synced later, an old one needs its last byte
    // checked.
    fd = core::open_file(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  } catch (const OSError& error) {
    if (error.error_number() != EEXIST) throw;
    created = false;
    // Opened for reading as well, because the check of the last byte uses pread; O_APPEND still
    // sends the write to the end.
    fd = core::open_file(path, O_RDWR | O_APPEND | O_NOFOLLOW, 0600);
  }
  std::string bytes;
  struct stat info {};
  if (!created && ::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
    // A crash inside an earlier append can leave the last line torn: end it,
    // so it never merges with this record (it reads as one skipped entry).
    char last = '\n';
    if (::pread(fd.get(), &last, 1, info.st_size - 1) == 1 && last != '\n') bytes += '\n';
  }
  bytes += line;
  core::write_all(fd.get(), bytes);
  core::fsync_descriptor(fd.get());
  // Syncing the file does not cover its entry in the folder, so a newly made file needs this
  // second step to survive a crash.
  if (created) core::sync_directory_if_supported(folder_);
  // Remembered only once the append and the syncs have returned. An event whose write threw is
  // still unknown and can be handed in again.
  known_ids_.insert(id);
  try {
    core::restrict_file_to_owner(fd.get());
  } catch (const Error&) {
    // Modes are a courtesy here; the record is written.
  }
  fd.close();
  return true;
}

// Checks the whole request before it takes the lock or opens a file, then gathers all totals in
// one pass over the month files and builds the answer from them. Without matching records the sums
// are 0, the lists are empty and `highest_day` is null.
Json SpendingLedger::query(const SpendingQuery& query) const {
  if (query.bucket != "day" && query.bucket != "week" && query.bucket != "month" && query.bucket != "year") {
    throw SpendingLedgerError("Spending bucket must be day, week, month, or year");
  }
  if (query.scope_kind != "all" && query.scope_kind != "project" && query.scope_kind != "workflow") {
    throw SpendingLedgerError("Spending scope must be all, project, or workflow");
  }
  if (query.amount_unit != "usd" && query.amount_unit != "credits") {
    throw SpendingLedgerError("Spending amount unit must be usd or credits");
  }
  const std::string scope_id = core::strip_text(query.scope_id);
  if (query.scope_kind != "all" && scope_id.empty()) {
    throw SpendingLedgerError("A project or workflow spending scope requires an id");
  }
  const Days end = parsed_bound(query.end, "End date must use YYYY-MM-DD", local_today());
  // Both ends count, so going back 29 days gives 30: an end of 2026-03-30 starts at 2026-03-01.
  // The default follows the requested end, not today.
  const Days start = parsed_bound(query.start, "Start date must use YYYY-MM-DD", end - std::chrono::days(29));
  if (start > end) throw SpendingLedgerError("Spending start date cannot follow the end date");
  // Compares the distance between the two dates, which is 0 for a single day, so a distance equal
  // to the limit is still accepted.
  if ((end - start).count() > SPENDING_RANGE_DAYS) {
    throw SpendingLedgerError("Spending ranges cannot exceed one hundred years");
  }
  const Unit unit = query.amount_unit == "usd" ? Unit::usd : Unit::credits;
  // The first letter is enough to tell the four accepted buckets apart.
  const char bucket = query.bucket[0] == 'm' ? 'm' : query.bucket[0];

  struct Bucket {
    Sum amount = 0;
    std::map<std::string, Sum> providers;
  };
  struct ProviderTotal {
    Sum amount = 0;
    std::int64_t requests = 0;
  };
  std::int64_t skipped = 0;
  std::int64_t events = 0;
  Sum total = 0;
  std::unordered_map<std::string, ScopeEntry> projects;
  std::unordered_map<std::string, ScopeEntry> workflows;
  std::map<std::int64_t, Bucket> buckets;
  std::map<Days, std::pair<Sum, std::size_t>> days;  // total, order first seen
  std::map<std::string, ProviderTotal> providers;
  std::map<std::string, std::map<std::string, Sum>> models;  // provider, model

  // Held while the files are read, so a record() on the same object cannot leave a half-written
  // line in view.
  std::lock_guard lock(mutex_);
  ReadRecord record;
  for (const auto& path : ledger_files(folder_, month_file_name)) {
    // The right side of += is finished before `skipped` is read, so what the callback adds to it
    // is kept. Month files outside the range are read too, and the count therefore covers the
    // whole history rather than the dates asked for.
    skipped += read_ledger_file(path, [&](const Json& object) {
      const Reading reading = read_record(object, unit, record);
      if (reading == Reading::skipped) ++skipped;
      if (reading != Reading::taken || record.date < start || record.date > end) return;
      // Done before the scope test, so that both lists cover all spending in the dates and unit;
      // narrowing to one project does not remove the others from them.
      projects[record.project_id].add(record.project_name, record.workflow_id, record.amount);
      workflows[record.workflow_id].add(record.workflow_name, record.project_id, record.amount);
      if (query.scope_kind == "project" && record.project_id != scope_id) return;
      if (query.scope_kind == "workflow" && record.workflow_id != scope_id) return;

      // Buckets are keyed by a number that sorts as their text does.
      std::int64_t key = record.date.time_since_epoch().count();
      if (bucket == 'w') {
        const std::chrono::weekday weekday(record.date);
        // Moves the date back to its Monday. c_encoding() is 0 for Sunday, which goes back 6 days;
        // Thursday 2026-03-05 has 4, so (4 + 6) % 7 = 3 leads to 2026-03-02.
        key -= (weekday.c_encoding() + 6) % 7;
      } else if (bucket == 'm' || bucket == 'y') {
        const std::chrono::year_month_day date(record.date);
        // March 2026 becomes 202603, and the year bucket of 2026 becomes 202600; the output
        // divides by 100 to get the parts back.
        key = static_cast<int>(date.year()) * 100 + (bucket == 'm' ? static_cast<unsigned>(date.month()) : 0);
      }
      Bucket& entry = buckets[key];
      entry.amount += record.amount;
      entry.providers[record.provider] += record.amount;
      // days.size() is taken before the insert, so the first day gets 0 and the next new one 1. A
      // day already present keeps its number.
      auto& day = days.try_emplace(record.date, Sum(0), days.size()).first->second;
      day.first += record.amount;
      ProviderTotal& provider = providers[record.provider];
      provider.amount += record.amount;
      ++provider.requests;
      models[record.provider][record.model] += record.amount;
      total += record.amount;
      ++events;
    });
  }

  const std::string amount_key = unit == Unit::usd ? "amount_usd" : "amount_credits";
  Json out = Json::object();
  out["start"] = date_text(start);
  out["end"] = date_text(end);
  out["bucket"] = query.bucket;
  out["scope"] = Json{{"kind", query.scope_kind}, {"id", scope_id}};
  out["amount_unit"] = query.amount_unit;
  out[unit == Unit::usd ? "total_usd" : "total_credits"] = amount_json(total, unit);
  out["event_count"] = events;
  out["history_incomplete"] = skipped > 0;
  out["skipped_record_count"] = skipped;
  const std::pair<const Days, std::pair<Sum, std::size_t>>* highest = nullptr;
  for (const auto& day : days) {
    // On equal totals the day whose record was read first wins, even when the map reaches an
    // earlier date before it.
    if (highest == nullptr || day.second.first > highest->second.first ||
        (day.second.first == highest->second.first && day.second.second < highest->second.second)) {
      highest = &day;
    }
  }
  out["highest_day"] = highest == nullptr ? Json(nullptr)
                                          : Json{{"date", date_text(highest->first)},
                                                 {amount_key, amount_json(highest->second.first, unit)}};
  Json bucket_list = Json::array();
  for (const auto& [key, entry] : buckets) {
    Json by_provider = Json::object();
    for (const auto& [name, amount] : entry.providers) by_provider[name] = amount_json(amount, unit);
    // Day and week keys are day counts since 1970 and turn straight back into a date; a week
    // carries the date of its Monday.
    const std::string date = bucket == 'm'   ? fmt::format("{:04d}-{:02d}", key / 100, key % 100)
                             : bucket == 'y' ? fmt::format("{:04d}", key / 100)
                                             : date_text(Days(std::chrono::days(key)));
    bucket_list.push_back(
        Json{{"date", date}, {amount_key, amount_json(entry.amount, unit)}, {"providers", by_provider}});
  }
  out["buckets"] = std::move(bucket_list);

  std::vector<std::pair<std::string, ProviderTotal>> provider_order(providers.begin(), providers.end());
  // The list starts in name order from the map and the sort is stable, so providers with equal
  // amounts stay in name order.
  std::stable_sort(provider_order.begin(), provider_order.end(),
                   [](const auto& a, const auto& b) { return a.second.amount > b.second.amount; });
  const core::Decimal total_decimal = sum_decimal(total, unit);
  Json provider_list = Json::array();
  for (const auto& [name, entry] : provider_order) {
    // The test for 0 avoids dividing by zero when no record matched or all amounts were 0.
    // Otherwise 1.25 of 5 dollars gives a share of 0.25.
    const double share =
        total == 0 ? 0.0 : sum_decimal(entry.amount, unit).divide_to_places(total_decimal, 28).to_double();
    provider_list.push_back(Json{{"provider", name},
                                 {amount_key, amount_json(entry.amount, unit)},
                                 {"request_count", entry.requests},
                                 {"share", share}});
  }
  out["providers"] = std::move(provider_list);

  // Points at keys inside `models`, which must not change until the list is written. Equal amounts
  // stay in order of provider, then model, as the maps gave them.
  std::vector<std::tuple<const std::string*, const std::string*, Sum>> model_order;
  for (const auto& [provider, by_model] : models) {
    for (const auto& [model, amount] : by_model) model_order.emplace_back(&provider, &model, amount);
  }
  std::stable_sort(model_order.begin(), model_order.end(),
                   [](const auto& a, const auto& b) { return std::get<2>(a) > std::get<2>(b); });
  Json model_list = Json::array();
  for (const auto& [provider, model, amount] : model_order) {
    model_list.push_back(Json{{"provider", *provider}, {"model", *model}, {amount_key, amount_json(amount, unit)}});
  }
  out["models"] = std::move(model_list);

  // Serves both lists; `related` names the field with the ids from the other side, workflows for a
  // project and projects for a workflow.
  const auto scope_list = [&](const std::unordered_map<std::string, ScopeEntry>& entries, const char* related) {
    Json list = Json::array();
    for (const auto& [id, entry] : ranked(entries)) {
      list.push_back(Json{{"id", *id},
                          {"name", entry->name},
                          {"names", text_list(entry->names)},
                          {related, text_list(entry->related)},
                          {amount_key, amount_json(entry->amount, unit)},
                          {"request_count", entry->count}});
    }
    return list;
  };
  out["projects"] = scope_list(projects, "workflow_ids");
  out["workflows"] = scope_list(workflows, "project_ids");
  return out;
}

// Reports current spending against the four targets and names those the estimated run would push
// past their limit. It only informs: the answer lists the reasons and nothing is refused here.
// Unreadable records are left out of the totals, and unlike query() the answer does not say so.
Json SpendingLedger::guidance(const settings::SettingValues& config, const Json& estimate_usd,
                              std::string_view project_id, std::string_view workflow_id) const {
  const core::Decimal estimate = executor::spend_dollars(estimate_usd);
  const std::string project = core::strip_text(project_id);
  const std::string workflow = core::strip_text(workflow_id);
  const Days today = local_today();
  const std::chrono::year_month_day today_date(today);
  const Days month_start(today_date.year() / today_date.month() / std::chrono::day(1));
  const Days history_start(std::chrono::year(2000) / std::chrono::January / std::chrono::day(1));

  // The four totals of the day, month, project and workflow queries, read
  // in one pass over the files: each is the sum of the same records those
  // queries would count.
  Sum daily = 0;
  Sum monthly = 0;
  Sum project_total = 0;
  Sum workflow_total = 0;
  {
    std::lock_guard lock(mutex_);
    ReadRecord record;
    for (const auto& path : ledger_files(folder_, month_file_name)) {
      read_ledger_file(path, [&](const Json& object) {
        if (read_record(object, Unit::usd, record) != Reading::taken) return;
        // A record can be dated after today, for instance when the machine's time zone has moved
        // west since; it adds to none of the four totals.
        if (record.date > today) return;
        if (record.date == today) daily += record.amount;
        if (record.date >= month_start) monthly += record.amount;
        // This lower bound applies to the project and workflow totals alone, so it comes after the
        // daily and monthly sums.
        if (record.date < history_start) return;
        if (!project.empty() && record.project_id == project) project_total += record.amount;
        if (!workflow.empty() && record.workflow_id == workflow) workflow_total += record.amount;
      });
    }
  }

  struct Target {
    const char* reason;
    const char* spend_key;
    const char* target_key;
    bool enabled;
    const core::Decimal* target;
    Sum spent;
    bool applies;
  };
  // Holds the addresses of the targets in `config`, which stay valid because the table is used
  // only within this call. Project and workflow take part only when an id was given; with an empty
  // id their total stays 0.
  const Target targets[] = {
      {"daily", "daily_usd", "daily_target_usd", config.spending_daily_target_enabled,
       &config.spending_daily_target_usd, daily, true},
      {"monthly", "monthly_usd", "monthly_target_usd", config.spending_monthly_target_enabled,
       &config.spending_monthly_target_usd, monthly, true},
      {"project", "project_usd", "project_target_usd", config.spending_project_target_enabled,
       &config.spending_project_target_usd, project_total, !project.empty()},
      {"workflow", "workflow_usd", "workflow_target_usd", config.spending_workflow_target_enabled,
       &config.spending_workflow_target_usd, workflow_total, !workflow.empty()},
  };
  Json out = Json::object();
  Json exceeds = Json::array();
  // All four totals are reported, also for targets that are switched off or do not apply.
  for (const Target& target : targets) out[target.spend_key] = amount_json(target.spent, Unit::usd);
  out["estimated_run_usd"] = estimate.to_double();
  for (const Target& target : targets) {
    // Handed over as text so that the limit passes through the same dollar rule as the estimate
    // without first becoming a double.
    const core::Decimal limit = executor::spend_dollars(Json(target.target->to_string()));
    out[target.target_key] = limit.to_double();
    // Reaching the limit exactly is still within it: with 9.50 spent and a limit of 10, an
    // estimate of 0.50 is not listed, while 0.51 is. The sum is done in decimals, so binary
    // rounding cannot tip the comparison.
    if (target.enabled && target.applies && sum_decimal(target.spent, Unit::usd) + estimate > limit) {
      exceeds.push_back(target.reason);
    }
  }
  out["exceeds"] = std::move(exceeds);
  return out;
}

}  // namespace tessary::executor
