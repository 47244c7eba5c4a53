/*
 * Ties an exported file to a random token stored in its workflow, and later judges from that token
 * where a file came from. An export takes a tagged copy and its token from `tagged_workflow`,
 * writes the file, then passes both to `record`, which gathers the file's facts unlocked and
 * merges them into the register under the mutex and the exclusive file lock. `classify` goes the
 * other way: it copies the token's entry out under the shared lock, lets go of it, and compares
 * the file with that copy. Both paths take the mutex before the file lock, an order that changes
 * here must keep.
 */
#include "exports/export_provenance.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_rules.hpp"
#include "core/path_rules.hpp"
#include "core/random_ids.hpp"
#include "core/time_text.hpp"
#include "exports/export_naming.hpp"

namespace tessary::exports {

namespace fs = std::filesystem;

namespace {

// The register is small (4096 records of a few hundred bytes); anything far
// larger is not ours.
constexpr std::size_t MAX_REGISTER_BYTES = 64u * 1024u * 1024u;

// Upper-case digits are refused, so a token has a single spelling and can serve as a register key
// as it stands.
bool is_token(std::string_view token) {
  return token.size() == 32 && std::all_of(token.begin(), token.end(),
                                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// 1.0 passes as well as 1, because the JSON library compares integers and floating-point numbers
// by value; `true` is not a number and fails.
bool is_schema_one(const core::Json& value) {
  return value.is_number() && !value.is_boolean() && value == EXPORT_PROVENANCE_SCHEMA_VERSION;
}

// The facts a record holds about a file, taken without holding any lock.
struct FileFacts {
  fs::path resolved;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

FileFacts file_facts(const fs::path& file) {
  FileFacts facts;
  // `record` and `classify` both come through here, so the path text stored and the path text
  // compared later are resolved by the same rule.
  facts.resolved = core::resolve_existing_path(file);
  struct stat info {};
  if (::stat(facts.resolved.c_str(), &info) != 0) raise_os_error(errno, "stat " + facts.resolved.string());
  if (!S_ISREG(info.st_mode)) throw ValueError("Exported file is not a regular file");
  facts.size = static_cast<std::uint64_t>(info.st_size);
  // Seconds are widened to 64 bits before the multiplication: 12 s and 345 ns give 12000000345.
  facts.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return facts;
}

// The size stored is the one from stat; both callers have already checked that it equals the size
// belonging to the digest.
core::Json record_of(const FileFacts& facts, const core::FileDigest& digest) {
  core::Json entry = core::Json::object();
  entry["sha256"] = digest.sha256;
  entry["path"] = facts.resolved.string();
  entry["size"] = facts.size;
  entry["mtime_ns"] = facts.mtime_ns;
  entry["recorded_at"] = core::epoch_seconds(std::chrono::system_clock::now());
  return entry;
}

// The register as read: nothing when it is unusable.
std::optional<core::Json> read_register(const fs::path& path) {
  // lstat looks at the entry itself, so a symbolic link shows up as one and fails the regular-file
  // test below instead of being followed.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Only a missing file counts as an empty register. Other failures make it unusable, so that
    // `record_entry` does not replace a register it could not look at.
    if (errno != ENOENT) return std::nullopt;
    core::Json empty = core::Json::object();
    empty["schema_version"] = EXPORT_PROVENANCE_SCHEMA_VERSION;
    empty["exports"] = core::Json::object();
    return empty;
  }
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  try {
    core::Json document = core::parse_json(core::read_file(path, core::Links::refuse, MAX_REGISTER_BYTES));
    if (!document.is_object()) return std::nullopt;
    const auto version = document.find("schema_version");
    if (version == document.end() || !is_schema_one(*version)) return std::nullopt;
    const auto exports = document.find("exports");
    if (exports == document.end() || !exports->is_object()) return std::nullopt;
    return document;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Drops the oldest records until `limit` remain; records that are not objects
// count as time 0 and equal times keep their register order. Raises TypeError
// for a "recorded_at" that is not a number.
void trim_records(core::Json& exports, std::size_t limit) {
  if (exports.size() <= limit) return;
  struct Entry {
    double time;
    std::string token;
  };
  // The keys are copied out first, since erasing from the object while iterating over it would
  // invalidate the iterator.
  std::vector<Entry> entries;
  entries.reserve(exports.size());
  for (auto it = exports.begin(); it != exports.end(); ++it) {
    double time = 0.0;
    if (it.value().is_object()) {
      const auto found = it.value().find("recorded_at");
      if (found != it.value().end()) {
        if (!found->is_number() || found->is_boolean()) throw TypeError("Provenance record time is not a number");
        time = found->get<double>();
      }
    }
    entries.push_back({time, it.key()});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
  // With 4097 records and a limit of 4096 this is 1, so just the front entry of the sorted list
  // goes. The early return above keeps the subtraction from wrapping.
  const std::size_t drop = entries.size() - limit;
  for (std::size_t i = 0; i < drop; ++i) exports.erase(entries[i].token);
}

}  // namespace

core::Json new_export_provenance_marker() {
  core::Json marker = core::Json::object();
  marker["schema_version"] = EXPORT_PROVENANCE_SCHEMA_VERSION;
  marker["token"] = core::random_uuid4_hex();
  return marker;
}

bool is_valid_export_provenance_marker(const core::Json& marker) {
  if (!marker.is_object()) return false;
  const auto version = marker.find("schema_version");
  const auto token = marker.find("token");
  return version != marker.end() && is_schema_one(*version) && token != marker.end() && token->is_string() &&
         is_token(token->get_ref<const std::string&>());
}

// The lock is a separate file because each update replaces the register by a rename: a lock on the
// register itself would stay with the replaced file and not hold back the next writer.
ExportProvenanceStore::ExportProvenanceStore(fs::path register_path)
    : path_(std::move(register_path)), lock_path_(path_.string() + ".lock") {}

std::pair<core::Json, std::string> ExportProvenanceStore::tagged_workflow(const core::Json& workflow) const {
  if (!workflow.is_object()) throw TypeError("Workflow must be a mapping");
  core::Json tagged = workflow;
  core::Json marker = new_export_provenance_marker();
  std::string token = marker["token"].get<std::string>();
  // A marker already in the workflow, for instance from an earlier export it was imported from, is
  // overwritten, so each export gets a token of its own.
  tagged[std::string(EXPORT_PROVENANCE_KEY)] = std::move(marker);
  return {std::move(tagged), std::move(token)};
}

bool ExportProvenanceStore::record(const fs::path& file, std::string_view token) const noexcept {
  try {
    if (!is_token(token)) return false;
    const FileFacts facts = file_facts(file);
    const core::FileDigest digest = core::digest_file(facts.resolved);
    if (digest.size != facts.size) return false;  // changed while being read
    return record_entry(token, record_of(facts, digest));
  } catch (...) {
    return false;
  }
}

// Only the digest and size come from the writer; the path and modification time are still read
// from the finished file.
bool ExportProvenanceStore::record(const fs::path& file, std::string_view token,
                                   const core::FileDigest& written) const noexcept {
  try {
    if (!is_token(token)) return false;
    const FileFacts facts = file_facts(file);
    if (written.size != facts.size) return false;  // changed since it was written
    return record_entry(token, record_of(facts, written));
  } catch (...) {
    return false;
  }
}

bool ExportProvenanceStore::record_entry(std::string_view token, core::Json entry) const {
  // A bare file name has an empty parent path; "." stands in for it so that the folder calls below
  // have a path to work on.
  const fs::path folder = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
  core::create_missing_directories(folder);
  std::lock_guard guard(mutex_);
  // The lock must be held before the register is read. Two writers reading the same document would
  // otherwise each add their own record, and the later rename would lose the other's.
  core::PathLock lock(lock_path_, core::LockMode::exclusive);
  std::optional<core::Json> document = read_register(path_);
  if (!document) return false;
  core::Json& exports = (*document)["exports"];
  exports[std::string(token)] = std::move(entry);
  // Trimming follows the insertion, so the new record counts towards the limit.
  trim_records(exports, MAX_EXPORT_PROVENANCE_RECORDS);

  core::AtomicWriteOptions options;
  options.temp_prefix = ".export-provenance.";
  options.temp_suffix = ".tmp";
  options.sync_directory = false;
  // Every writer holds the exclusive lock from creating its temporary file
  // to renaming it, so under the lock any temporary file is a killed writer's.
  core::remove_stale_temporaries(folder, core::atomic_write_temporaries(path_, options),
                                 core::StaleTemporaryRule::writers_lock_held);
  core::write_file_atomic(path_,
                          core::to_indented_json(core::sorted_members(*document),
                                                 {.escaping = core::JsonEscaping::ascii, .trailing_newline = true}),
                          options);
  lock.release();
  return true;
}

std::string_view ExportProvenanceStore::classify(const fs::path& file, const core::Json& workflow) const noexcept {
  try {
    if (!workflow.is_object()) return EXPORT_ORIGIN_LEGACY_UNKNOWN;
    const auto marker = workflow.find(std::string(EXPORT_PROVENANCE_KEY));
    if (marker == workflow.end() || !is_valid_export_provenance_marker(*marker)) return EXPORT_ORIGIN_LEGACY_UNKNOWN;
    const std::string token = marker->at("token").get<std::string>();

    core::Json record;
    {
      const fs::path folder = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
      std::lock_guard guard(mutex_);
      std::optional<core::Json> document;
      // The lock file lives in this folder, so without it there is nowhere to lock. The folder is
      // not created just to answer a question.
      if (!core::entry_exists(folder)) {
        document = read_register(path_);  // no folder: the empty register
      } else {
        core::PathLock lock(lock_path_, core::LockMode::shared);
        document = read_register(path_);
        lock.release();
      }
      if (!document) return EXPORT_ORIGIN_LEGACY_UNKNOWN;
      const core::Json& exports = document->at("exports");
      const auto found = exports.find(token);
      // A well-formed token without a record means another profile's export, or one whose record
      // has since been trimmed; the two cannot be told apart here.
      if (found == exports.end() || !found->is_object()) return EXPORT_ORIGIN_EXTERNAL;
      // Copied because `document` ends with this block, while the file is examined after the locks
      // are gone.
      record = *found;
    }

    const FileFacts facts = file_facts(file);
    const auto path = record.find("path");
    const auto size = record.find("size");
    const auto mtime = record.find("mtime_ns");
    if (path == record.end() || !path->is_string() || size == record.end() || !size->is_number_integer() ||
        mtime == record.end() || !mtime->is_number_integer()) {
      return EXPORT_ORIGIN_LEGACY_UNKNOWN;
    }
    // When path, size and time all match, the file counts as unchanged and is not read. The sign
    // test comes before the unsigned read, where a stored -1 would turn into 18446744073709551615.
    if (path->get_ref<const std::string&>() == facts.resolved.string() && size->get<std::int64_t>() >= 0 &&
        size->get<std::uint64_t>() == facts.size && mtime->get<std::int64_t>() == facts.mtime_ns) {
      return EXPORT_ORIGIN_LOCAL;
    }
    // A moved, copied or touched file lands here: its content decides, so an identical copy at
    // another path is still "local".
    const auto sha = record.find("sha256");
    if (sha == record.end() || !sha->is_string()) return EXPORT_ORIGIN_LEGACY_UNKNOWN;
    const core::FileDigest digest = core::digest_file(facts.resolved);
    return digest.sha256 == sha->get_ref<const std::string&>() ? EXPORT_ORIGIN_LOCAL : EXPORT_ORIGIN_EXTERNAL;
  } catch (...) {
    return EXPORT_ORIGIN_LEGACY_UNKNOWN;
  }
}

}  // namespace tessary::exports
