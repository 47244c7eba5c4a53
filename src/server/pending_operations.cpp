/*
 * Keeps one append-only log of JSON lines per multi-step write and replays it backwards once its
 * writer has died. The writing side creates the log, appends entries as it goes and removes the
 * log at the end; the log's path and open descriptor are the state its member functions share. The
 * replaying side finds logs by name, passes over those of live writers, and hands each entry
 * either to the given workflow remover or to a search for the file, first by name and then by
 * inode. A log whose replay hit a failure stays for another attempt.
 */
#include "server/pending_operations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/json_text.hpp"
#include "core/logging.hpp"
#include "core/outside_file.hpp"

namespace tessary::server {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The constructor builds record names from this pair and record_pattern matches them with it, so
// both must change together, or records left under the old form are no longer found.
constexpr std::string_view RECORD_PREFIX = "operation.";
constexpr std::string_view RECORD_SUFFIX = ".jsonl";
// A record lists at most a Library's workflows and outputs; anything larger
// is not ours.
constexpr std::size_t MAX_RECORD_BYTES = 64u * 1024u * 1024u;

const core::TemporaryNamePattern& record_pattern() {
  static const core::TemporaryNamePattern pattern{std::string(RECORD_PREFIX), std::string(RECORD_SUFFIX)};
  return pattern;
}

// The regular file named `name` in the open folder when its identity is the
// one recorded (or none was recorded); removed, true.
bool remove_if_ours(int folder_fd, const char* name, const std::optional<std::int64_t>& device,
                    const std::optional<std::int64_t>& inode) {
  struct stat info {};
  // The entry itself is examined, not the target of a link, so a symbolic link fails the
  // regular-file test below and is left alone.
  if (::fstatat(folder_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    raise_os_error(errno, "Cannot examine a file an interrupted operation made", name);
  }
  if (!S_ISREG(info.st_mode)) return false;
  const core::FileVersion found = core::file_version(info);
  // An inode number is unique only within one file system, so both values must match. The device
  // must be given whenever the inode is; remove_recorded_file keeps to this by reading the inode
  // only when it has a device.
  if (inode && (found.inode != static_cast<std::uint64_t>(*inode) || found.device != static_cast<std::uint64_t>(*device)))
    return false;
  if (::unlinkat(folder_fd, name, 0) != 0) {
    // A file that vanished since the check counts as not removed, not as a failure, so the record
    // need not be kept for it.
    if (errno == ENOENT) return false;
    raise_os_error(errno, "Cannot remove a file an interrupted operation made", name);
  }
  return true;
}

struct Record {
  fs::path path;
  std::vector<Json> entries;
};

// The entries of a record; a line that does not parse (the torn last one)
// ends them.
std::vector<Json> entries_of(const std::string& text) {
  std::vector<Json> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    // For the text `{}`, a newline and `{"a`, the first pass finds the newline at 2, parses two
    // characters and moves to 3; the second finds no newline and stops, giving one entry.
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // torn: its change never began
    try {
      Json entry = core::parse_json(std::string_view(text).substr(start, end - start));
      // Valid JSON that is not an object is skipped and reading goes on; only a line that fails to
      // parse ends the loop.
      if (entry.is_object()) entries.push_back(std::move(entry));
    } catch (const Error&) {
      break;
    }
    start = end + 1;
  }
  return entries;
}

}  // namespace

fs::path pending_operations_folder(const fs::path& profile_root) { return profile_root / "pending-operations"; }

PendingOperation::PendingOperation(const fs::path& folder) {
  core::create_private_directories(folder);
  path_ = folder / (std::string(RECORD_PREFIX) + core::temporary_name_unique_part() + std::string(RECORD_SUFFIX));
  // Creation fails if the name exists already, so a record is never shared with another operation.
  // The file and then its folder are synced here, because an entry synced later is of no use if
  // the record's name is lost in a crash.
  fd_ = core::open_file(path_, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  core::fsync_descriptor(fd_.get());
  core::sync_directory_if_supported(folder);
}

void PendingOperation::note(const Json& entry) {
  core::write_all(fd_.get(), core::to_compact_json(entry) + "\n");
  core::fsync_descriptor(fd_.get());
}

// The lines go out in one write. If it is cut short, entries_of still reads the complete lines
// before the cut. An empty list adds nothing but still syncs.
void PendingOperation::note_workflows(const std::vector<std::string>& graph_ids) {
  std::string lines;
  for (const std::string& id : graph_ids) lines += core::to_compact_json(Json{{"workflow", id}}) + "\n";
  core::write_all(fd_.get(), lines);
  core::fsync_descriptor(fd_.get());
}

// No identity is recorded, so a replay removes whatever regular file bears this name. The path
// must be absolute, as remove_recorded_file ignores a relative one.
void PendingOperation::note_file(const fs::path& path) { note(Json{{"file", path.string()}}); }

void PendingOperation::note_written_file(const fs::path& path, int fd) {
  const core::FileVersion written = core::file_version(fd);
  Json entry = Json::object();
  entry["file"] = path.string();
  // JSON integers are read back as signed values; remove_if_ours casts them to unsigned again, so
  // even a number above the signed range compares equal.
  entry["device"] = static_cast<std::int64_t>(written.device);
  entry["inode"] = static_cast<std::int64_t>(written.inode);
  note(entry);
}

void PendingOperation::finish() {
  fd_ = core::UniqueFd();  // closed quietly: the record goes either way
  // A record that is already gone is accepted, and the folder is still synced so that its absence
  // lasts.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) raise_os_error(errno, "Cannot remove a record", path_.string());
  core::sync_directory_if_supported(path_.parent_path());
}

// Without a folder sync the record may reappear after a system crash; the replay then runs over
// work that is already gone.
void PendingOperation::discard() noexcept {
  fd_ = core::UniqueFd();
  core::remove_file_quietly(path_);
}

// Tries the recorded name first, and searches the folder by inode only when that removes nothing
// and an identity was recorded. Entries without a usable absolute path return false, so they do
// not hold back their record.
bool remove_recorded_file(const Json& entry) {
  const auto named = entry.find("file");
  if (named == entry.end() || !named->is_string()) return false;
  const fs::path path(named->get<std::string>());
  if (!path.is_absolute() || !path.has_filename()) return false;
  const std::optional<std::int64_t> device = core::integer_member(entry, "device");
  const std::optional<std::int64_t> inode = device ? core::integer_member(entry, "inode") : std::nullopt;
  // The examination and the removal both go through this descriptor, so they act on the same
  // folder even if its path is renamed meanwhile.
  const core::UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    raise_os_error(errno, "Cannot open the folder of a file an interrupted operation made",
                   path.parent_path().string());
  }
  if (remove_if_ours(folder.get(), path.filename().c_str(), device, inode)) return true;
  if (!inode) return false;
  // Renamed to a free name before the record could say which: the entry of
  // that identity in the same folder.
  DIR* listing = ::fdopendir(::dup(folder.get()));
  if (listing == nullptr) raise_os_error(errno, "Cannot list a folder", path.parent_path().string());
  std::optional<std::string> found;
  while (const dirent* item = ::readdir(listing)) {
    // A listing gives only the inode number; remove_if_ours then compares the device too and
    // examines the file afresh before removing it.
    if (static_cast<std::int64_t>(item->d_ino) == *inode) {
      found = item->d_name;
      break;
    }
  }
  ::closedir(listing);
  return found && remove_if_ours(folder.get(), found->c_str(), device, inode);
}

UndoneOperations undo_interrupted_operations(const fs::path& folder, const WorkflowRemover& remove_workflow) noexcept {
  UndoneOperations undone;
  try {
    std::error_code error;
    // The folder is not followed if it is a link, and a missing one gives all-zero counts.
    if (!fs::is_directory(fs::symlink_status(folder, error))) return undone;
    std::vector<Record> records;
    // All records are read before any is undone, so no record is removed while the folder is being
    // listed.
    for (const auto& item : fs::directory_iterator(folder)) {
      const std::string name = item.path().filename().string();
      const auto owner = core::match_temporary_name(name, record_pattern());
      if (!owner || !core::temporary_owner_has_ended(*owner)) continue;
      if (item.is_symlink() || !item.is_regular_file()) continue;
      Record record{item.path(), {}};
      try {
        record.entries = entries_of(core::read_file(item.path(), core::Links::refuse, MAX_RECORD_BYTES));
      } catch (const Error& failure) {
        core::log_warning("An interrupted operation's record could not be read: " + std::string(failure.what()));
        ++undone.kept;
        continue;
      }
      records.push_back(std::move(record));
    }
    for (const Record& record : records) {
      bool complete = true;
      // The latest change first, as the operation would have undone it.
      for (auto entry = record.entries.rbegin(); entry != record.entries.rend(); ++entry) {
        // Each step has its own handler, so one failure does not keep the earlier changes from
        // being undone.
        try {
          if (const auto id = entry->find("workflow"); id != entry->end() && id->is_string()) {
            if (remove_workflow(id->get<std::string>())) ++undone.workflows;
          } else if (remove_recorded_file(*entry)) {
            ++undone.files;
          }
        } catch (const std::exception& failure) {
          complete = false;
          core::log_warning("A step of an interrupted operation was not undone: " + std::string(failure.what()));
        }
      }
      // A kept record is replayed whole next time; steps that succeeded now should then find
      // nothing and add nothing to the counts. A record without entries counts as complete and is
      // removed.
      if (!complete) {
        ++undone.kept;
        continue;
      }
      core::remove_file_quietly(record.path);
      ++undone.operations;
    }
    if (undone.operations > 0) core::sync_directory_if_supported(folder);
  } catch (const std::exception& failure) {
    core::log_warning("Interrupted operations were not undone: " + std::string(failure.what()));
  }
  return undone;
}

}  // namespace tessary::server
