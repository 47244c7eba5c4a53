// file_primitives.hpp — the file operations every store builds on.
//
// Stores keep their files in the user's private folders and share them between
// threads and processes. This header holds the few operations they need for
// that, in one place:
// - owner-only modes: 0600 for a private file, 0400 for one never changed in
//   place (cache artifacts), 0700 for a private folder;
// - durable renames: `sync_directory_if_supported` after a rename into a folder;
// - atomic document writes: a temporary file in the target's folder, created
//   exclusively, filled, given its mode through its descriptor, synced and
//   renamed over the target, so readers see the old or the new file, never a
//   mixture, and a failure leaves no temporary file behind;
// - stale temporaries: a writer killed mid-write cannot remove its temporary
//   file, so every temporary name records its writer's process, and each
//   store sweeps its own temporaries before it writes, removing those that
//   no live writer can own (`remove_stale_temporaries`);
// - advisory locks on `flock`. A flock belongs to the open file description,
//   so two descriptors opened on one lock file exclude each other within one
//   process exactly as between processes; `PathLock` opens a fresh descriptor
//   per holder for that reason.
//
// Every descriptor opened here is close-on-exec, and every call that can be
// interrupted is retried on EINTR. Failures raise the errno kind of
// `raise_os_error` (FileNotFoundError, PermissionError, OSError, ...).
//
// The optional `platform` argument names the system whose behaviour to apply:
// empty means the running system; a name beginning with "win" selects the
// Windows behaviour, in which the owner-only modes and folder syncs do nothing
// (files there are protected by inherited access-control lists). Locks are
// always `flock`: this build runs on POSIX systems, which offer no other lock
// with the same per-handle semantics.
//
// Everything here may be called from any thread. Lock and descriptor objects
// belong to one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::core {

// The name the running system reports for itself ("linux").
std::string_view running_platform() noexcept;

// True when `platform` (or the running system, when empty) selects the Windows
// behaviour.
bool is_windows_platform(std::string_view platform) noexcept;

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  // Closes quietly; a failure is only logged.
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership without closing.
  int release() noexcept;
  // Closes now and raises OSError when the system reports a failure (which,
  // after writes, may mean lost data). Closing an empty object does nothing.
  void close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added and EINTR retried; raises the errno kind.
UniqueFd open_file(const std::filesystem::path& path, int flags, unsigned mode = 0600);

// Writes every byte, continuing after partial writes and EINTR.
void write_all(int fd, std::string_view bytes);
void write_all(int fd, const void* data, std::size_t size);

// Copies everything `source_fd` holds from its current position to its end
// into `target_fd`, in the kernel (copy_file_range) where both files allow
// it and through a buffer where they do not (another file system, a pipe);
// `what` names the source in error messages ("copy <what>", "read <what>").
// `after_piece`, when given, is called after each piece (4 MiB at most) has
// reached the target, with the bytes copied before it and the piece's size,
// so a caller can start the piece's write-back while the rest is copied.
void copy_descriptor_contents(int source_fd, int target_fd, std::string_view what,
                              const std::function<void(std::uint64_t before, std::size_t piece)>& after_piece = {});

// Whether a path's final symbolic link is followed.
enum class Links {
  follow,  // the link's target is meant
  refuse,  // a final link fails the call (ELOOP), so a planted link cannot redirect it
};

// Reads the whole file; more than `max_bytes` raises ValueError "File is too
// large".
std::string read_file(const std::filesystem::path& path, Links links = Links::follow, std::size_t max_bytes = SIZE_MAX);

// Reads the whole file as `read_file` does (same limit, same errors) and
// hands its bytes to `use`, which must not keep them. A regular file of at
// most SMALL_FILE_BYTES is read into a buffer on the stack, so a small
// document read only to be parsed costs no allocation of its bytes.
inline constexpr std::size_t SMALL_FILE_BYTES = 16 * 1024;
void use_file_bytes(const std::filesystem::path& path, Links links, std::size_t max_bytes,
                    const std::function<void(std::string_view bytes)>& use);

// fsync(2) with EINTR retried.
void fsync_descriptor(int fd);

// rename(2): atomically replaces `to` with `from` on the same file system.
void rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file or link if it is there; never raises (a failure is ignored,
// which suits clean-up paths).
void remove_file_quietly(const std::filesystem::path& path) noexcept;

struct OwnerModeOptions {
  bool writable = true;         // mode 0600, else 0400
  Links links = Links::refuse;  // paths only: whether a final link is followed
};

// Sets mode 0600 (0400 when not `writable`) on POSIX; nothing on Windows.
// A descriptor changes the open file itself. A path is changed without
// following a final symbolic link unless `links` says so; Linux cannot change
// a link's own mode, so a link then fails (EOPNOTSUPP) instead of touching its
// target.
void restrict_file_to_owner(int fd, std::string_view platform = {}, OwnerModeOptions options = {});
void restrict_file_to_owner(const std::filesystem::path& target, std::string_view platform = {},
                            OwnerModeOptions options = {});

// Sets mode 0700 on a folder (following links) on POSIX; nothing on Windows.
void restrict_directory_to_owner(const std::filesystem::path& path, std::string_view platform = {});

// Opens the folder read-only and fsyncs it, so that a rename into it survives
// a crash; the descriptor is closed on every path. Nothing on Windows.
void sync_directory_if_supported(const std::filesystem::path& path, std::string_view platform = {});

// Creates `path` and any missing parents, each new folder with mode 0700, and
// gives `path` itself mode 0700 (on POSIX).
void create_private_directories(const std::filesystem::path& path, std::string_view platform = {});

// An empty file created exclusively (O_EXCL | O_NOFOLLOW, mode 0600) in
// `folder`, named prefix + unique part + suffix; the descriptor is open for
// writing. The unique part names its writer so that a temporary file left by a
// writer that died can be told from one still being written:
// "<pid>-<start>-<random>", the process id, the process's start time (clock
// ticks after boot, as /proc gives it; 0 when unknown) and 16 random
// lowercase hex digits. Names made before the writer was recorded carry the
// 16 hex digits alone.
// The file removes itself when the object goes, on every path out, unless
// `commit` was called once it was renamed into place or handed on; a moved-from
// object removes nothing.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(std::filesystem::path created, UniqueFd descriptor) noexcept
      : path(std::move(created)), fd(std::move(descriptor)) {}
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  // The file is no longer this object's to remove.
  void commit() noexcept { committed_ = true; }

  std::filesystem::path path;
  UniqueFd fd;

 private:
  bool committed_ = false;
};
TemporaryFile create_temporary_file(const std::filesystem::path& folder, std::string_view prefix,
                                    std::string_view suffix);

// The unique part `create_temporary_file` gives a name made now by this process.
std::string temporary_name_unique_part();

// The writer a temporary file's unique part names.
struct TemporaryOwner {
  std::int64_t pid = 0;          // 0: not recorded (an older name)
  std::uint64_t start_time = 0;  // 0: not recorded
  bool operator==(const TemporaryOwner&) const = default;
};

// The names of one writer family's temporary files.
struct TemporaryNamePattern {
  // prefix + unique part + suffix.
  std::string prefix;
  std::string suffix;
  // When set, `prefix` and `suffix` are unused and the pattern is that of
  // temporaries made beside files of any name: "." + name + "." + unique
  // part + "." + extension (the extension may be empty, the name may not).
  bool beside_any_file = false;
};

// The writer named by `name` when it matches `pattern`, else nothing.
std::optional<TemporaryOwner> match_temporary_name(std::string_view name, const TemporaryNamePattern& pattern);

// True when the process a temporary file names can no longer be writing it:
// no process has its id, the one that has it is a zombie, or it started at
// another time than recorded (the id was reused). A process that exists but
// cannot be examined counts as running.
bool temporary_owner_has_ended(const TemporaryOwner& owner) noexcept;

// How a sweep decides that no live writer can own a matching temporary file.
enum class StaleTemporaryRule {
  // The caller holds the lock that every writer of these temporaries holds
  // from creating one until it is renamed or removed (older writers
  // included), so every match is stale.
  writers_lock_held,
  // Writers share no lock. A temporary is stale once the writer its name
  // records has ended (`temporary_owner_has_ended`); one whose name records
  // no writer (made before names did) once unchanged for
  // UNOWNED_TEMPORARY_AGE, far longer than any write takes. Process ids are
  // those of this process's pid namespace: a writer in another namespace
  // (a sandbox) writing into the same folder at the same time cannot be told
  // apart from one that ended.
  owner_ended,
};

inline constexpr std::chrono::seconds UNOWNED_TEMPORARY_AGE{3600};

// Removes the temporary files in `folder` that match `pattern` and that no
// live writer can own under `rule`, and returns how many went. Only regular
// files are removed; a link, folder or anything else with a matching name
// stays, and nothing is followed. Sweeping is housekeeping for the write that
// calls it and never fails that write: a folder that is missing is clean, and
// one that cannot be listed, or an entry that cannot be examined or removed,
// is left (unexpected failures are logged once per sweep).
std::size_t remove_stale_temporaries(const std::filesystem::path& folder, const TemporaryNamePattern& pattern,
                                     StaleTemporaryRule rule) noexcept;

struct AtomicWriteOptions {
  bool writable = true;        // mode 0600, else 0400
  bool sync_directory = true;  // fsync the folder after the rename
  // False for a file that is made again when it is missing (a preview): it
  // still replaces the target atomically, so readers and a killed writer see
  // the old file or the new one whole, but neither it nor its folder is
  // synced, which saves the wait for the disk; a crash of the whole system
  // may then leave it missing or empty, and its reader makes it again.
  bool durable = true;
  // Temporary name: prefix + unique part + suffix (see
  // `create_temporary_file`). An empty prefix means "." + the target's name
  // + ".".
  std::string temp_prefix;
  std::string temp_suffix = ".tmp";
  std::string platform;
};

// Atomic document writes. The folder must exist. The temporary file is removed
// on every path out, and the target is untouched unless the rename happened.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       const AtomicWriteOptions& options = {});
// `writer` fills the temporary file through its open descriptor.
void write_file_atomic_with(const std::filesystem::path& target, const std::function<void(int fd)>& writer,
                            const AtomicWriteOptions& options = {});
// `writer` receives the path of the existing, empty, closed temporary file and
// fills it by name (encoders and external tools); it must leave a regular file
// there, else RuntimeError "Atomic writer did not create a file".
void write_file_atomic_from(const std::filesystem::path& target,
                            const std::function<void(const std::filesystem::path& temporary)>& writer,
                            const AtomicWriteOptions& options = {});

// The names `write_file_atomic*` gives the temporary files of `target` with
// `options`, for `remove_stale_temporaries`.
TemporaryNamePattern atomic_write_temporaries(const std::filesystem::path& target,
                                              const AtomicWriteOptions& options = {});

// Who else may hold a lock at the same time.
enum class LockMode {
  shared,     // other shared holders, never an exclusive one (readers)
  exclusive,  // nobody else (writers)
};

// What taking a lock does while someone else holds it.
enum class LockWait {
  block,     // wait without limit
  try_once,  // fail at once with OSError whose error_number() is EWOULDBLOCK
  bounded,   // wait at most the limit given with it, then fail as try_once does
};

// A held flock on a descriptor that the caller keeps open for the lock's life,
// acquired by the constructor. `release()` unlocks and raises when the system reports a
// failure; the destructor releases a lock still held and only logs a failure.
// Locks are not re-entrant and are never upgraded or downgraded.
class FileLock {
 public:
  FileLock() noexcept = default;
  FileLock(int fd, LockMode mode, LockWait wait = LockWait::block, std::string_view platform = {});
  // A bounded wait: tries again every few milliseconds until `limit` has
  // passed (a holder that stopped answering, such as a stopped process,
  // cannot keep the caller waiting for ever).
  FileLock(int fd, LockMode mode, std::chrono::milliseconds limit);
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const noexcept { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// The scoped lock on an already-open descriptor.
FileLock file_lock(int fd, LockMode mode, LockWait wait = LockWait::block, std::string_view platform = {});

// Opens a lock file for appending and reading, creating it (mode 0600) when
// absent. A lock file that is a symbolic link is refused (ELOOP).
UniqueFd open_lock_file(const std::filesystem::path& path);

// A lock held on a lock file named by path, through a descriptor of its own:
// open, lock; `release()` (or the destructor) unlocks and closes. Every holder
// opens afresh, so threads of one process exclude each other too.
class PathLock {
 public:
  PathLock() noexcept = default;
  PathLock(const std::filesystem::path& lock_path, LockMode mode, LockWait wait = LockWait::block);
  PathLock(PathLock&&) noexcept = default;
  PathLock& operator=(PathLock&& other) noexcept;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock() = default;  // the lock is released before the descriptor closes

  bool held() const noexcept { return lock_.held(); }
  void release();

 private:
  UniqueFd fd_;  // declared first: destroyed after the lock
  FileLock lock_;
};

// Renames `from` to `to` only when nothing has the name `to`: true when moved,
// false when `to` was taken (nothing changed then). On file systems without
// RENAME_NOREPLACE a hard link to the new name and an unlink of the old one do
// the same. Other failures raise their errno kind.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same for names relative to open folders (`from_dir`, `to_dir`), which
// also moves folders: true when moved, false when `to_name` was taken
// (EEXIST, or ENOTEMPTY for a folder). Without RENAME_NOREPLACE in the file
// system it fails (OSError), since a folder takes no hard link and a look
// before the rename would leave a gap. Names are single path parts.
bool rename_no_replace_at(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name);

}  // namespace tessary::core
