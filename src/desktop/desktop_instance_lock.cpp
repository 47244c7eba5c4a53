/*
 * Lets one launcher at a time hold a support folder, through an exclusive lock on a file there.
 * The folder is chosen first, then created and locked; a refused launch reads the file's tail and
 * turns it into the holder's process id for the error. The lock alone decides who runs, so an id
 * left behind by an ended process blocks nobody.
 */
#include "desktop/desktop_instance_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/text_rules.hpp"

namespace tessary::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t OWNER_BYTES = 32;
constexpr std::size_t MAX_PID_DIGITS = 10;

void restrict_mode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) raise_os_error(errno, "chmod", path.string());
}

// At most `OWNER_BYTES` bytes from offset 1 of the lock file.
std::string owner_bytes(int fd) {
  std::string bytes(OWNER_BYTES, '\0');
  ssize_t n;
  do {
    n = ::pread(fd, bytes.data(), bytes.size(), 1);
  } while (n < 0 && errno == EINTR);
  // A failed read or a file of one byte gives an empty string, which lock_owner_pid answers with
  // nothing.
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

}  // namespace

fs::path desktop_support_root(const std::optional<fs::path>& data_root, std::optional<fs::path> home,
                              const storage::EnvironmentMap* environment) {
  if (data_root) return *data_root / "Desktop Support";
  return storage::default_storage_locations(std::nullopt, std::move(home), environment).location_pointer.parent_path();
}

std::optional<long long> lock_owner_pid(std::string_view bytes) {
  const std::string text = core::strip_text(std::string(bytes));
  // Ten digits at most keep the sum below far inside long long, so it cannot overflow.
  if (text.empty() || text.size() > MAX_PID_DIGITS) return std::nullopt;
  long long pid = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // "42\n" is stripped to "42" and gives 4, then 4 * 10 + 2 = 42.
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

DesktopInstanceLock desktop_instance_lock(const fs::path& support_folder) {
  fs::create_directories(support_folder);
  // Set explicitly, since a folder that already existed keeps its old mode.
  restrict_mode(support_folder, 0700);
  const fs::path path = support_folder / std::string(INSTANCE_LOCK_NAME);
  core::UniqueFd fd = core::open_lock_file(path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) raise_os_error(errno, "fstat", path.string());
  if (info.st_size == 0) core::write_all(fd.get(), "0");
  if (::fchmod(fd.get(), 0600) != 0) raise_os_error(errno, "fchmod", path.string());

  core::FileLock lock;
  try {
    lock = core::file_lock(fd.get(), core::LockMode::exclusive, core::LockWait::try_once);
  } catch (const OSError& error) {
    if (error.error_number() == EWOULDBLOCK || error.error_number() == EACCES) {
      // The id may be absent: the holder locks first and writes its id afterwards.
      throw DesktopAlreadyRunningError(lock_owner_pid(owner_bytes(fd.get())));
    }
    throw;
  }
  // Ours now: byte 0 stays, the owner's id behind it is replaced.
  if (::ftruncate(fd.get(), 1) != 0) raise_os_error(errno, "ftruncate", path.string());
  core::write_all(fd.get(), std::to_string(::getpid()) + "\n");
  return DesktopInstanceLock(std::move(fd), std::move(lock), path);
}

}  // namespace tessary::desktop
