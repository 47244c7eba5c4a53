#include "diagnostics/diagnostics_journal.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/json_text.hpp"
#include "core/random_ids.hpp"
#include "core/time_text.hpp"
#include "diagnostics/diagnostics_rules.hpp"
#include "diagnostics/internal/diagnostics_journal_state.hpp"

namespace tessary::diagnostics {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::size_t READ_CHUNK = 65'536;
constexpr double SECONDS_PER_DAY = 86'400.0;

double default_wall_clock() { return core::epoch_seconds(std::chrono::system_clock::now()); }

double default_monotonic_clock() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// lstat facts of a path; nothing when it does not exist or cannot be read.
struct FileFacts {
  std::int64_t size = 0;
  double modified = 0.0;  // epoch seconds
};

std::optional<FileFacts> file_facts(const fs::path& path) noexcept {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  FileFacts facts;
  facts.size = static_cast<std::int64_t>(info.st_size);
  facts.modified = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
  return facts;
}

bool starts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Reads `count` bytes at `offset` exactly (the file is not expected to shrink
// under the events lock); raises the errno kind on failure.
void read_exactly(int fd, std::uint64_t offset, char* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, "read event log");
    }
    if (got == 0) throw OSError("Event log changed while it was read");
    done += static_cast<std::size_t>(got);
  }
}

// Visits the lines of an open file from its end towards its start, newest
// first, reading 64 KiB at a time. The empty piece after the final line feed
// is not a line; an empty line anywhere else is one. `visit` returns false to
// stop. Returns true when every line was visited.
template <typename Visit>
bool read_lines_backwards(int fd, std::uint64_t size, Visit&& visit) {
  std::uint64_t position = size;
  std::string carry;  // the start of a line whose beginning is not read yet
  bool last_piece = true;
  std::string buffer;
  while (position > 0) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(READ_CHUNK, position));
    position -= count;
    buffer.resize(count);
    read_exactly(fd, position, buffer.data(), count);
    buffer += carry;
    std::size_t end = buffer.size();
    for (std::size_t i = buffer.size(); i-- > 0;) {
      if (buffer[i] != '\n') continue;
      const std::string_view line(buffer.data() + i + 1, end - (i + 1));
      const bool skip = last_piece && line.empty();
      last_piece = false;
      if (!skip && !visit(line)) return false;  // a line (perhaps empty) lies before it
      end = i;
    }
    carry.assign(buffer, 0, end);
  }
  if (last_piece && carry.empty()) return true;
  visit(std::string_view(carry));
  return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, newline - start));
    start = newline + 1;
  }
  return lines;
}

void copy_if(Json& out, const Json& in, const char* name, bool (*rule)(const Json&) noexcept) {
  auto it = in.find(name);
  if (it != in.end() && rule(*it)) out[name] = *it;
}

constexpr const char* REFERENCE_FIELDS[] = {"target_ref", "graph_ref", "node_ref", "node_type", "provider_ref"};
constexpr const char* TIME_FIELDS[] = {"timestamp", "monotonic_ms", "created_at", "updated_at", "submitted_at"};
constexpr const char* DURATION_FIELDS[] = {"duration_ms", "provider_duration_ms"};
constexpr const char* SAVE_COUNT_FIELDS[] = {"live_node_count",   "live_edge_count",      "render_node_count",
                                             "render_edge_count", "submitted_node_count", "submitted_edge_count"};
constexpr const char* SIGNATURE_FIELDS[] = {"live_signature", "submitted_signature", "saved_signature"};

bool is_request_status(const Json& value) noexcept {
  return is_integer_between(value, 0, 0) || is_integer_between(value, 100, 599);
}

bool is_http_status(const Json& value) noexcept { return is_integer_between(value, 100, 599); }

bool is_boolean(const Json& value) noexcept { return value.is_boolean(); }

using JsonRule = bool (*)(const Json&) noexcept;
constexpr JsonRule TOKEN_RULE = is_token;

bool is_method_or_other(const Json& value) noexcept {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text == "OTHER" || is_http_method(text);
}

bool is_routine_route(std::string_view route) noexcept {
  static constexpr std::string_view ROUTINE[] = {"/api/image/specs",
                                                 "/api/image/specs/batch",
                                                 "/api/proxy/{token}",
                                                 "/api/graph/estimate",
                                                 "/api/graph/validate",
                                                 "/api/sources/status",
                                                 "/api/diagnostics/workflow-save"};
  return std::find(std::begin(ROUTINE), std::end(ROUTINE), route) != std::end(ROUTINE);
}

// A duration as the recording operations store it: the value when it passes
// the duration rule, else 0, rounded to 3 decimals.
double recorded_duration(double duration_ms) {
  const Json value(duration_ms);
  return is_duration(value) ? round_to_places(duration_ms, 3) : 0.0;
}

}  // namespace

// ---- encoding and sanitizing ----------------------------------------------

std::string encode_event_line(const Json& record) {
  std::string line = core::to_compact_json(sorted_keys(record), core::JsonEscaping::ascii);
  line.push_back('\n');
  return line;
}

std::string encode_request_line(const RequestLine& request) {
  std::string line;
  line.reserve(320);
  const auto text = [&](std::string_view name, std::string_view value) {
    line += name;
    core::append_json_string(line, value, /*ensure_ascii=*/true);
  };
  const auto number = [&](std::string_view name, double value) {
    line += name;
    core::append_json_float(line, value);
  };
  // The keys in sorted order, as encode_event_line writes them.
  text("{\"build_id\":", request.build_id);
  number(",\"created_at\":", request.timestamp);
  number(",\"duration_ms\":", request.duration_ms);
  if (!request.error_type.empty()) text(",\"error_type\":", request.error_type);
  line += ",\"event\":\"request\"";
  text(",\"method\":", request.method);
  number(",\"monotonic_ms\":", request.monotonic_ms);
  if (!request.request_id.empty()) text(",\"request_id\":", request.request_id);
  text(",\"route\":", request.route);
  line += ",\"schema_version\":1";
  text(",\"session_id\":", request.session_id);
  line += ",\"status\":";
  char digits[24];
  line.append(digits, std::to_chars(digits, digits + sizeof digits, request.status).ptr);
  number(",\"timestamp\":", request.timestamp);
  line += "}\n";
  return line;
}

std::optional<Json> sanitize_stored_event(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto event = record.find("event");
  if (event == record.end() || !is_event_name(*event)) return std::nullopt;
  const bool workflow_save = *event == "workflow_save";

  Json out = Json::object();
  out["schema_version"] = 1;
  out["event"] = *event;
  for (const char* name : {"build_id", "session_id", "job_id", "lane", "request_id"}) {
    copy_if(out, record, name, is_token);
  }
  copy_if(out, record, "stage", workflow_save ? is_workflow_save_stage : TOKEN_RULE);
  copy_if(out, record, "kind", workflow_save ? is_workflow_save_source : TOKEN_RULE);
  for (const char* name : REFERENCE_FIELDS) copy_if(out, record, name, is_reference);
  if (auto it = record.find("provider"); it != record.end()) {
    if (auto provider = provider_value(*it)) out["provider"] = *provider;
  }
  if (auto it = record.find("error_type"); it != record.end()) {
    if (auto reduced = reduce_error_type(*it)) out["error_type"] = *reduced;
  }
  copy_if(out, record, "provider_outcome", is_provider_outcome);
  copy_if(out, record, "http_status", is_http_status);
  for (const char* name : TIME_FIELDS) copy_if(out, record, name, is_time);
  for (const char* name : DURATION_FIELDS) copy_if(out, record, name, is_duration);
  if (auto it = record.find("status"); it != record.end()) {
    if (is_request_status(*it) || is_lifecycle_status(*it)) out["status"] = *it;
  }
  if (auto it = record.find("route"); it != record.end()) out["route"] = route_value(*it);
  copy_if(out, record, "method", is_method_or_other);
  copy_if(out, record, "spend_usd", is_spend);
  copy_if(out, record, "paid_submitted", is_boolean);
  copy_if(out, record, "overwrite", is_boolean);
  copy_if(out, record, "artifact_count", is_count);
  for (const char* name : SAVE_COUNT_FIELDS) copy_if(out, record, name, is_count);
  if (auto it = record.find("artifact_ids"); it != record.end()) {
    if (auto ids = artifact_list(*it); ids && !ids->empty()) out["artifact_ids"] = std::move(*ids);
  }
  for (const char* name : SIGNATURE_FIELDS) copy_if(out, record, name, is_signature);
  return out;
}

// ---- state: time and files ------------------------------------------------

double OperationalDiagnostics::State::now() const noexcept {
  try {
    const double value = clock();
    if (std::isfinite(value) && value >= 0.0 && value <= MAX_DIAGNOSTIC_TIME) return value;
  } catch (...) {
  }
  return 0.0;
}

double OperationalDiagnostics::State::monotonic_ms() const noexcept {
  try {
    const double value = monotonic() * 1000.0;
    if (std::isfinite(value) && value >= 0.0 && value <= MAX_DIAGNOSTIC_TIME) return round_to_places(value, 3);
  } catch (...) {
  }
  return 0.0;
}

double OperationalDiagnostics::State::retention_cutoff() const noexcept {
  const double cutoff = now() - max_age_days * SECONDS_PER_DAY;
  return cutoff > 0.0 ? cutoff : 0.0;
}

bool OperationalDiagnostics::State::within_retention(const Json& time) const noexcept {
  if (!is_time(time)) return false;
  const double cutoff = retention_cutoff();
  return cutoff <= 0.0 || number_value(time) >= cutoff;
}

fs::path OperationalDiagnostics::State::backup_path(int number) const {
  return root / ("events.jsonl." + std::to_string(number));
}

void OperationalDiagnostics::State::prepare_folder() const noexcept {
  try {
    core::create_private_directories(root);
  } catch (...) {
  }
}

OperationalDiagnostics::State::HeldLock OperationalDiagnostics::State::take_lock(const std::string& name) const {
  prepare_folder();
  HeldLock held;
  held.fd = core::open_lock_file(root / name);
  core::restrict_file_to_owner(held.fd.get());
  held.lock = core::file_lock(held.fd.get(), core::LockMode::exclusive);
  return held;
}

core::FileLock OperationalDiagnostics::State::take_writer_lock(KeptLockFile& kept, const std::string& name) {
  const fs::path path = root / name;
  for (int attempt = 0;; ++attempt) {
    if (!kept.fd) {
      prepare_folder();
      core::UniqueFd fd = core::open_lock_file(path);
      core::restrict_file_to_owner(fd.get());
      struct stat info {};
      if (::fstat(fd.get(), &info) != 0) raise_os_error(errno, "stat lock file");
      kept = {std::move(fd), core::file_version(info)};
    }
    core::FileLock lock = core::file_lock(kept.fd.get(), core::LockMode::exclusive);
    // A lock on a file that no longer has the name excludes nobody who opens
    // the name now; such a file is let go and the name opened again.
    struct stat named {};
    const bool current = ::lstat(path.c_str(), &named) == 0 && core::file_version(named).same_file(kept.version);
    if (current || attempt >= 2) return lock;
    lock.release();
    kept = KeptLockFile{};
  }
}

Json OperationalDiagnostics::State::common_record(std::string_view event) const {
  const double timestamp = now();
  // Room for the fields an observation copies in after these: a member added
  // past it copies every member already there.
  Json record = core::reserved_object(32);
  record["schema_version"] = 1;
  record["build_id"] = build_id;
  record["session_id"] = session_id;
  record["timestamp"] = timestamp;
  record["created_at"] = timestamp;
  record["monotonic_ms"] = monotonic_ms();
  record["event"] = std::string(event);
  return record;
}

// ---- state: the event log -------------------------------------------------

namespace {

// Cuts an event file that does not end in a line feed back to just after its
// last one (to nothing when it has none). A crash in the middle of an append
// leaves such a torn line, and a later append would otherwise be glued onto
// it and lost with it. Returns the size afterwards.
std::uint64_t cut_torn_tail(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) raise_os_error(errno, "stat event log");
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  if (size == 0) return 0;
  char last = 0;
  read_exactly(fd, size - 1, &last, 1);
  if (last == '\n') return size;
  std::uint64_t keep = 0;
  std::uint64_t position = size;
  std::string buffer;
  while (position > 0 && keep == 0) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(READ_CHUNK, position));
    position -= count;
    buffer.resize(count);
    read_exactly(fd, position, buffer.data(), count);
    const std::size_t newline = buffer.rfind('\n');
    if (newline != std::string::npos) keep = position + newline + 1;
  }
  int result;
  do {
    result = ::ftruncate(fd, static_cast<off_t>(keep));
  } while (result != 0 && errno == EINTR);
  if (result != 0) raise_os_error(errno, "truncate event log");
  core::fsync_descriptor(fd);
  return keep;
}

// The size of `events.jsonl` after cutting a torn tail; 0 when it is missing.
std::uint64_t current_log_size(const fs::path& path) {
  core::UniqueFd fd;
  try {
    fd = core::open_file(path, O_RDWR | O_NOFOLLOW);
  } catch (const FileNotFoundError&) {
    return 0;
  }
  return cut_torn_tail(fd.get());
}

}  // namespace

// ---- state: the queue and the writer --------------------------------------

namespace {

// How long the writer lets records gather before a round, unless someone
// waits for it, and the least time from one round's start to the next's:
// appends then cost one round per few milliseconds, however many requests
// arrive, and a line reaches the file a moment later.
constexpr std::chrono::milliseconds GATHER_TIME{2};
constexpr std::chrono::milliseconds ROUND_SPACING{10};

// How long an idle writer thread waits for more work before it ends; the
// next record starts a new one. A steady flow of requests keeps one thread,
// and an idle service keeps none.
constexpr std::chrono::milliseconds WRITER_LINGER{500};

// Lines queued beyond this (a disk that stopped answering) live in memory
// only, so a stalled disk never grows the queue without end.
constexpr std::size_t MAX_PENDING_BYTES = std::size_t{8} << 20;

}  // namespace

void OperationalDiagnostics::State::append_event(const Json& record, Delivery delivery) noexcept {
  try {
    append_line(encode_event_line(record), delivery);
  } catch (...) {
  }
}

void OperationalDiagnostics::State::append_line(std::string line, Delivery delivery) noexcept {
  std::string dropped;  // the oldest recent event, freed after the lock is released
  try {
    // Every request thread records under this lock: the copy for the recent
    // events is made before it.
    std::string recent = line;
    std::unique_lock<std::mutex> queue(queue_mutex);
    recent_events.push_back(std::move(recent));
    if (recent_events.size() > static_cast<std::size_t>(MAX_RECENT_EVENTS)) {
      dropped = std::move(recent_events.front());
      recent_events.pop_front();
    }
    if (pending_bytes + line.size() > MAX_PENDING_BYTES) return;
    const bool idle = pending_lines.empty() && !jobs_dirty;
    pending_bytes += line.size();
    pending_lines.push_back(std::move(line));
    ++recorded;
    dispatch(queue, idle, delivery);
  } catch (...) {
  }
}

void OperationalDiagnostics::State::mark_jobs_dirty() noexcept {
  try {
    std::unique_lock<std::mutex> queue(queue_mutex);
    const bool idle = pending_lines.empty() && !jobs_dirty;
    jobs_dirty = true;
    ++recorded;
    dispatch(queue, idle, Delivery::queued);
  } catch (...) {
  }
}

void OperationalDiagnostics::State::dispatch(std::unique_lock<std::mutex>& queue, bool was_idle,
                                             Delivery delivery) noexcept {
  if (delivery == Delivery::queued && !stopping) {
    if (writer_alive) {
      // A writer that is gathering or writing takes the record with its
      // next round anyway; only an idle one waits to be told.
      if (was_idle) queue_changed.notify_one();
      return;
    }
    try {
      // The previous writer has ended (it left nothing to do), or none ran yet.
      if (writer.joinable()) writer.join();
      writer = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "kiv-journal");
        writer_loop();
      });
      writer_alive = true;
      return;
    } catch (...) {
      // Without a thread the recording thread writes for itself.
    }
  }
  queue.unlock();
  std::lock_guard<std::mutex> io(io_mutex);
  write_pending();
}

void OperationalDiagnostics::State::write_pending() noexcept {
  std::vector<std::string> lines;
  bool jobs = false;
  std::uint64_t upto = 0;
  {
    std::lock_guard<std::mutex> queue(queue_mutex);
    lines.swap(pending_lines);
    // The next round's lines arrive at about this round's rate: room for
    // them now saves the recording threads the regrowth under the lock.
    pending_lines.reserve(lines.size());
    pending_bytes = 0;
    jobs = jobs_dirty;
    jobs_dirty = false;
    upto = recorded;
  }
  if (!lines.empty()) append_lines(lines);
  if (jobs) write_job_journal();
  {
    std::lock_guard<std::mutex> queue(queue_mutex);
    handled = std::max(handled, upto);
  }
  queue_handled.notify_all();
}

void OperationalDiagnostics::State::writer_loop() noexcept {
  std::unique_lock<std::mutex> queue(queue_mutex);
  auto last_round = std::chrono::steady_clock::time_point::min();
  for (;;) {
    const auto has_work = [&] { return !pending_lines.empty() || jobs_dirty; };
    if (!queue_changed.wait_for(queue, WRITER_LINGER, [&] { return stopping || has_work(); }) || !has_work()) {
      writer_alive = false;  // idle for a while, or stopping with nothing left
      queue_handled.notify_all();
      return;
    }
    if (flush_waiters == 0 && !stopping) {
      const auto now = std::chrono::steady_clock::now();
      const auto start = last_round == std::chrono::steady_clock::time_point::min()
                             ? now + GATHER_TIME
                             : std::max(now + GATHER_TIME, last_round + ROUND_SPACING);
      queue_changed.wait_until(queue, start, [&] { return stopping || flush_waiters > 0; });
    }
    last_round = std::chrono::steady_clock::now();
    queue.unlock();
    {
      std::lock_guard<std::mutex> io(io_mutex);
      write_pending();
    }
    queue.lock();
  }
}

void OperationalDiagnostics::State::stop_writer() noexcept {
  {
    std::lock_guard<std::mutex> queue(queue_mutex);
    stopping = true;
  }
  queue_changed.notify_all();
  if (writer.joinable()) writer.join();
  std::lock_guard<std::mutex> io(io_mutex);
  write_pending();
}

void OperationalDiagnostics::State::flush() noexcept {
  std::unique_lock<std::mutex> queue(queue_mutex);
  const std::uint64_t target = recorded;
  if (handled >= target) return;
  if (writer_alive) {
    ++flush_waiters;
    queue_changed.notify_all();
    queue_handled.wait(queue, [&] { return handled >= target || !writer_alive; });
    --flush_waiters;
    if (handled >= target) return;
  }
  queue.unlock();
  std::lock_guard<std::mutex> io(io_mutex);
  write_pending();
}

// ---- state: appending to the event log -----------------------------------

namespace {

std::optional<struct stat> entry_status(const fs::path& path) noexcept {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

}  // namespace

void OperationalDiagnostics::State::append_lines(const std::vector<std::string>& lines) noexcept {
  const fs::path path = events_path();
  // The open `events.jsonl` and its size: reopened when the name now leads
  // elsewhere (a rotation, a compaction or a deletion by anyone), and checked
  // for a torn last line unless its size is what this instance left, since
  // only a writer that died in the middle of an append leaves one.
  const auto current_size = [&]() -> std::uint64_t {
    const auto named = entry_status(path);
    if (!log_fd || !named || !core::file_version(*named).same_file(log_version)) {
      log_fd = core::UniqueFd();
      log_size_after_write.reset();
      core::UniqueFd fd = core::open_file(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
      core::restrict_file_to_owner(fd.get());
      struct stat info {};
      if (::fstat(fd.get(), &info) != 0) raise_os_error(errno, "stat event log");
      log_version = core::file_version(info);
      log_fd = std::move(fd);
    }
    struct stat info {};
    if (::fstat(log_fd.get(), &info) != 0) raise_os_error(errno, "stat event log");
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (log_size_after_write && *log_size_after_write == size) return size;
    return cut_torn_tail(log_fd.get());
  };
  const auto rotate = [&] {
    log_fd = core::UniqueFd();
    log_size_after_write.reset();
    std::error_code error;
    if (log_backups == 0) {
      fs::remove(path, error);
      return;
    }
    fs::remove(backup_path(log_backups), error);
    for (int n = log_backups - 1; n >= 1 && !error; --n) {
      const fs::path from = backup_path(n);
      if (file_facts(from)) fs::rename(from, backup_path(n + 1), error);
    }
    if (!error && file_facts(path)) fs::rename(path, backup_path(1), error);
  };

  const std::uint64_t limit = static_cast<std::uint64_t>(max_log_bytes);
  if (std::none_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.size() <= limit; })) {
    return;  // a line longer than a whole file is never written
  }
  try {
    const core::FileLock held = take_writer_lock(events_lock_file, ".events.lock");
    std::uint64_t size = current_size();
    std::string chunk;  // lines that fit the current file, written at once
    const auto write_chunk = [&] {
      if (chunk.empty()) return;
      log_size_after_write.reset();  // unknown until the write is whole
      core::write_all(log_fd.get(), chunk);
      size += chunk.size();
      log_size_after_write = size;
      chunk.clear();
    };
    for (const std::string& line : lines) {
      if (line.size() > limit) continue;
      if (size + chunk.size() + line.size() > limit) {
        write_chunk();
        rotate();
        size = current_size();
        if (size + line.size() > limit) continue;
      }
      chunk += line;
    }
    write_chunk();
  } catch (...) {
    log_fd = core::UniqueFd();
    log_size_after_write.reset();
  }
}

namespace {

// Rewrites one event file with the records to keep (file order), newest lines
// first up to the size limit; deletes it when nothing is kept. The file stays
// as it was on failure.
void compact_event_file(const OperationalDiagnostics::State& state, const fs::path& path,
                        const std::vector<Json>& records) noexcept {
  try {
    std::vector<std::string> lines;
    lines.reserve(records.size());
    for (const Json& record : records) lines.push_back(encode_event_line(record));
    const std::uint64_t limit = static_cast<std::uint64_t>(state.max_log_bytes);
    std::uint64_t total = 0;
    std::size_t first = lines.size();
    std::vector<bool> selected(lines.size(), false);
    for (std::size_t i = lines.size(); i-- > 0;) {
      if (lines[i].size() > limit) continue;
      if (total + lines[i].size() > limit) break;
      total += lines[i].size();
      selected[i] = true;
      first = i;
    }
    if (first < lines.size()) {
      std::string text;
      text.reserve(static_cast<std::size_t>(total));
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (selected[i]) text += lines[i];
      }
      state.prepare_folder();
      core::AtomicWriteOptions options;
      options.temp_prefix = ".events.";
      options.temp_suffix = ".tmp";
      options.sync_directory = false;
      core::write_file_atomic(path, text, options);
      core::restrict_file_to_owner(path);
    } else {
      std::error_code error;
      fs::remove(path, error);
    }
    core::sync_directory_if_supported(state.root);
  } catch (...) {
  }
}

}  // namespace

void OperationalDiagnostics::State::load_events() noexcept {
  try {
    HeldLock held = take_lock(".events.lock");

    // Temporary files of compactions that never finished.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root, error)) {
      const std::string name = entry.path().filename().string();
      if (starts_with(name, ".events.") && ends_with(name, ".tmp")) core::remove_file_quietly(entry.path());
    }

    // Age and size pruning of the event files.
    const double cutoff = retention_cutoff();
    const auto too_old_or_big = [&](const FileFacts& facts) {
      return facts.size > max_log_bytes || (cutoff > 0.0 && facts.modified < cutoff);
    };
    for (const auto& entry : fs::directory_iterator(root, error)) {
      const std::string name = entry.path().filename().string();
      if (!starts_with(name, "events.jsonl.")) continue;
      const std::string_view suffix = std::string_view(name).substr(13);
      if (suffix.empty() || !std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      std::int64_t number = 0;
      const auto parsed = std::from_chars(suffix.data(), suffix.data() + suffix.size(), number);
      const bool beyond = parsed.ec != std::errc() || number > log_backups;
      const auto facts = file_facts(entry.path());
      if (!facts) continue;
      if (beyond || too_old_or_big(*facts)) core::remove_file_quietly(entry.path());
    }
    if (auto facts = file_facts(events_path()); facts && too_old_or_big(*facts)) {
      core::remove_file_quietly(events_path());
    }

    // Appends go to events.jsonl only; make sure it ends on a whole line.
    try {
      current_log_size(events_path());
    } catch (...) {
    }

    // Reload, newest file first, newest line first.
    std::vector<Json> kept;  // newest first
    std::vector<std::pair<fs::path, std::vector<Json>>> to_compact;
    for (int n = 0; n <= log_backups && kept.size() < static_cast<std::size_t>(MAX_RECENT_EVENTS); ++n) {
      const fs::path path = n == 0 ? events_path() : backup_path(n);
      try {
        core::UniqueFd fd = core::open_file(path, O_RDONLY | O_NOFOLLOW);
        try {
          core::restrict_file_to_owner(fd.get());
        } catch (...) {
        }
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        bool marked = false;
        std::vector<Json> file_kept;  // newest first
        const bool fully_scanned =
            read_lines_backwards(fd.get(), static_cast<std::uint64_t>(info.st_size), [&](std::string_view line) {
              if (auto record = judge_stored_line(line, marked)) {
                kept.push_back(*record);
                file_kept.push_back(std::move(*record));
                if (kept.size() >= static_cast<std::size_t>(MAX_RECENT_EVENTS)) return false;
              }
              return true;
            });
        if (marked && fully_scanned) {
          std::reverse(file_kept.begin(), file_kept.end());
          to_compact.emplace_back(path, std::move(file_kept));
        }
      } catch (...) {
      }
    }
    recent_events.clear();
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) recent_events.push_back(encode_event_line(*it));
    for (const auto& [path, records] : to_compact) compact_event_file(*this, path, records);
  } catch (...) {
  }
}

std::optional<Json> OperationalDiagnostics::State::judge_stored_line(std::string_view line, bool& marked) const {
  std::optional<Json> result;
  try {
    if (core::is_valid_utf8(line)) {
      const Json parsed = core::parse_json(line);
      if (auto record = sanitize_stored_event(parsed); record && within_retention(record->value("timestamp", Json()))) {
        if (!core::json_equal(parsed, *record)) marked = true;
        result = std::move(record);
      }
    }
  } catch (...) {
    result.reset();
  }
  if (!result) marked = true;
  return result;
}

void OperationalDiagnostics::State::maintenance_pass() noexcept {
  flush();  // the pass then tidies every record recorded so far
  std::lock_guard<std::recursive_mutex> guard(mutex);
  try {
    HeldLock held = take_lock(".events.lock");
    for (int n = log_backups; n >= 0; --n) {
      const fs::path path = n == 0 ? events_path() : backup_path(n);
      try {
        if (!file_facts(path)) continue;
        core::restrict_file_to_owner(path);
        const std::string text = core::read_file(path, core::Links::refuse);
        if (!core::is_valid_utf8(text)) continue;
        bool marked = false;
        std::vector<Json> kept;
        for (std::string_view line : split_lines(text)) {
          if (auto record = judge_stored_line(line, marked)) kept.push_back(std::move(*record));
        }
        if (marked) compact_event_file(*this, path, kept);
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

// ---- the class ------------------------------------------------------------

OperationalDiagnostics::OperationalDiagnostics(fs::path root, DiagnosticsOptions options)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.root = std::move(root);
  state.build_id = is_token_text(options.build_id) ? options.build_id : std::string("unknown");
  state.session_id = core::random_uuid4_hex();
  state.clock = options.clock ? std::move(options.clock) : DiagnosticsClock(default_wall_clock);
  state.monotonic = options.monotonic ? std::move(options.monotonic) : DiagnosticsClock(default_monotonic_clock);
  state.max_log_bytes = std::max<std::int64_t>(1, options.max_log_bytes);
  state.log_backups = static_cast<int>(std::clamp<std::int64_t>(options.log_backups, 0, 1'000'000));
  state.max_jobs = static_cast<int>(std::clamp<std::int64_t>(options.max_jobs, 1, 200));
  state.max_age_days = std::isfinite(options.max_age_days) ? std::clamp(options.max_age_days, 1.0, 365.0) : 30.0;

  state.prepare_folder();
  state.load_events();
  state.load_job_journal();
}

OperationalDiagnostics::~OperationalDiagnostics() { state_->stop_writer(); }

void OperationalDiagnostics::flush() noexcept { state_->flush(); }

const fs::path& OperationalDiagnostics::root() const noexcept { return state_->root; }
const std::string& OperationalDiagnostics::build_id() const noexcept { return state_->build_id; }
const std::string& OperationalDiagnostics::session_id() const noexcept { return state_->session_id; }

void OperationalDiagnostics::startup(std::string_view stage, double duration_ms, std::string_view status,
                                     std::string_view error_type) noexcept {
  try {
    Json record = state_->common_record("startup");
    record["stage"] = is_token_text(stage) ? std::string(stage) : std::string("unknown");
    record["status"] =
        (status == "ok" || status == "error" || status == "degraded") ? std::string(status) : std::string("error");
    record["duration_ms"] = recorded_duration(duration_ms);
    if (auto reduced = reduce_error_type_text(error_type)) record["error_type"] = *reduced;
    // Start-up and shutdown stages are rare and tell how far a process got
    // before it stopped: they are in the file when this returns.
    state_->append_event(record, State::Delivery::now);
  } catch (...) {
  }
}

void OperationalDiagnostics::request(std::string_view request_id, std::string_view route, std::string_view method,
                                     std::int64_t status, double duration_ms, std::string_view error_type) noexcept {
  try {
    const std::string recorded_route = route_value(Json(std::string(route)));
    std::string recorded_method(method);
    std::transform(recorded_method.begin(), recorded_method.end(), recorded_method.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    if (!is_http_method(recorded_method)) recorded_method = "OTHER";
    const std::int64_t recorded_status = status >= 100 && status <= 599 ? status : 0;
    const double recorded_ms = recorded_duration(duration_ms);
    const auto reduced = reduce_error_type_text(error_type);

    // Frequent, fast, successful requests would drown everything else.
    if (is_routine_route(recorded_route) && recorded_status < 400 && recorded_ms < 250.0 && !reduced) return;

    const State& state = *state_;
    RequestLine line;
    line.build_id = state.build_id;
    line.session_id = state.session_id;
    line.timestamp = state.now();
    line.monotonic_ms = state.monotonic_ms();
    if (is_token_text(request_id)) line.request_id = request_id;
    line.route = recorded_route;
    line.method = recorded_method;
    line.status = recorded_status;
    line.duration_ms = recorded_ms;
    if (reduced) line.error_type = *reduced;
    state_->append_line(encode_request_line(line));
  } catch (...) {
  }
}

void OperationalDiagnostics::observe(const Json& event) noexcept {
  try {
    if (!event.is_object()) return;
    const auto name_it = event.find("event");
    if (name_it == event.end() || !is_event_name(*name_it)) return;
    const std::string name = name_it->get<std::string>();
    const bool workflow_save = name == "workflow_save";

    Json record = state_->common_record(name);
    if (workflow_save) copy_if(record, event, "stage", is_workflow_save_stage);
    for (const char* field : {"job_id", "lane", "request_id"}) copy_if(record, event, field, is_token);
    copy_if(record, event, "kind", workflow_save ? is_workflow_save_source : TOKEN_RULE);
    for (const char* field : REFERENCE_FIELDS) copy_if(record, event, field, is_reference);
    if (auto it = event.find("provider"); it != event.end()) {
      if (auto provider = provider_value(*it)) record["provider"] = *provider;
    }
    if (auto it = event.find("error_type"); it != event.end()) {
      if (auto reduced = reduce_error_type(*it)) record["error_type"] = *reduced;
    }
    copy_if(record, event, "provider_outcome", is_provider_outcome);
    copy_if(record, event, "http_status", is_http_status);
    copy_if(record, event, "status", is_lifecycle_status);
    for (const char* field : {"created_at", "updated_at", "submitted_at"}) {
      if (auto it = event.find(field); it != event.end() && is_time(*it)) record[field] = number_value(*it);
    }
    if (auto it = event.find("spend_usd"); it != event.end() && is_spend(*it)) {
      record["spend_usd"] = round_to_places(number_value(*it), 6);
    }
    copy_if(record, event, "paid_submitted", is_boolean);
    copy_if(record, event, "artifact_count", is_count);
    if (auto it = event.find("artifact_ids"); it != event.end()) {
      if (auto ids = artifact_list(*it); ids && !ids->empty()) record["artifact_ids"] = std::move(*ids);
    }
    for (const char* field : DURATION_FIELDS) {
      if (auto it = event.find(field); it != event.end() && is_duration(*it)) {
        record[field] = round_to_places(number_value(*it), 3);
      }
    }
    for (const char* field : SAVE_COUNT_FIELDS) copy_if(record, event, field, is_count);
    for (const char* field : SIGNATURE_FIELDS) copy_if(record, event, field, is_signature);
    copy_if(record, event, "overwrite", is_boolean);

    // Appended and queued outside the lock, which a writer that runs now
    // takes to copy the job records.
    state_->append_event(record);
    bool journal_changed = false;
    {
      std::lock_guard<std::recursive_mutex> guard(state_->mutex);
      journal_changed = state_->fold_job_event(record);
    }
    if (journal_changed) state_->mark_jobs_dirty();
  } catch (...) {
  }
}

}  // namespace tessary::diagnostics
