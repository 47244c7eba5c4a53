// job_observation.hpp — content-free records of what happened to a job.
//
// Besides its event log, the job queue reports every significant moment of a
// job (queued, running, spend, cancel requests, the terminal status, and the
// artifacts, paid submissions, failures, node completions and provider
// outcomes the work reports) to an observer as an observation record: a small
// flat map saying what happened to which job, when, with what spend and which
// provider facts — never what the job contained. Prompts, paths, error
// messages and other free text never enter a record; graph, node, node-type
// and provider-request identifiers enter only as SHA-256 references
// (`opaque_reference`); other text only when it is a safe token. The
// diagnostic fields of failure records pass through the optional error
// report sanitizer, so a record never holds more than a report could.
//
// `build_job_observation` builds one record from the job's observed state
// and the details of the moment, and updates that state: the sticky provider
// facts, the job's failure diagnostic (the first failure with causes
// describes a partial job) and, for terminal records, its artifact digests.
// The queue calls it under its own lock and hands the record to the observer
// outside it (`deliver_observation`, which ignores whatever the observer
// raises). Building never fails on bad details: values that do not pass a
// rule are left out.
//
// The helpers are pure; `ObservedJob` belongs to whoever holds it (the job
// queue, under its lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ObservedJob holds JSON values by value, so this header needs the full JSON
// type; the job queue's public header does not include it.
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "diagnostics/report_contract.hpp"

namespace tessary::jobs {

inline constexpr std::size_t MAX_JOB_ARTIFACT_IDS = 32;
inline constexpr double MAX_PROVIDER_DURATION_MS = 2'592'000'000.0;  // 30 days

// Provider facts kept on a job once seen, for all its later records.
struct ProviderFacts {
  std::optional<std::string> provider;
  std::optional<std::string> provider_ref;
  std::optional<std::string> provider_outcome;
  std::optional<double> provider_duration_ms;
  std::optional<std::int64_t> http_status;
};

// The parts of a job record that observation records read and update.
struct ObservedJob {
  std::string job_id;
  std::string lane;
  core::Json payload;  // null once the job is retired
  core::Json result;   // null until the work returned, and once retired
  double created_at = 0.0;
  double spend_usd = 0.0;
  std::optional<double> submitted_at;  // first paid submission
  std::int64_t artifact_count = 0;
  std::vector<std::string> artifact_ids;  // lowercase 64-hex, at most 32
  ProviderFacts provider;
  core::Json failure_diagnostic;  // null when the job has none
  // The references of texts every record of the job repeats (its graph, its
  // target, node types), so each is digested once per job; a few at most.
  std::vector<std::pair<std::string, std::string>> known_references;
};

// Text of 1 to 128 characters: an ASCII letter or digit, then ASCII letters,
// digits, ".", "_" or "-".
std::optional<std::string> safe_token(const core::Json& value);
// "FAL", "Krea", "Gemini", "OpenAI", "Recraft", "BytePlus", "External",
// "Magnific" and "Anthropic" as they are; any other safe token "External".
std::optional<std::string> safe_provider(const core::Json& value);
// Lowercase hex SHA-256 of non-empty text of at most 4,096 characters.
std::optional<std::string> opaque_reference(const core::Json& value);

// Digests found under "artifact_sha256", "content_sha256" and "artifact_ids"
// anywhere in `value`, depth first in document order: the entry's text or
// the texts of the (nested) lists it holds; maps below are judged by their
// own entries. 64 hex digits in either case, lowered, without repeats, at
// most `limit`.
std::vector<std::string> artifact_digests(const core::Json& value, std::size_t limit = MAX_JOB_ARTIFACT_IDS);
// Appends the digests not yet present, in order, while the list holds fewer
// than 32.
void merge_artifact_ids(std::vector<std::string>& into, const std::vector<std::string>& found);
// An "artifact" event: one more artifact, and the digests of its data.
void record_artifact_event(ObservedJob& job, const core::Json& data);

// One observation. `status` is the status the record carries (the job's, or
// "cancelling"); `details` is the event data or the given map (anything that
// is not a map counts as empty); `terminal` marks the job's final record.
struct ObservationMoment {
  std::string_view name;
  double time = 0.0;
  std::string_view status;
  const core::Json* details = nullptr;
  bool terminal = false;
};

core::Json build_job_observation(ObservedJob& job, const ObservationMoment& moment,
                                 const diagnostics::DiagnosticContract& contract);

// The observer receives a read-only record; it may be empty (no observer).
using JobObserver = std::function<void(const core::Json& record)>;

// Calls the observer, ignoring anything it raises.
void deliver_observation(const JobObserver& observer, const core::Json& record) noexcept;

}  // namespace tessary::jobs
