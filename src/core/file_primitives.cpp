#include "core/file_primitives.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/assert.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/path_rules.hpp"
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
  raise_os_error(error_number, fmt::format("{} {}", operation, path.string()), path.string());
}

void log_os_failure(std::string_view what, int error_number) noexcept {
  try {
    log_message(LogLevel::error, fmt::format("{}: {}", what, std::strerror(error_number)));
  } catch (...) {
  }
}

constexpr unsigned PRIVATE_FILE_MODE = 0600;
constexpr unsigned READ_ONLY_FILE_MODE = 0400;
constexpr unsigned PRIVATE_DIRECTORY_MODE = 0700;

unsigned file_mode(bool writable) { return writable ? PRIVATE_FILE_MODE : READ_ONLY_FILE_MODE; }

fs::path folder_of(const fs::path& target) {
  fs::path folder = target.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Gives the finished temporary file its mode, syncs it (when durable), closes
// it, renames it over the target and syncs the folder (when asked and durable).
void finish_atomic_write(TemporaryFile& temporary, const fs::path& target, const AtomicWriteOptions& options) {
  restrict_file_to_owner(temporary.fd.get(), options.platform, {.writable = options.writable});
  if (options.durable) fsync_descriptor(temporary.fd.get());
  temporary.fd.close();
  rename_file(temporary.path, target);
  temporary.commit();
  if (options.durable && options.sync_directory) sync_directory_if_supported(folder_of(target), options.platform);
}

std::string atomic_temporary_prefix(const fs::path& target, const AtomicWriteOptions& options) {
  return options.temp_prefix.empty() ? "." + target.filename().string() + "." : options.temp_prefix;
}

TemporaryFile create_atomic_temporary(const fs::path& target, const AtomicWriteOptions& options) {
  return create_temporary_file(folder_of(target), atomic_temporary_prefix(target, options), options.temp_suffix);
}

// ---- writers of temporary files --------------------------------------------

constexpr std::size_t RANDOM_HEX_DIGITS = 16;

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A decimal number without sign or leading zeros (a lone "0" allowed).
template <typename Number>
std::optional<Number> parse_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The writer recorded in a unique part: "<pid>-<start>-<16 hex>", or the 16
// hex digits alone of an older name.
std::optional<TemporaryOwner> parse_unique_part(std::string_view unique) {
  if (unique.size() == RANDOM_HEX_DIGITS) {
    if (!is_lower_hex(unique)) return std::nullopt;
    return TemporaryOwner{};
  }
  const std::size_t first = unique.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = unique.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view random = unique.substr(second + 1);
  if (random.size() != RANDOM_HEX_DIGITS || !is_lower_hex(random)) return std::nullopt;
  const auto pid = parse_decimal<std::int64_t>(unique.substr(0, first));
  const auto start = parse_decimal<std::uint64_t>(unique.substr(first + 1, second - first - 1));
  if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max() || !start) return std::nullopt;
  return TemporaryOwner{*pid, *start};
}

// State letter and start time (field 22) of /proc/<pid>/stat, or nothing when
// it cannot be read.
struct ProcessFacts {
  char state = '?';
  std::uint64_t start_time = 0;
};

std::optional<ProcessFacts> read_process_facts(const std::string& stat_path) {
  const int fd = retry_eintr([&] { return ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  std::size_t size = 0;
  for (;;) {
    const ssize_t got = retry_eintr([&] { return ::read(fd, buffer + size, sizeof buffer - 1 - size); });
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
    if (size == sizeof buffer - 1) break;
  }
  ::close(fd);
  // "pid (command) state ppid ...": the command may hold spaces and
  // parentheses, so the fields are counted from the last ')'.
  const std::string_view text(buffer, size);
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  ProcessFacts facts;
  std::size_t field = 2;  // the command
  std::size_t at = close + 1;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (at == end) break;
    ++field;
    const std::string_view value = text.substr(at, end - at);
    if (field == 3) facts.state = value.front();
    if (field == 22) {
      const auto start = parse_decimal<std::uint64_t>(value);
      if (!start) return std::nullopt;
      facts.start_time = *start;
      return facts;
    }
    at = end;
  }
  return std::nullopt;
}

void log_sweep_failure(const fs::path& folder, int error_number) noexcept {
  try {
    log_warning(
        fmt::format("could not remove stale temporary files in {}: {}", folder.string(), std::strerror(error_number)));
  } catch (...) {
  }
}

bool older_than(const struct stat& info, std::chrono::seconds age) {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  return now.tv_sec - info.st_mtim.tv_sec > age.count();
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

void copy_descriptor_contents(int source_fd, int target_fd, std::string_view what,
                              const std::function<void(std::uint64_t, std::size_t)>& after_piece) {
  constexpr std::size_t PIECE_BYTES = std::size_t{4} << 20;
  std::uint64_t copied = 0;
  const auto landed = [&](std::size_t piece) {
    if (after_piece) after_piece(copied, piece);
    copied += piece;
  };
  for (;;) {
    const ssize_t got =
        retry_eintr([&] { return ::copy_file_range(source_fd, nullptr, target_fd, nullptr, PIECE_BYTES, 0); });
    if (got > 0) {
      landed(static_cast<std::size_t>(got));
      continue;
    }
    // Some kernels report an empty copy from files whose size is not known
    // beforehand (/proc, /sys): nothing copied yet, a read says whether the
    // source is really at its end.
    if (got == 0 && copied > 0) return;
    // A pair the kernel cannot copy between (another file system, a pipe, a
    // target opened to append) goes through the buffer, as does any failure
    // before the first piece: reading and writing then report it as such.
    const bool unsupported =
        errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EBADF;
    if (got < 0 && copied > 0 && !unsupported) raise_os_error(errno, "copy " + std::string(what), what);
    break;
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = retry_eintr([&] { return ::read(source_fd, buffer.data(), buffer.size()); });
    if (got < 0) raise_os_error(errno, "read " + std::string(what), what);
    if (got == 0) return;
    write_all(target_fd, buffer.data(), static_cast<std::size_t>(got));
    landed(static_cast<std::size_t>(got));
  }
}

namespace {

// How much an open file is read into at first: its own size plus one byte
// (where the end shows), else a piece; `declared` is a regular file's size
// when the answer may hold it, else 0.
struct FirstRead {
  std::size_t room = 64 * 1024;
  std::size_t declared = 0;
};

FirstRead first_read_of(int fd, std::size_t max_bytes) {
  FirstRead first;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(info.st_size);
    first.room = static_cast<std::size_t>(std::min<std::uint64_t>(size, max_bytes)) + 1;
    if (size <= max_bytes) first.declared = static_cast<std::size_t>(size);
  }
  return first;
}

// Reads `fd` into data[used, capacity) and answers the bytes held; `ended`
// tells whether the file's end was met rather than the buffer's. A regular
// file that gave exactly its declared size and not the byte asked past it
// has ended: a read stops short only at the end, so the read that would say
// so is not made.
std::size_t read_into(int fd, const fs::path& path, std::size_t max_bytes, std::size_t declared, char* data,
                      std::size_t capacity, std::size_t used, bool& ended) {
  ended = false;
  while (used < capacity) {
    const std::size_t asked = capacity - used;
    const ssize_t got = retry_eintr([&] { return ::read(fd, data + used, asked); });
    if (got < 0) raise_for_path(errno, "read", path);
    if (got == 0) {
      ended = true;
      break;
    }
    if (static_cast<std::size_t>(got) > max_bytes - used) throw ValueError("File is too large");
    used += static_cast<std::size_t>(got);
    if (used == declared && static_cast<std::size_t>(got) < asked) {
      ended = true;
      break;
    }
  }
  return used;
}

// The rest of the file after the `used` bytes already in `out`, widening
// `out` for a file that grows or reports no size.
std::string read_rest(int fd, const fs::path& path, std::size_t max_bytes, std::size_t declared, std::string out,
                      std::size_t used) {
  for (;;) {
    bool ended = false;
    used = read_into(fd, path, max_bytes, declared, out.data(), out.size(), used, ended);
    if (ended) break;
    out.resize(out.size() + std::max<std::size_t>(out.size(), 64 * 1024));
  }
  out.resize(used);
  return out;
}

}  // namespace

std::string read_file(const fs::path& path, Links links, std::size_t max_bytes) {
  UniqueFd fd = open_file(path, O_RDONLY | (links == Links::follow ? 0 : O_NOFOLLOW));
  const FirstRead first = first_read_of(fd.get(), max_bytes);
  return read_rest(fd.get(), path, max_bytes, first.declared, std::string(first.room, '\0'), 0);
}

void use_file_bytes(const fs::path& path, Links links, std::size_t max_bytes,
                    const std::function<void(std::string_view bytes)>& use) {
  UniqueFd fd = open_file(path, O_RDONLY | (links == Links::follow ? 0 : O_NOFOLLOW));
  const FirstRead first = first_read_of(fd.get(), max_bytes);
  if (first.declared == 0 || first.room > SMALL_FILE_BYTES + 1) {
    use(read_rest(fd.get(), path, max_bytes, first.declared, std::string(first.room, '\0'), 0));
    return;
  }
  char buffer[SMALL_FILE_BYTES + 1];
  bool ended = false;
  const std::size_t used = read_into(fd.get(), path, max_bytes, first.declared, buffer, first.room, 0, ended);
  if (ended) {
    use(std::string_view(buffer, used));
    return;
  }
  // It grew past its size while read: the rest goes into an answer that widens.
  std::string out(buffer, used);
  out.resize(used + std::max<std::size_t>(used, 64 * 1024));
  use(read_rest(fd.get(), path, max_bytes, first.declared, std::move(out), used));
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

void restrict_file_to_owner(int fd, std::string_view platform, OwnerModeOptions options) {
  if (is_windows_platform(platform)) return;
  if (retry_eintr([&] { return ::fchmod(fd, file_mode(options.writable)); }) != 0) raise_os_error(errno, "fchmod");
}

void restrict_file_to_owner(const fs::path& target, std::string_view platform, OwnerModeOptions options) {
  if (is_windows_platform(platform)) return;
  const int flags = options.links == Links::follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (retry_eintr([&] { return ::fchmodat(AT_FDCWD, target.c_str(), file_mode(options.writable), flags); }) != 0) {
    raise_for_path(errno, "chmod", target);
  }
}

void restrict_directory_to_owner(const fs::path& path, std::string_view platform) {
  if (is_windows_platform(platform)) return;
  if (retry_eintr([&] { return ::chmod(path.c_str(), PRIVATE_DIRECTORY_MODE); }) != 0) {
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
    if (retry_eintr([&] { return ::mkdir(it->c_str(), PRIVATE_DIRECTORY_MODE); }) != 0 && errno != EEXIST) {
      raise_for_path(errno, "mkdir", *it);
    }
  }
  restrict_directory_to_owner(path, platform);
}

// ---- temporary files and atomic writes -----------------------------------

std::string temporary_name_unique_part() {
  const pid_t pid = ::getpid();
  const std::optional<ProcessFacts> self = read_process_facts("/proc/self/stat");
  return fmt::format("{}-{}-{}", pid, self ? self->start_time : 0, random_hex(RANDOM_HEX_DIGITS / 2));
}

std::optional<TemporaryOwner> match_temporary_name(std::string_view name, const TemporaryNamePattern& pattern) {
  std::string_view unique;
  if (pattern.beside_any_file) {
    // "." + name + "." + unique part + "." + extension
    const std::size_t extension_dot = name.rfind('.');
    if (extension_dot == std::string_view::npos || extension_dot == 0) return std::nullopt;
    const std::size_t unique_dot = name.rfind('.', extension_dot - 1);
    if (unique_dot == std::string_view::npos || unique_dot < 2 || name.front() != '.') return std::nullopt;
    unique = name.substr(unique_dot + 1, extension_dot - unique_dot - 1);
  } else {
    if (name.size() <= pattern.prefix.size() + pattern.suffix.size() || !name.starts_with(pattern.prefix) ||
        !name.ends_with(pattern.suffix)) {
      return std::nullopt;
    }
    unique = name.substr(pattern.prefix.size(), name.size() - pattern.prefix.size() - pattern.suffix.size());
  }
  return parse_unique_part(unique);
}

bool temporary_owner_has_ended(const TemporaryOwner& owner) noexcept {
  if (owner.pid <= 0) return false;
  const auto pid = static_cast<pid_t>(owner.pid);
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // A process has that id (or it cannot be told): it may still be the writer,
  // unless it is a zombie or started at another time.
  try {
    const std::optional<ProcessFacts> facts = read_process_facts(fmt::format("/proc/{}/stat", pid));
    if (!facts) return false;
    if (facts->state == 'Z' || facts->state == 'X' || facts->state == 'x') return true;
    return owner.start_time != 0 && facts->start_time != owner.start_time;
  } catch (...) {
    return false;
  }
}

std::size_t remove_stale_temporaries(const fs::path& folder, const TemporaryNamePattern& pattern,
                                     StaleTemporaryRule rule) noexcept {
  const int folder_fd = retry_eintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (folder_fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) log_sweep_failure(folder, errno);
    return 0;
  }
  DIR* listing = ::fdopendir(folder_fd);
  if (listing == nullptr) {
    log_sweep_failure(folder, errno);
    ::close(folder_fd);
    return 0;
  }
  std::size_t removed = 0;
  int failure = 0;
  try {
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        if (errno != 0) failure = errno;
        break;
      }
      const std::string_view name(entry->d_name);
      const std::optional<TemporaryOwner> owner = match_temporary_name(name, pattern);
      if (!owner) continue;
      struct stat info {};
      if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) failure = errno;
        continue;
      }
      if (!S_ISREG(info.st_mode)) continue;
      bool stale = true;
      if (rule == StaleTemporaryRule::owner_ended) {
        stale = owner->pid == 0 ? older_than(info, UNOWNED_TEMPORARY_AGE) : temporary_owner_has_ended(*owner);
      }
      if (!stale) continue;
      // unlinkat never follows a link: an entry swapped for one since fstatat
      // goes as the link itself, its target untouched.
      if (::unlinkat(folder_fd, entry->d_name, 0) == 0) {
        ++removed;
      } else if (errno != ENOENT) {
        failure = errno;
      }
    }
  } catch (...) {
    failure = ENOMEM;
  }
  ::closedir(listing);
  if (failure != 0) log_sweep_failure(folder, failure);
  return removed;
}

TemporaryNamePattern atomic_write_temporaries(const fs::path& target, const AtomicWriteOptions& options) {
  return TemporaryNamePattern{atomic_temporary_prefix(target, options), options.temp_suffix, false};
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path(std::move(other.path)), fd(std::move(other.fd)), committed_(other.committed_) {
  other.path.clear();
  other.committed_ = true;
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    if (!committed_ && !path.empty()) remove_file_quietly(path);
    path = std::move(other.path);
    fd = std::move(other.fd);
    committed_ = other.committed_;
    other.path.clear();
    other.committed_ = true;
  }
  return *this;
}

TemporaryFile::~TemporaryFile() {
  if (!committed_ && !path.empty()) remove_file_quietly(path);
}

TemporaryFile create_temporary_file(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  // Collisions are practically impossible with 64 random bits, but a name
  // taken already is never opened: O_EXCL fails and another name is drawn.
  constexpr int ATTEMPTS = 100;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    fs::path candidate = folder / fmt::format("{}{}{}", prefix, temporary_name_unique_part(), suffix);
    const int fd = retry_eintr([&] {
      return ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(PRIVATE_FILE_MODE));
    });
    if (fd >= 0) return TemporaryFile{std::move(candidate), UniqueFd(fd)};
    if (errno != EEXIST) raise_for_path(errno, "create", candidate);
  }
  raise_os_error(EEXIST, fmt::format("create temporary file in {}", folder.string()));
}

void write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  write_file_atomic_with(
      target, [&](int fd) { write_all(fd, bytes); }, options);
}

void write_file_atomic_with(const fs::path& target, const std::function<void(int fd)>& writer,
                            const AtomicWriteOptions& options) {
  TemporaryFile temporary = create_atomic_temporary(target, options);
  writer(temporary.fd.get());
  finish_atomic_write(temporary, target, options);
}

void write_file_atomic_from(const fs::path& target, const std::function<void(const fs::path& temporary)>& writer,
                            const AtomicWriteOptions& options) {
  TemporaryFile temporary = create_atomic_temporary(target, options);
  temporary.fd.close();
  writer(temporary.path);
  // The writer may have replaced the file by name; reopen what is there now,
  // refusing anything but a regular file.
  const int fd = retry_eintr([&] { return ::open(temporary.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) throw RuntimeError("Atomic writer did not create a file");
    raise_for_path(errno, "open", temporary.path);
  }
  temporary.fd = UniqueFd(fd);
  struct stat info {};
  if (::fstat(temporary.fd.get(), &info) != 0) raise_for_path(errno, "stat", temporary.path);
  if (!S_ISREG(info.st_mode)) throw RuntimeError("Atomic writer did not create a file");
  finish_atomic_write(temporary, target, options);
}

// ---- locks ----------------------------------------------------------------

FileLock::FileLock(int fd, LockMode mode, LockWait wait, std::string_view /*platform*/) {
  TESSARY_ASSERT(wait != LockWait::bounded, "a bounded wait names its limit");
  const int operation = (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | (wait == LockWait::block ? 0 : LOCK_NB);
  if (retry_eintr([&] { return ::flock(fd, operation); }) != 0) raise_os_error(errno, "flock");
  fd_ = fd;
}

FileLock::FileLock(int fd, LockMode mode, std::chrono::milliseconds limit) {
  const int operation = (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (retry_eintr([&] { return ::flock(fd, operation); }) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) raise_os_error(error, "flock");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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

FileLock file_lock(int fd, LockMode mode, LockWait wait, std::string_view platform) {
  return FileLock(fd, mode, wait, platform);
}

UniqueFd open_lock_file(const fs::path& path) {
  return open_file(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, PRIVATE_FILE_MODE);
}

PathLock::PathLock(const fs::path& lock_path, LockMode mode, LockWait wait)
    : fd_(open_lock_file(lock_path)), lock_(fd_.get(), mode, wait) {}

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

bool rename_no_replace_at(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name) {
  TESSARY_ASSERT(from_name.find('/') == std::string::npos && to_name.find('/') == std::string::npos,
                 "names are single path parts");
  if (::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE) == 0) return true;
  const int error = errno;
  if (error == EEXIST || error == ENOTEMPTY) return false;
  raise_os_error(error, fmt::format("rename {} to {}", from_name, to_name));
}

}  // namespace tessary::core
