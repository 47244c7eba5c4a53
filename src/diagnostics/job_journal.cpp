#include "diagnostics/job_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/json_text.hpp"
#include "diagnostics/diagnostics_journal.hpp"
#include "diagnostics/diagnostics_rules.hpp"
#include "diagnostics/internal/diagnostics_journal_state.hpp"

namespace tessary::diagnostics {

namespace fs = std::filesystem;
using core::Json;

namespace {

// A journal larger than this is never parsed (it is deleted instead).
constexpr std::uint64_t MAX_JOURNAL_BYTES = 2'000'000;

constexpr const char* REFERENCE_FIELDS[] = {"target_ref", "graph_ref", "node_ref", "node_type", "provider_ref"};

// Fields that keep their last known value once an event has set them.
constexpr const char* STICKY_FIELDS[] = {"kind",
                                         "lane",
                                         "request_id",
                                         "target_ref",
                                         "graph_ref",
                                         "node_ref",
                                         "node_type",
                                         "provider_ref",
                                         "error_type",
                                         "provider",
                                         "provider_outcome",
                                         "http_status",
                                         "duration_ms",
                                         "provider_duration_ms"};

bool is_journal_event(const std::string& name) {
  static constexpr std::string_view NAMES[] = {
      "queued", "running",   "spend",   "artifact", "submitted", "provider_submitted", "provider_completed",
      "done",   "completed", "partial", "failed",   "cancelled", "interrupted"};
  return std::find(std::begin(NAMES), std::end(NAMES), name) != std::end(NAMES);
}

std::string implied_status(const std::string& name) {
  if (name == "done" || name == "completed") return "done";
  if (name == "queued" || name == "running" || name == "partial" || name == "failed" || name == "cancelled" ||
      name == "interrupted") {
    return name;
  }
  return {};
}

bool is_open(const Json& record) {
  const auto it = record.find("status");
  return it != record.end() && it->is_string() && is_open_job_status(it->get_ref<const std::string&>());
}

// A numeric field, or `fallback` when it is missing or not a number.
double number_field(const Json& record, const char* name, double fallback = 0.0) {
  const Json* found = core::find_member(record, name);
  return found != nullptr && found->is_number() ? number_value(*found) : fallback;
}

std::int64_t count_field(const Json& record, const char* name) {
  const Json* found = core::find_member(record, name);
  return found != nullptr && is_count(*found) ? found->get<std::int64_t>() : 0;
}

Json ids_field(const Json& record) {
  const auto it = record.find("artifact_ids");
  if (it == record.end()) return Json::array();
  auto ids = artifact_list(*it);
  return ids ? *ids : Json::array();
}

// The ids of `first` followed by those of `second` not among them, at most 32.
Json merge_ids(const Json& first, const Json& second) {
  Json joined = first;
  for (const Json& id : second) joined.push_back(id);
  return *artifact_list(joined);
}

std::ptrdiff_t find_job(const std::vector<Json>& jobs, const std::string& job_id) {
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].value("job_id", std::string()) == job_id) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// Merges the record in memory with the record of the same job in the file,
// so that whichever writer comes last, a final state is never lost, spend and
// counts never shrink and creation and submission times never move later.
Json merge_records(const Json& current, const Json& persisted) {
  const bool current_final = !is_open(current);
  const bool persisted_final = !is_open(persisted);
  bool persisted_wins;
  if (current_final != persisted_final) {
    persisted_wins = persisted_final;
  } else {
    persisted_wins = number_field(persisted, "updated_at") > number_field(current, "updated_at");
  }
  const Json& winner = persisted_wins ? persisted : current;
  const Json& other = persisted_wins ? current : persisted;
  Json merged = other;
  for (auto it = winner.begin(); it != winner.end(); ++it) merged[it.key()] = it.value();

  const Json ids = merge_ids(ids_field(persisted), ids_field(current));
  merged["artifact_ids"] = ids;
  merged["artifact_count"] = std::max({count_field(current, "artifact_count"), count_field(persisted, "artifact_count"),
                                       static_cast<std::int64_t>(ids.size())});
  merged["spend_usd"] = std::max(number_field(current, "spend_usd"), number_field(persisted, "spend_usd"));
  merged["paid_submitted"] =
      current.value("paid_submitted", Json(false)) == true || persisted.value("paid_submitted", Json(false)) == true;
  for (const char* name : {"created_at", "submitted_at"}) {
    const auto a = current.find(name);
    const auto b = persisted.find(name);
    const bool has_a = a != current.end() && is_time(*a);
    const bool has_b = b != persisted.end() && is_time(*b);
    if (has_a && has_b) {
      merged[name] = std::min(number_value(*a), number_value(*b));
    } else if (has_a) {
      merged[name] = *a;
    } else if (has_b) {
      merged[name] = *b;
    }
  }
  return merged;
}

struct JournalRead {
  bool readable = true;
  std::vector<Json> records;  // journal order, one per job id
};

std::string read_descriptor(int fd, std::uint64_t size) {
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, "read job journal");
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  text.resize(done);
  return text;
}

}  // namespace

std::optional<Json> sanitize_stored_job(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  const auto id = record.find("job_id");
  const auto status = record.find("status");
  if (id == record.end() || !is_token(*id) || status == record.end() || !is_job_status(*status)) return std::nullopt;

  Json out = Json::object();
  out["job_id"] = *id;
  out["status"] = *status;
  for (const char* name : {"kind", "lane", "request_id"}) {
    if (auto it = record.find(name); it != record.end() && is_token(*it)) out[name] = *it;
  }
  for (const char* name : REFERENCE_FIELDS) {
    if (auto it = record.find(name); it != record.end() && is_reference(*it)) out[name] = *it;
  }
  if (auto it = record.find("provider"); it != record.end()) {
    if (auto provider = provider_value(*it)) out["provider"] = *provider;
  }
  if (auto it = record.find("error_type"); it != record.end()) {
    if (auto reduced = reduce_error_type(*it)) out["error_type"] = *reduced;
  }
  if (auto it = record.find("provider_outcome"); it != record.end() && is_provider_outcome(*it)) {
    out["provider_outcome"] = *it;
  }
  if (auto it = record.find("http_status"); it != record.end() && is_integer_between(*it, 100, 599)) {
    out["http_status"] = *it;
  }
  for (const char* name : {"created_at", "updated_at", "submitted_at"}) {
    if (auto it = record.find(name); it != record.end() && is_time(*it)) out[name] = *it;
  }
  for (const char* name : {"duration_ms", "provider_duration_ms"}) {
    if (auto it = record.find(name); it != record.end() && is_duration(*it)) out[name] = *it;
  }
  const auto spend = record.find("spend_usd");
  out["spend_usd"] = spend != record.end() && is_spend(*spend) ? round_to_places(number_value(*spend), 6) : 0.0;
  const auto paid = record.find("paid_submitted");
  out["paid_submitted"] = paid != record.end() && paid->is_boolean() && paid->get<bool>();
  Json ids = ids_field(record);
  out["artifact_count"] = std::max(count_field(record, "artifact_count"), static_cast<std::int64_t>(ids.size()));
  out["artifact_ids"] = std::move(ids);
  return out;
}

namespace {

using State = OperationalDiagnostics::State;

// Reads jobs.json (jobs lock held).
JournalRead read_journal(const State& state) {
  JournalRead result;
  const fs::path path = state.jobs_path();
  try {
    core::UniqueFd fd;
    try {
      fd = core::open_file(path, O_RDONLY | O_NOFOLLOW);
    } catch (const FileNotFoundError&) {
      return result;
    }
    core::restrict_file_to_owner(fd.get());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      result.readable = false;
      return result;
    }
    if (static_cast<std::uint64_t>(info.st_size) > MAX_JOURNAL_BYTES) {
      result.readable = false;
      return result;
    }
    const std::string text = read_descriptor(fd.get(), static_cast<std::uint64_t>(info.st_size));
    if (!core::is_valid_utf8(text)) {
      result.readable = false;
      return result;
    }
    core::JsonLimits limits;
    limits.max_bytes = MAX_JOURNAL_BYTES;
    const Json document = core::parse_json(text, limits);
    const auto jobs = document.is_object() ? document.find("jobs") : document.end();
    if (!document.is_object() || jobs == document.end() || !jobs->is_array()) {
      result.readable = false;
      return result;
    }
    const std::size_t start = jobs->size() > static_cast<std::size_t>(state.max_jobs)
                                  ? jobs->size() - static_cast<std::size_t>(state.max_jobs)
                                  : 0;
    for (std::size_t i = start; i < jobs->size(); ++i) {
      auto record = sanitize_stored_job((*jobs)[i]);
      if (!record) continue;
      if (!is_open(*record) && !state.within_retention(record->value("updated_at", Json()))) continue;
      const std::ptrdiff_t index = find_job(result.records, (*record)["job_id"].get<std::string>());
      if (index >= 0) {
        result.records[static_cast<std::size_t>(index)] = std::move(*record);
      } else {
        result.records.push_back(std::move(*record));
      }
    }
  } catch (...) {
    result.readable = false;
    result.records.clear();
  }
  return result;
}

// Moves an unreadable jobs.json out of the way (jobs lock held): an oversized
// one is deleted, any other becomes jobs.json.corrupt. False on failure.
bool set_journal_aside(const State& state) noexcept {
  try {
    const fs::path path = state.jobs_path();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
    if (static_cast<std::uint64_t>(info.st_size) > MAX_JOURNAL_BYTES) {
      fs::remove(path);
      core::sync_directory_if_supported(state.root);
      return true;
    }
    const fs::path corrupt = state.root / "jobs.json.corrupt";
    fs::remove(corrupt);
    core::rename_file(path, corrupt);
    core::restrict_file_to_owner(corrupt);
    core::sync_directory_if_supported(state.root);
    return true;
  } catch (...) {
    return false;
  }
}

// Drops final jobs outside retention, then the oldest records beyond the cap
// (final ones first).
void prune_jobs(State& state) {
  std::vector<Json>& jobs = state.jobs;
  jobs.erase(std::remove_if(jobs.begin(), jobs.end(),
                            [&](const Json& record) {
                              return !is_open(record) && !state.within_retention(record.value("updated_at", Json()));
                            }),
             jobs.end());
  while (jobs.size() > static_cast<std::size_t>(state.max_jobs)) {
    std::vector<std::size_t> order(jobs.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return number_field(jobs[a], "updated_at") < number_field(jobs[b], "updated_at");
    });
    std::size_t victim = order.front();
    for (std::size_t index : order) {
      if (!is_open(jobs[index])) {
        victim = index;
        break;
      }
    }
    jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(victim));
  }
}

// The identity of jobs.json now; nothing when it is missing.
std::optional<core::FileVersion> journal_identity(const State& state) {
  struct stat info {};
  if (::lstat(state.jobs_path().c_str(), &info) != 0) return std::nullopt;
  return core::file_version(info);
}

// Writes `records` as the journal (jobs lock held) and remembers the file so
// written.
void write_journal_file(State& state, const std::vector<Json>& records) {
  state.journal_written.reset();
  Json document = Json::object();
  Json jobs = Json::array();
  for (const Json& record : records) jobs.push_back(record);
  document["jobs"] = std::move(jobs);
  document["schema_version"] = 1;
  std::string text = core::to_compact_json(sorted_keys(document), core::JsonEscaping::ascii);
  text.push_back('\n');
  core::AtomicWriteOptions options;
  options.temp_prefix = ".jobs.";
  options.temp_suffix = ".tmp";
  options.sync_directory = true;
  core::write_file_atomic(state.jobs_path(), text, options);
  core::restrict_file_to_owner(state.jobs_path());
  state.journal_written = journal_identity(state);
}

// A limit argument read as a whole number, as int() would read it.
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    return static_cast<std::int64_t>(std::min<std::uint64_t>(number, std::numeric_limits<std::int64_t>::max()));
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    if (number >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (number <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(number));
  }
  if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))) {
      text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) {
      text.remove_suffix(1);
    }
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t number = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

}  // namespace

// ---- state: the job journal -----------------------------------------------

void State::write_job_journal() noexcept {
  try {
    const core::FileLock held = take_writer_lock(jobs_lock_file, ".jobs.lock");
    // Read back and merge only what another writer may have changed: while
    // the file is the one this instance wrote last, it holds nothing that
    // memory lacks.
    std::optional<JournalRead> read;
    if (!journal_written || journal_identity(*this) != journal_written) {
      read = read_journal(*this);
      if (!read->readable) {
        if (!set_journal_aside(*this)) return;
        read->records.clear();
      }
    }
    std::vector<Json> records;
    {
      std::lock_guard<std::recursive_mutex> guard(mutex);
      if (read) {
        for (Json& persisted : read->records) {
          const std::ptrdiff_t index = find_job(jobs, persisted["job_id"].get<std::string>());
          if (index < 0) {
            jobs.push_back(std::move(persisted));
          } else {
            Json& current = jobs[static_cast<std::size_t>(index)];
            current = merge_records(current, persisted);
          }
        }
      }
      prune_jobs(*this);
      records = jobs;
    }
    write_journal_file(*this, records);
  } catch (...) {
    journal_written.reset();
  }
}

void State::load_job_journal() noexcept {
  bool record_degraded = false;
  try {
    HeldLock held = take_lock(".jobs.lock");
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root, error)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 11 && name.compare(0, 6, ".jobs.") == 0 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
        core::remove_file_quietly(entry.path());
      }
    }
    struct stat info {};
    const bool oversized =
        ::lstat(jobs_path().c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > MAX_JOURNAL_BYTES;
    JournalRead read = read_journal(*this);
    jobs = read.readable ? std::move(read.records) : std::vector<Json>();
    if (!read.readable) {
      if (!set_journal_aside(*this)) return;
      record_degraded = !oversized;
    }
    prune_jobs(*this);
    write_journal_file(*this, jobs);
  } catch (...) {
  }
  if (record_degraded) {
    try {
      Json record = common_record("diagnostics_degraded");
      record["stage"] = "job_journal_corrupt";
      record["status"] = "degraded";
      append_event(record, Delivery::now);
    } catch (...) {
    }
  }
}

bool State::fold_job_event(const Json& record) {
  const std::string name = record.value("event", std::string());
  if (!is_journal_event(name)) return false;
  const auto id_it = record.find("job_id");
  if (id_it == record.end() || !id_it->is_string()) return false;
  const std::string job_id = id_it->get<std::string>();

  std::lock_guard<std::recursive_mutex> guard(mutex);
  const std::ptrdiff_t index = find_job(jobs, job_id);
  const Json* existing = index >= 0 ? &jobs[static_cast<std::size_t>(index)] : nullptr;

  std::string status;
  if (auto it = record.find("status"); it != record.end() && is_job_status(*it)) {
    status = it->get<std::string>();
  } else if (std::string implied = implied_status(name); !implied.empty()) {
    status = implied;
  } else if (existing != nullptr && existing->contains("status")) {
    status = (*existing)["status"].get<std::string>();
  }
  if (status.empty()) return false;

  Json next = Json::object();
  next["job_id"] = job_id;
  next["status"] = status;
  if (existing != nullptr && existing->contains("created_at")) {
    next["created_at"] = (*existing)["created_at"];
  } else if (record.contains("created_at")) {
    next["created_at"] = record["created_at"];
  }
  const double observed =
      record.contains("updated_at") ? number_field(record, "updated_at") : number_field(record, "timestamp");
  next["updated_at"] = std::max(existing != nullptr ? number_field(*existing, "updated_at") : 0.0, observed);
  next["spend_usd"] =
      std::max(existing != nullptr ? number_field(*existing, "spend_usd") : 0.0, number_field(record, "spend_usd"));
  next["paid_submitted"] = (existing != nullptr && existing->value("paid_submitted", Json(false)) == true) ||
                           record.value("paid_submitted", Json(false)) == true;
  for (const char* field : STICKY_FIELDS) {
    if (auto it = record.find(field); it != record.end()) {
      next[field] = *it;
    } else if (existing != nullptr && existing->contains(field)) {
      next[field] = (*existing)[field];
    }
  }
  if (existing != nullptr && existing->contains("submitted_at")) {
    next["submitted_at"] = (*existing)["submitted_at"];
  } else if (record.contains("submitted_at")) {
    next["submitted_at"] = record["submitted_at"];
  }
  const Json ids = merge_ids(existing != nullptr ? ids_field(*existing) : Json::array(), ids_field(record));
  next["artifact_count"] = std::max({existing != nullptr ? count_field(*existing, "artifact_count") : 0,
                                     count_field(record, "artifact_count"), static_cast<std::int64_t>(ids.size())});
  next["artifact_ids"] = ids;

  if (index >= 0) {
    jobs[static_cast<std::size_t>(index)] = std::move(next);
  } else {
    jobs.push_back(std::move(next));
  }
  prune_jobs(*this);
  return true;
}

// ---- the class: recovery and snapshots ------------------------------------

int OperationalDiagnostics::recover_interrupted() noexcept {
  State& state = *state_;
  try {
    std::unique_lock<std::recursive_mutex> guard(state.mutex);
    std::vector<Json> records;
    for (Json& job : state.jobs) {
      if (!is_open(job)) continue;
      const double now = state.now();
      job["status"] = "interrupted";
      job["updated_at"] = now;

      Json record = state.common_record("interrupted");
      record["status"] = "interrupted";
      record["updated_at"] = now;
      for (const char* field : {"job_id", "kind", "lane", "request_id", "target_ref", "graph_ref", "node_ref",
                                "node_type", "provider_ref", "error_type", "provider", "provider_outcome",
                                "http_status", "duration_ms", "provider_duration_ms", "created_at", "submitted_at"}) {
        if (auto it = job.find(field); it != job.end()) record[field] = *it;
      }
      record["spend_usd"] = number_field(job, "spend_usd");
      record["paid_submitted"] = job.value("paid_submitted", Json(false)) == true;
      record["artifact_count"] = count_field(job, "artifact_count");
      if (Json ids = ids_field(job); !ids.empty()) record["artifact_ids"] = std::move(ids);
      records.push_back(std::move(record));
    }
    // Appended and written with the lock released: a writer that runs now
    // takes it to copy the records.
    guard.unlock();
    for (const Json& record : records) state.append_event(record);
    if (!records.empty()) {
      state.mark_jobs_dirty();
      state.flush();
    }
    return static_cast<int>(records.size());
  } catch (...) {
    return 0;
  }
}

Json OperationalDiagnostics::snapshot() const { return snapshot(Json(MAX_RECENT_EVENTS), Json(DEFAULT_SNAPSHOT_JOBS)); }

Json OperationalDiagnostics::snapshot(const Json& max_events, const Json& max_jobs) const {
  const State& state = *state_;
  std::int64_t event_limit;
  std::int64_t job_limit;
  const auto events_arg = whole_number(max_events);
  const auto jobs_arg = whole_number(max_jobs);
  if (!events_arg || !jobs_arg) {
    event_limit = 200;
    job_limit = std::min<std::int64_t>(DEFAULT_SNAPSHOT_JOBS, state.max_jobs);
  } else {
    event_limit = std::clamp<std::int64_t>(*events_arg, 0, MAX_RECENT_EVENTS);
    job_limit = std::clamp<std::int64_t>(*jobs_arg, 0, state.max_jobs);
  }

  std::vector<std::string> lines;
  Json jobs = Json::array();
  {
    std::lock_guard<std::recursive_mutex> guard(state.mutex);
    std::lock_guard<std::mutex> queue(state.queue_mutex);
    const std::size_t event_count = std::min(state.recent_events.size(), static_cast<std::size_t>(event_limit));
    lines.assign(state.recent_events.end() - static_cast<std::ptrdiff_t>(event_count), state.recent_events.end());
  }
  {
    std::lock_guard<std::recursive_mutex> guard(state.mutex);
    std::vector<const Json*> ordered;
    for (const Json& record : state.jobs) ordered.push_back(&record);
    std::sort(ordered.begin(), ordered.end(), [](const Json* a, const Json* b) {
      const double ta = number_field(*a, "updated_at");
      const double tb = number_field(*b, "updated_at");
      if (ta != tb) return ta < tb;
      return a->value("job_id", std::string()) < b->value("job_id", std::string());
    });
    const std::size_t job_count = std::min(ordered.size(), static_cast<std::size_t>(job_limit));
    for (std::size_t i = ordered.size() - job_count; i < ordered.size(); ++i) jobs.push_back(*ordered[i]);
  }
  // The lines are this instance's own encoding, read back outside the locks.
  Json events = Json::array();
  for (const std::string& line : lines)
    events.push_back(core::parse_json(std::string_view(line).substr(0, line.size() - 1)));

  Json result = Json::object();
  result["schema_version"] = 1;
  result["build_id"] = state.build_id;
  result["session_id"] = state.session_id;
  result["generated_at"] = state.now();
  result["events"] = std::move(events);
  result["jobs"] = std::move(jobs);
  return result;
}

Json OperationalDiagnostics::support_snapshot() {
  return support_snapshot(Json(MAX_RECENT_EVENTS), Json(DEFAULT_SNAPSHOT_JOBS));
}

Json OperationalDiagnostics::support_snapshot(const Json& max_events, const Json& max_jobs) {
  state_->maintenance_pass();
  return snapshot(max_events, max_jobs);
}

}  // namespace tessary::diagnostics
