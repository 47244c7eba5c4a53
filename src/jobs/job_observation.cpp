/*
 * Turns one moment of a job into a flat JSON record for an observer and keeps on the job what
 * later records need. build_job_observation checks, sanitizes or digests values from the payload
 * and details, so a graph or node id appears as a SHA-256 reference. It also changes the
 * ObservedJob: provider facts, artifact digests, a failure diagnostic and a small reference cache
 * build up from call to call. The order of moments therefore matters, and since nothing here locks
 * the job, calls for one job must not overlap. deliver_observation then hands the record over.
 */
#include "jobs/job_observation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/digest.hpp"
#include "core/json_members.hpp"
#include "core/text_rules.hpp"
#include "core/time_text.hpp"
#include "diagnostics/report_sanitizer.hpp"

namespace tessary::jobs {

namespace {

using core::Json;

// Counted in bytes, which equals characters here because safe_token accepts ASCII alone;
// MAX_REFERENCE_LENGTH is counted in code points.
constexpr std::size_t MAX_TOKEN_LENGTH = 128;
constexpr std::size_t MAX_REFERENCE_LENGTH = 4096;

// Written out instead of using std::isalnum, whose answer depends on the locale and which is
// undefined for negative char values.
bool is_ascii_alnum(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// 64 hex digits is the length of a SHA-256 digest. Upper case is accepted here, and
// collect_digests lowers it before comparing.
bool is_hex_digest(std::string_view text) noexcept {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool truthy(const Json* value) { return value != nullptr && core::truth_value(*value); }

// The first of the candidates that has a truth value of true, else null.
Json first_truthy(std::initializer_list<const Json*> candidates) {
  for (const Json* candidate : candidates) {
    if (truthy(candidate)) return *candidate;
  }
  return nullptr;
}

bool is_real_number(const Json* value) noexcept {
  return value != nullptr && value->is_number() && std::isfinite(value->get<double>());
}

// The member's value, or null when `object` is not a map or lacks it.
std::optional<std::string> utc_millis_text(double seconds) noexcept {
  try {
    using namespace std::chrono;
    // Zero is accepted. A rejected time, like a throw caught below, gives no text, and
    // add_diagnostic_fields then leaves the whole diagnostic out.
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > 1e11) return std::nullopt;
    const auto since_epoch = duration_cast<system_clock::duration>(duration<double>(seconds));
    return core::iso_utc_millis(system_clock::time_point(since_epoch));
  } catch (...) {
    return std::nullopt;
  }
}

// Details nested deeper than any record we write are not looked into.
constexpr std::size_t MAX_DETAIL_DEPTH = 64;

// Walks the value depth first and appends distinct digests in the order met, until `limit` is
// reached. `collecting` says whether a string at this place counts: arrays pass it on, while an
// object decides it afresh from each key. So {"artifact_ids": [d1, [d2]]} yields both digests, but
// {"artifact_ids": [{"note": d1}]} yields none.
void collect_digests(const Json& value, bool collecting, std::vector<std::string>& found, std::size_t limit,
                     std::size_t depth = 0) {
  if (found.size() >= limit || depth > MAX_DETAIL_DEPTH) return;
  if (value.is_string()) {
    if (!collecting) return;
    const auto& text = value.get_ref<const std::string&>();
    if (!is_hex_digest(text)) return;
    std::string digest = core::ascii_lower(text);
    if (std::find(found.begin(), found.end(), digest) == found.end()) found.push_back(std::move(digest));
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end() && found.size() < limit; ++it) {
      const auto& key = it.key();
      collect_digests(*it, key == "artifact_sha256" || key == "content_sha256" || key == "artifact_ids", found, limit,
                      depth + 1);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (found.size() >= limit) break;
      collect_digests(item, collecting, found, limit, depth + 1);
    }
  }
}

// A node_completed moment is a failure when its status is exactly the string "failed"; an
// item_failed moment needs no status.
bool is_failure_moment(std::string_view name, const Json& details) {
  if (name == "item_failed") return true;
  if (name != "node_completed") return false;
  const Json* status = core::find_member(details, "status");
  return status != nullptr && status->is_string() && status->get_ref<const std::string&>() == "failed";
}

bool has_causes(const Json& context) {
  const Json* causes = core::find_member(context, "causes");
  return truthy(causes);
}

// Adds sanitized diagnostic members to the record and may keep a copy on the job. Without a usable
// occurrence id or time, or when the sanitizer returns no object, both stay untouched.
void add_diagnostic_fields(Json& record, ObservedJob& job, const ObservationMoment& moment, const Json& details,
                           const diagnostics::DiagnosticContract& contract) {
  const Json* occurrence = core::find_member(details, "diagnostic_occurrence_id");
  if (!truthy(occurrence)) return;
  const auto occurred_at = utc_millis_text(moment.time);
  if (!occurred_at) return;

  const Json* given_context = core::find_member(details, "diagnostic_context");
  Json context = given_context != nullptr && given_context->is_object() ? *given_context : Json::object();
  const bool failure = is_failure_moment(moment.name, details);
  // A failure that names no causes gets a single one built from the details' own error_type and
  // code, with null for whichever is absent, so the sanitizer has something to work from.
  if (failure && !has_causes(context)) {
    const Json* error_type = core::find_member(details, "error_type");
    const Json* code = core::find_member(details, "code");
    context["causes"] = Json::array({Json{{"type", error_type != nullptr ? *error_type : Json(nullptr)},
                                          {"code", code != nullptr ? *code : Json(nullptr)}}});
  }

  // Starts from the context so its causes and other members reach the sanitizer; the assignments
  // below override members of the same name. That includes model: when the details lack one, a
  // model given in the context is replaced by null.
  Json candidate = context;
  candidate["occurrence_id"] = *occurrence;
  candidate["occurred_at"] = *occurred_at;
  candidate["phase"] = "execution";
  const Json* context_category = core::find_member(context, "category");
  const bool validation = context_category != nullptr && context_category->is_string() &&
                          context_category->get_ref<const std::string&>() == "validation";
  // Any category other than "validation" is reported as "unexpected".
  candidate["category"] = validation ? "validation" : "unexpected";
  candidate["app_version"] = "0.0.0";
  candidate["operation"] =
      first_truthy({core::find_member(details, "operation"), core::find_member(details, "node_type"),
                    core::find_member(context, "operation")});
  const Json* model = core::find_member(details, "model");
  candidate["model"] = model != nullptr ? *model : Json(nullptr);
  candidate["code"] = first_truthy({core::find_member(details, "code"), core::find_member(context, "code")});
  candidate["validation_category"] = first_truthy(
      {core::find_member(details, "validation_category"), core::find_member(context, "validation_category")});

  const Json sanitized = diagnostics::sanitize_automatic_diagnostic(candidate, contract);
  if (!sanitized.is_object()) return;

  // Built from the sanitizer's output alone, not from the candidate. These reads use operator[] on
  // a const object, which cannot add a missing member, so the sanitizer's object must hold each of
  // them; validation_category is the one treated as optional.
  Json diagnostic = Json::object();
  diagnostic["operation"] = sanitized["operation"];
  diagnostic["model"] = sanitized["model"];
  diagnostic["code"] = sanitized["code"];
  diagnostic["diagnostic_context"] = Json{{"causes", sanitized["causes"]}, {"frames", sanitized["frames"]}};
  if (sanitized.contains("validation_category")) diagnostic["validation_category"] = sanitized["validation_category"];

  record["diagnostic_occurrence_id"] = sanitized["occurrence_id"];
  for (const auto& [name, value] : diagnostic.items()) record[name] = value;

  // The terminal moment and non-failures appear in the record but do not touch the job's kept
  // diagnostic.
  if (!failure || moment.terminal) return;
  // The first failure wins, except that one kept without causes gives way to a later one that has
  // them. With failures A (no causes), B (causes) and C (causes), B replaces A and C changes
  // nothing.
  const bool replaces = job.failure_diagnostic.is_null() ||
                        (!has_causes(core::member_or_null(job.failure_diagnostic, "diagnostic_context")) &&
                         has_causes(diagnostic["diagnostic_context"]));
  if (!replaces) return;
  const Json* node_id = core::find_member(details, "node_id");
  // Set after the copy into the record, so the undigested node id and the item index stay in the
  // job's kept diagnostic and do not appear in this record.
  if (node_id != nullptr && node_id->is_string()) diagnostic["diagnostic_node_id"] = *node_id;
  const Json* item_index = core::find_member(details, "item_index");
  // is_number_integer is true for unsigned values as well. They are accepted before the signed
  // read, which would turn a value above the int64 range negative.
  if (item_index != nullptr && item_index->is_number_integer() &&
      (item_index->is_number_unsigned() || item_index->get<std::int64_t>() >= 0)) {
    diagnostic["diagnostic_item_index"] = *item_index;
  }
  job.failure_diagnostic = std::move(diagnostic);
}

// `opaque_reference` of a text the job's records repeat, digested once; a
// job that is kept after its end holds at most 16 short texts for it.
constexpr std::size_t MAX_KNOWN_REFERENCES = 16;
constexpr std::size_t MAX_KNOWN_TEXT = 256;

// Looks the text up in the job's short list before hashing it. Texts that are too long for the
// list, or that arrive once it is full, still get the same reference but are hashed again on each
// call. Rejected texts are not stored.
std::optional<std::string> repeated_reference(ObservedJob& job, const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  for (const auto& [known, reference] : job.known_references) {
    if (known == text) return reference;
  }
  auto reference = opaque_reference(value);
  if (reference && text.size() <= MAX_KNOWN_TEXT && job.known_references.size() < MAX_KNOWN_REFERENCES) {
    job.known_references.emplace_back(text, *reference);
  }
  return reference;
}

// Merges the details into the facts field by field. A missing or invalid value leaves the earlier
// one standing, so a moment that mentions no provider does not erase what a previous one reported.
void update_provider_facts(ProviderFacts& facts, const Json& details) {
  if (const Json* provider = core::find_member(details, "provider")) {
    if (auto value = safe_provider(*provider)) facts.provider = std::move(value);
  }
  if (const Json* request = core::find_member(details, "provider_request_id")) {
    if (auto value = opaque_reference(*request)) facts.provider_ref = std::move(value);
  }
  if (const Json* outcome = core::find_member(details, "provider_outcome");
      outcome != nullptr && outcome->is_string()) {
    const auto& text = outcome->get_ref<const std::string&>();
    if (text == "completed" || text == "error") facts.provider_outcome = text;
  }
  if (const Json* duration = core::find_member(details, "provider_duration_ms"); is_real_number(duration)) {
    const double milliseconds = duration->get<double>();
    // An out-of-range duration is dropped, not clamped to the limit.
    if (milliseconds >= 0.0 && milliseconds <= MAX_PROVIDER_DURATION_MS) {
      facts.provider_duration_ms = core::round_half_even(milliseconds, 3);
    }
  }
  if (const Json* status = core::find_member(details, "http_status");
      status != nullptr && diagnostics::is_integer_within(*status, 100, 599)) {
    facts.http_status = status->get<std::int64_t>();
  }
}

// Unknown facts are left out of the record rather than written as null.
void copy_provider_facts(Json& record, const ProviderFacts& facts) {
  if (facts.provider) record["provider"] = *facts.provider;
  if (facts.provider_ref) record["provider_ref"] = *facts.provider_ref;
  if (facts.provider_outcome) record["provider_outcome"] = *facts.provider_outcome;
  if (facts.provider_duration_ms) record["provider_duration_ms"] = *facts.provider_duration_ms;
  if (facts.http_status) record["http_status"] = *facts.http_status;
}

}  // namespace

// Accepts 1 to 128 ASCII letters, digits, dots, underscores and hyphens, starting with a letter or
// digit. "node-1.b" passes; "-node" and "a b" do not. A rejected value is not trimmed or repaired,
// so callers simply omit the field.
std::optional<std::string> safe_token(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > MAX_TOKEN_LENGTH || !is_ascii_alnum(text.front())) return std::nullopt;
  const bool ok = std::all_of(text.begin(), text.end(),
                              [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
  return ok ? std::optional<std::string>(text) : std::nullopt;
}

// Matching is case-sensitive. A well-formed but unlisted name becomes "External", while a value
// that is no token at all gives nothing, which leaves the previously known provider in place.
std::optional<std::string> safe_provider(const Json& value) {
  auto token = safe_token(value);
  if (!token) return std::nullopt;
  for (std::string_view known :
       {"FAL", "Krea", "Gemini", "OpenAI", "Recraft", "BytePlus", "External", "Magnific", "Anthropic"}) {
    if (*token == known) return token;
  }
  return std::string("External");
}

// Equal texts give equal references, so records can be matched without carrying the text. The
// limit counts code points: 4096 two-byte characters pass although they take 8192 bytes.
std::optional<std::string> opaque_reference(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || core::code_point_length(text) > MAX_REFERENCE_LENGTH) return std::nullopt;
  return core::sha256_hex(text);
}

// Collecting starts switched off, so a bare digest string, or a list of them at the top level,
// yields nothing; a digest has to sit under one of the recognised keys.
std::vector<std::string> artifact_digests(const Json& value, std::size_t limit) {
  std::vector<std::string> found;
  collect_digests(value, false, found, limit);
  return found;
}

// Keeps the existing order and appends unseen digests. Once the cap is reached the earlier ids
// stay and further ones are dropped.
void merge_artifact_ids(std::vector<std::string>& into, const std::vector<std::string>& found) {
  for (const auto& digest : found) {
    if (into.size() >= MAX_JOB_ARTIFACT_IDS) break;
    if (std::find(into.begin(), into.end(), digest) == into.end()) into.push_back(digest);
  }
}

// Counts the event even when it carries no digest, then raises the count to the number of distinct
// ids if that is larger. From an empty job, an event with three new digests gives 1, raised to 3;
// a following event without digests gives 4.
void record_artifact_event(ObservedJob& job, const Json& data) {
  job.artifact_count += 1;
  merge_artifact_ids(job.artifact_ids, artifact_digests(data));
  job.artifact_count = std::max<std::int64_t>(job.artifact_count, static_cast<std::int64_t>(job.artifact_ids.size()));
}

// Besides returning the record, this updates the job's provider facts, reference cache, failure
// diagnostic and, at the terminal moment, its artifacts. Building a record twice for one moment is
// therefore not a plain read.
Json build_job_observation(ObservedJob& job, const ObservationMoment& moment,
                           const diagnostics::DiagnosticContract& contract) {
  // Static so that `details` can refer to it when the moment has no usable details; later lookups
  // then need no null check.
  static const Json NO_DETAILS = Json::object();
  const Json& details = moment.details != nullptr && moment.details->is_object() ? *moment.details : NO_DETAILS;

  // Room for every field below: a member added past it copies the others.
  Json record = core::reserved_object(24);
  record["event"] = moment.name;
  record["job_id"] = job.job_id;
  record["status"] = moment.status;
  record["created_at"] = job.created_at;
  record["updated_at"] = moment.time;
  record["spend_usd"] = core::round_half_even(job.spend_usd, 6);
  record["paid_submitted"] = job.submitted_at.has_value();
  record["artifact_count"] = job.artifact_count;

  if (auto kind = safe_token(core::member_or_null(job.payload, "kind"))) record["kind"] = *kind;
  if (auto lane = safe_token(Json(job.lane))) record["lane"] = *lane;
  if (auto request = safe_token(core::member_or_null(job.payload, "request_id"))) record["request_id"] = *request;
  if (const Json* graph = core::find_member(job.payload, "graph"); graph != nullptr && graph->is_object()) {
    if (auto reference = repeated_reference(job, core::member_or_null(*graph, "id"))) record["graph_ref"] = *reference;
  }
  // The first truthy candidate is taken whatever its type. If it is not a string, or none is
  // truthy, repeated_reference returns nothing and target_ref is omitted.
  const Json target =
      first_truthy({core::find_member(job.payload, "stop_at"), core::find_member(job.payload, "target_node_id"),
                    core::find_member(job.payload, "auto_export_node_id")});
  if (auto reference = repeated_reference(job, target)) record["target_ref"] = *reference;
  if (job.submitted_at) record["submitted_at"] = *job.submitted_at;
  if (!job.artifact_ids.empty()) record["artifact_ids"] = job.artifact_ids;

  add_diagnostic_fields(record, job, moment, details, contract);

  // The facts are updated before they are copied, so this record shows its own moment's values
  // together with those remembered from earlier moments.
  update_provider_facts(job.provider, details);
  copy_provider_facts(record, job.provider);

  if (moment.name == "node_completed") {
    // Digested without the cache: a graph's many node ids would use up its few slots, which graph,
    // target and node type references can reuse.
    if (auto reference = opaque_reference(core::member_or_null(details, "node_id"))) record["node_ref"] = *reference;
    if (auto reference = repeated_reference(job, core::member_or_null(details, "node_type"))) {
      record["node_type"] = *reference;
    }
    // Replaces the moment's status written above with the node's own; a missing or malformed one
    // leaves the former in place.
    if (auto status = safe_token(core::member_or_null(details, "status"))) record["status"] = *status;
    const Json* duration = core::find_member(details, "duration_ms");
    if (is_real_number(duration) && duration->get<double>() >= 0.0) record["duration_ms"] = duration->get<double>();
  }

  // The result is searched for digests only now, so the artifact count and ids written earlier are
  // out of date and are set again. Unlike before, artifact_ids is written even when empty.
  if (moment.terminal) {
    merge_artifact_ids(job.artifact_ids, artifact_digests(job.result));
    job.artifact_count = std::max<std::int64_t>(job.artifact_count, static_cast<std::int64_t>(job.artifact_ids.size()));
    record["artifact_count"] = job.artifact_count;
    record["artifact_ids"] = job.artifact_ids;
    if (moment.name == "failed") {
      if (auto error_type = safe_token(core::member_or_null(details, "error_type"))) record["error_type"] = *error_type;
    }
    // Whole-job time in milliseconds, replacing a node duration if one was set: created at 10.0
    // and ended at 12.5 gives 2500.0. An end before the creation time, as after a clock change,
    // gives 0.
    record["duration_ms"] = core::round_half_even(std::max(0.0, (moment.time - job.created_at) * 1000.0), 3);
  }
  return record;
}

// An empty observer is skipped, since calling an empty std::function throws. The catch-all is
// needed because an exception leaving a noexcept function would end the process.
void deliver_observation(const JobObserver& observer, const Json& record) noexcept {
  if (!observer) return;
  try {
    observer(record);
  } catch (...) {
    // An observer's failure must never disturb the job it watches.
  }
}

}  // namespace tessary::jobs
