#include "core/file_primitives.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/path_rules.hpp"
#include "core/logging.hpp"
#include "core/random_ids.hpp"

namespace tessary::core {

namespace fs = std::filesystem;

namespace {

// Repeats a system call while it fails with EINTR.
template <typename Call>
auto retry_eintr(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

[[noreturn]] void raise_for_path(int error_number, std::string_view operation, const fs::path& path) {
  raise_os_error(error_number, fmt::format("{} {}", operation, path.string()));
}

void log_os_failure(std::string_view what, int error_number) noexcept {
  try {
    log_message(LogLevel::error, fmt::format("{}: {}", what, std::strerror(error_number)));
  } catch (...) {
  }
}

constexpr unsigned kPrivateFileMode = 0600;
constexpr unsigned kReadOnlyFileMode = 0400;
constexpr unsigned kPrivateDirectoryMode = 0700;

unsigned file_mode(bool writable) { return writable ? kPrivateFileMode : kReadOnlyFileMode; }

fs::path folder_of(const fs::path& target) {
  fs::path folder = target.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Removes the temporary file of an atomic write unless it was renamed.
class TemporaryGuard {
 public:
  explicit TemporaryGuard(fs::path path) : path_(std::move(path)) {}
  ~TemporaryGuard() {
    if (armed_) remove_file_quietly(path_);
  }
  TemporaryGuard(const TemporaryGuard&) = delete;
  TemporaryGuard& operator=(const TemporaryGuard&) = delete;
  void disarm() noexcept { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

// Gives the finished temporary file its mode, syncs it, closes it, renames it
// over the target and syncs the folder.
void finish_atomic_write(UniqueFd& fd, const fs::path& temporary, const fs::path& target,
                         const AtomicWriteOptions& options, TemporaryGuard& guard) {
  restrict_file_to_owner(fd.get(), options.platform, false, options.writable);
  fsync_descriptor(fd.get());
  fd.close();
  rename_file(temporary, target);
  guard.disarm();
  if (options.sync_directory) sync_directory_if_supported(folder_of(target), options.platform);
}

TemporaryFile create_atomic_temporary(const fs::path& target, const AtomicWriteOptions& options) {
  const std::string prefix =
      options.temp_prefix.empty() ? "." + target.filename().string() + "." : options.temp_prefix;
  return create_temporary_file(folder_of(target), prefix, options.temp_suffix);
}

}  // namespace

std::string_view running_platform() noexcept {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

bool is_windows_platform(std::string_view platform) noexcept {
  if (platform.empty()) platform = running_platform();
  return platform.starts_with("win");
}

// ---- descriptors ---------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    UniqueFd old(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ < 0) return;
  // close(2) is never retried: on Linux the descriptor is gone even after EINTR.
  if (::close(fd_) != 0 && errno != EINTR) log_os_failure(fmt::format("close descriptor {}", fd_), errno);
}

int UniqueFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::close() {
  if (fd_ < 0) return;
  const int fd = release();
  if (::close(fd) != 0 && errno != EINTR) raise_os_error(errno, "close");
}

UniqueFd open_file(const fs::path& path, int flags, unsigned mode) {
  const int fd = retry_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)); });
  if (fd < 0) raise_for_path(errno, "open", path);
  return UniqueFd(fd);
}

void write_all(int fd, const void* data, std::size_t size) {
  const auto* cursor = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = retry_eintr([&] { return ::write(fd, cursor, size); });
    if (written < 0) raise_os_error(errno, "write");
    cursor += written;
    size -= static_cast<std::size_t>(written);
  }
}

void write_all(int fd, std::string_view bytes) { write_all(fd, bytes.data(), bytes.size()); }

std::string read_file(const fs::path& path, bool follow_symlinks, std::size_t max_bytes) {
  UniqueFd fd = open_file(path, O_RDONLY | (follow_symlinks ? 0 : O_NOFOLLOW));
  std::string out;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = retry_eintr([&] { return ::read(fd.get(), buffer.data(), buffer.size()); });
    if (got < 0) raise_for_path(errno, "read", path);
    if (got == 0) break;
    if (out.size() + static_cast<std::size_t>(got) > max_bytes) throw ValueError("File is too large");
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return out;
}

void fsync_descriptor(int fd) {
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) raise_os_error(errno, "fsync");
}

void rename_file(const fs::path& from, const fs::path& to) {
  if (retry_eintr([&] { return ::rename(from.c_str(), to.c_str()); }) != 0) {
    raise_for_path(errno, "rename", to);
  }
}

void remove_file_quietly(const fs::path& path) noexcept {
  (void)retry_eintr([&] { return ::unlink(path.c_str()); });
}

// ---- modes and folder syncs ----------------------------------------------

void restrict_file_to_owner(int fd, std::string_view platform, bool /*follow_symlinks*/, bool writable) {
  if (is_windows_platform(platform)) return;
  if (retry_eintr([&] { return ::fchmod(fd, file_mode(writable)); }) != 0) raise_os_error(errno, "fchmod");
}

void restrict_file_to_owner(const fs::path& target, std::string_view platform, bool follow_symlinks,
                            bool writable) {
  if (is_windows_platform(platform)) return;
  const int flags = follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW;
  if (retry_eintr([&] { return ::fchmodat(AT_FDCWD, target.c_str(), file_mode(writable), flags); }) != 0) {
    raise_for_path(errno, "chmod", target);
  }
}

void restrict_directory_to_owner(const fs::path& path, std::string_view platform) {
  if (is_windows_platform(platform)) return;
  if (retry_eintr([&] { return ::chmod(path.c_str(), kPrivateDirectoryMode); }) != 0) {
    raise_for_path(errno, "chmod", path);
  }
}

void sync_directory_if_supported(const fs::path& path, std::string_view platform) {
  if (is_windows_platform(platform)) return;
  UniqueFd fd = open_file(path, O_RDONLY | O_DIRECTORY);
  if (retry_eintr([&] { return ::fsync(fd.get()); }) != 0) raise_for_path(errno, "fsync", path);
}

void create_private_directories(const fs::path& path, std::string_view platform) {
  // Walk down from the first existing ancestor so every new folder is made
  // with 0700 from the start (the umask can only narrow it).
  std::vector<fs::path> missing;
  for (fs::path cursor = path; !cursor.empty(); cursor = cursor.parent_path()) {
    struct stat info {};
    if (::stat(cursor.c_str(), &info) == 0) break;
    if (errno != ENOENT) raise_for_path(errno, "stat", cursor);
    missing.push_back(cursor);
    if (cursor == cursor.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (retry_eintr([&] { return ::mkdir(it->c_str(), kPrivateDirectoryMode); }) != 0 && errno != EEXIST) {
      raise_for_path(errno, "mkdir", *it);
    }
  }
  restrict_directory_to_owner(path, platform);
}

// ---- temporary files and atomic writes -----------------------------------

TemporaryFile create_temporary_file(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  // Collisions are practically impossible with 64 random bits, but a name
  // taken already is never opened: O_EXCL fails and another name is drawn.
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    fs::path candidate = folder / fmt::format("{}{}{}", prefix, random_hex(8), suffix);
    const int fd = retry_eintr([&] {
      return ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(kPrivateFileMode));
    });
    if (fd >= 0) return TemporaryFile{std::move(candidate), UniqueFd(fd)};
    if (errno != EEXIST) raise_for_path(errno, "create", candidate);
  }
  raise_os_error(EEXIST, fmt::format("create temporary file in {}", folder.string()));
}

void write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  write_file_atomic_with(target, [&](int fd) { write_all(fd, bytes); }, options);
}

void write_file_atomic_with(const fs::path& target, const std::function<void(int fd)>& writer,
                            const AtomicWriteOptions& options) {
  TemporaryFile temporary = create_atomic_temporary(target, options);
  TemporaryGuard guard(temporary.path);
  writer(temporary.fd.get());
  finish_atomic_write(temporary.fd, temporary.path, target, options, guard);
}

void write_file_atomic_from(const fs::path& target, const std::function<void(const fs::path& temporary)>& writer,
                            const AtomicWriteOptions& options) {
  TemporaryFile temporary = create_atomic_temporary(target, options);
  TemporaryGuard guard(temporary.path);
  temporary.fd.close();
  writer(temporary.path);
  // The writer may have replaced the file by name; reopen what is there now,
  // refusing anything but a regular file.
  const int fd = retry_eintr([&] { return ::open(temporary.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) throw RuntimeError("Atomic writer did not create a file");
    raise_for_path(errno, "open", temporary.path);
  }
  UniqueFd reopened(fd);
  struct stat info {};
  if (::fstat(reopened.get(), &info) != 0) raise_for_path(errno, "stat", temporary.path);
  if (!S_ISREG(info.st_mode)) throw RuntimeError("Atomic writer did not create a file");
  finish_atomic_write(reopened, temporary.path, target, options, guard);
}

// ---- locks ----------------------------------------------------------------

FileLock::FileLock(int fd, bool exclusive, bool blocking, std::string_view /*platform*/) {
  const int operation = (exclusive ? LOCK_EX : LOCK_SH) | (blocking ? 0 : LOCK_NB);
  if (retry_eintr([&] { return ::flock(fd, operation); }) != 0) raise_os_error(errno, "flock");
  fd_ = fd;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    FileLock old(std::move(*this));
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  if (retry_eintr([&] { return ::flock(fd_, LOCK_UN); }) != 0) log_os_failure("release file lock", errno);
}

void FileLock::release() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  if (retry_eintr([&] { return ::flock(fd, LOCK_UN); }) != 0) raise_os_error(errno, "release file lock");
}

FileLock file_lock(int fd, bool exclusive, bool blocking, std::string_view platform) {
  return FileLock(fd, exclusive, blocking, platform);
}

UniqueFd open_lock_file(const fs::path& path) {
  return open_file(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, kPrivateFileMode);
}

PathLock::PathLock(const fs::path& lock_path, bool exclusive, bool blocking)
    : fd_(open_lock_file(lock_path)), lock_(fd_.get(), exclusive, blocking) {}

PathLock& PathLock::operator=(PathLock&& other) noexcept {
  if (this != &other) {
    lock_ = FileLock();  // unlock before the old descriptor closes
    fd_ = std::move(other.fd_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void PathLock::release() {
  if (!fd_.valid()) return;
  UniqueFd fd = std::move(fd_);
  lock_.release();
  fd.close();
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int error = errno;
  if (error == EEXIST) return false;
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) {
    raise_os_error(error, fmt::format("rename {} to {}", from.string(), to.string()));
  }
  // The file system cannot refuse a replacement by itself: a hard link can.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) != 0) raise_os_error(errno, fmt::format("remove {}", from.string()));
    return true;
  }
  error = errno;
  if (error == EEXIST) return false;
  if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS) {
    raise_os_error(error, fmt::format("link {} to {}", from.string(), to.string()));
  }
  // Neither is available (some network and FUSE file systems): look, then
  // rename. Callers hold their own locks around this, so only programs that
  // ignore those locks can still slip in between.
  if (entry_exists(to)) return false;
  rename_file(from, to);
  return true;
}

}  // namespace tessary::core
