// test_support.hpp — small helpers the test programs share.
//
// - `TempDir`: a fresh folder made by mkdtemp for one test and removed with
//   everything in it when it goes, whatever modes the test left on its
//   subfolders; removal never follows a symbolic link out of the folder.
// - `slurp`, `spit`, `spit_with_parents`: a whole file read or written in one
//   call; `mode_of`, `entry_names` and `files_ending_with` look at what a
//   test left on disk.
// - `ScopedEnvironment`: environment variables set or cleared for one test and
//   put back as they were when it goes.
// - `WriterInsideWrite`: a child process caught inside its first file write,
//   to be killed there (a writer that crashed mid-save) or kept alive (a
//   writer still at work).
// - `expect_error`, `message_of`, `outcome_of`: what an action raised;
//   `outcome_with_file_size_limit`: the same in a child whose files cannot
//   grow past a size (a full disk).
// - `map`, `frozen`: value-model mappings written inline.
// - `run_with_stack`: an action run on a thread with a small native stack, to
//   show that work on deep input does not recurse once per level.
// - `expect_as_unprivileged`: a check run as an unprivileged user in a forked
//   child when the tests run as root (root reads any file).
//
// Everything except `run_with_stack` runs on the test's own thread; failures of a helper are reported
// through GoogleTest and never thrown, except where a constructor cannot make
// what it promises.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"
#include "core/value_json.hpp"

namespace tessary::test {

// ---------------------------------------------------------------------------
// Folders

namespace detail {

// Removes every entry of the folder open as `folder` and closes it. Subfolders
// are made owner-accessible before they are entered; links are removed, never
// followed. True when everything went.
inline bool empty_folder(int folder) {
  DIR* stream = ::fdopendir(folder);
  if (stream == nullptr) {
    ::close(folder);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int fd = ::dirfd(stream);
  bool removed = true;
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      removed = removed && errno == ENOENT;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      if ((info.st_mode & S_IRWXU) != S_IRWXU) ::fchmodat(fd, name.c_str(), (info.st_mode & 07777) | S_IRWXU, 0);
      // O_NOFOLLOW: an entry swapped for a link since fstatat is not entered.
      const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0 || !empty_folder(child)) removed = false;
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) removed = false;
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      removed = false;
    }
  }
  ::closedir(stream);
  return removed;
}

}  // namespace detail

// Removes `path` and, for a folder, everything below it, without following
// any symbolic link (a link is removed as itself). True when nothing is left.
inline bool remove_tree(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  if ((info.st_mode & S_IRWXU) != S_IRWXU) ::chmod(path.c_str(), (info.st_mode & 07777) | S_IRWXU);
  const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return false;
  const bool emptied = detail::empty_folder(folder);
  return ::rmdir(path.c_str()) == 0 && emptied;
}

namespace detail {

// Every TempDir alive in this process, so that a forked step that had to be
// killed can be undone (see `LeftBehind`).
inline std::mutex& temp_dirs_mutex() {
  static std::mutex mutex;
  return mutex;
}
inline std::set<std::filesystem::path>& temp_dirs() {
  static std::set<std::filesystem::path> live;
  return live;
}

}  // namespace detail

// A fresh folder below the system's temporary folder, named
// "<prefix>-XXXXXX", held as its resolved path (no link in it). The folder and
// everything in it are removed when the object goes; a removal that fails is
// a test failure.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tessary-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = std::filesystem::canonical(pattern);
    const std::lock_guard lock(detail::temp_dirs_mutex());
    detail::temp_dirs().insert(path_);
  }
  ~TempDir() {
    {
      const std::lock_guard lock(detail::temp_dirs_mutex());
      detail::temp_dirs().erase(path_);
    }
    if (!remove_tree(path_)) ADD_FAILURE() << "could not remove the temporary folder " << path_;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// ---------------------------------------------------------------------------
// Files

// The whole content of a file; "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  // Through the stream buffers in blocks: a character at a time through
  // iterators runs unoptimised in the test programs, about a second for 10 MB.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  return std::move(out).str();
}

// Replaces the content of a file, creating it when missing; its folder must
// exist.
inline void spit(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// `spit`, creating the missing folders above the file first.
inline void spit_with_parents(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  spit(path, bytes);
}

// Permission bits (with set-id and sticky bits) of `path` itself, never of a
// link's target.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Names of the entries of a folder, sorted; none when it cannot be listed.
inline std::vector<std::string> entry_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Tries a non-blocking lock through a fresh descriptor: the errno of the
// refusal, or 0 when the lock was granted (and released again).
inline int try_lock(const std::filesystem::path& lock_path, bool exclusive) {
  try {
    core::PathLock probe(lock_path, exclusive ? core::LockMode::exclusive : core::LockMode::shared,
                         core::LockWait::try_once);
    probe.release();
    return 0;
  } catch (const OSError& error) {
    return error.error_number();
  }
}

// ---------------------------------------------------------------------------
// Writers caught inside a write

namespace detail {

inline int& inside_write_pipe() {
  static int fd = -1;
  return fd;
}

// SIGXFSZ handler of a `WriterInsideWrite` child: tells the parent, then waits
// inside the interrupted write until it is killed.
inline void on_file_size_limit(int) {
  const char byte = 'w';
  if (::write(inside_write_pipe(), &byte, 1) != 1) ::_exit(3);
  for (;;) ::pause();
}

}  // namespace detail

// A child process that runs `write` with a file size limit of 0 bytes, so the
// first write(2) into a file raises SIGXFSZ (with `file_size_limit`, the
// first write that would make a file longer than that, so a writer is caught
// in a later, larger file of its save): the handler tells the parent and
// keeps the child there, inside that write, with its temporary file made and
// every lock the save takes still held. The constructor returns once the child
// is there (`inside_write()`), or once it ended without writing anything.
// `kill()` ends it with SIGKILL, as a crash or a killed session would: none of
// its clean-up runs. The destructor kills a child still running.
class WriterInsideWrite {
 public:
  explicit WriterInsideWrite(const std::function<void()>& write, rlim_t file_size_limit = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
      ::close(fds[0]);
      detail::inside_write_pipe() = fds[1];
      struct sigaction action {};
      action.sa_handler = detail::on_file_size_limit;
      sigemptyset(&action.sa_mask);
      struct rlimit limit {};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = file_size_limit;
      if (::sigaction(SIGXFSZ, &action, nullptr) != 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
      try {
        write();
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    char byte = 0;
    ssize_t got = 0;
    do {
      got = ::read(fds[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    ::close(fds[0]);
    inside_write_ = got == 1;
    if (!inside_write_) reap();
  }
  ~WriterInsideWrite() { kill(); }
  WriterInsideWrite(const WriterInsideWrite&) = delete;
  WriterInsideWrite& operator=(const WriterInsideWrite&) = delete;

  pid_t pid() const noexcept { return pid_; }
  bool inside_write() const noexcept { return inside_write_; }

  // SIGKILL, then waits for the child to be gone.
  void kill() {
    if (running_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }

 private:
  void reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    running_ = false;
  }

  pid_t pid_ = -1;
  bool inside_write_ = false;
  bool running_ = true;
};

// The regular files beneath `root` whose names end with `suffix`, relative
// to it and sorted; none when it does not exist.
inline std::vector<std::string> files_ending_with(const std::filesystem::path& root, std::string_view suffix) {
  std::vector<std::string> found;
  if (!std::filesystem::exists(root)) return found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().filename().string().ends_with(suffix)) {
      found.push_back(entry.path().lexically_relative(root).string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The names of `folder`'s entries that begin with `prefix` and end with `suffix`.
inline std::vector<std::string> names_like(const std::filesystem::path& folder, std::string_view prefix,
                                           std::string_view suffix) {
  std::vector<std::string> out;
  for (const std::string& name : entry_names(folder)) {
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix)) {
      out.push_back(name);
    }
  }
  return out;
}

// Sets a file's modification time `age` into the past, without following a link.
inline void age_file(const std::filesystem::path& path, std::chrono::seconds age) {
  struct timespec times[2]{};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// ---------------------------------------------------------------------------
// Environment

// Sets or clears environment variables for one test; each variable touched,
// or named at construction, gets back the value it had (or its absence) when
// the object goes.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  explicit ScopedEnvironment(std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) save(name);
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(std::string_view name, const std::string& value) {
    save(name);
    ::setenv(std::string(name).c_str(), value.c_str(), 1);
  }
  void unset(std::string_view name) {
    save(name);
    ::unsetenv(std::string(name).c_str());
  }

 private:
  void save(std::string_view name) {
    for (const auto& [saved_name, value] : saved_) {
      if (saved_name == name) return;
    }
    const char* value = std::getenv(std::string(name).c_str());
    saved_.emplace_back(std::string(name), value ? std::optional<std::string>(value) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---------------------------------------------------------------------------
// Errors

// Expects `fn` to raise an E whose message is `message`. Nothing raised, or
// an error of another kind, is a test failure.
template <typename E>
void expect_error(const std::function<void()>& fn, const std::string& message) {
  static_assert(std::is_base_of_v<Error, E>, "expect_error takes one of our error kinds");
  try {
    fn();
  } catch (const Error& error) {
    if (dynamic_cast<const E*>(&error) == nullptr) {
      ADD_FAILURE() << "wrong kind " << error.kind() << ": " << error.message();
    } else {
      EXPECT_EQ(error.message(), message);
    }
    return;
  }
  ADD_FAILURE() << "no error, expected: " << message;
}

// The message of the E that `action` raises; "" when it raises nothing. Other
// exceptions pass through.
template <typename E = Error, typename Action>
std::string message_of(Action&& action) {
  try {
    std::forward<Action>(action)();
  } catch (const E& error) {
    return error.what();
  }
  return "";
}

// What an action raised: the kind name and message of our error, or two empty
// texts when it raised nothing.
struct Outcome {
  std::string kind;
  std::string message;
  bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << outcome.kind << ": " << outcome.message;
}

inline Outcome outcome_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return {error.kind(), error.what()};
  }
  return {};
}

// True once no thread of this process bears `name`, waited for at most
// `limit`.
inline bool no_thread_named(std::string_view name, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool found = false;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
      std::ifstream comm(task.path() / "comm");
      std::string text;
      std::getline(comm, text);
      if (text == name) found = true;
    }
    if (!found) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// What the test's temporary folders hold now; `remove_new` removes whatever
// appeared in them since, so that a forked step killed halfway (a child that
// hung and is run again) leaves nothing the next attempt or the test's own
// checks would take for its work.
class LeftBehind {
 public:
  LeftBehind() {
    std::set<std::filesystem::path> roots;
    {
      const std::lock_guard lock(detail::temp_dirs_mutex());
      roots = detail::temp_dirs();
    }
    for (const auto& root : roots) {
      roots_.push_back(root);
      std::error_code error;
      for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        before_.insert(it->path());
      }
    }
  }

  void remove_new() const {
    std::vector<std::filesystem::path> added;
    for (const auto& root : roots_) {
      std::error_code error;
      for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (before_.count(it->path()) == 0) {
          added.push_back(it->path());
          it.disable_recursion_pending();
        }
      }
    }
    for (const auto& path : added) remove_tree(path);
  }

 private:
  std::vector<std::filesystem::path> roots_;
  std::set<std::filesystem::path> before_;
};

// The outcome of `action` run in a forked child whose files cannot grow past
// `bytes` (a full disk, for whoever writes): writes past it fail with EFBIG.
// A child that ends another way gives the kind "child ended".
//
// The child is a copy of a process with threads of its own (servers, the
// journal's writer): a lock one of them held at the fork stays held in the
// copy for ever. The journal's writer, which records every request a
// service answered and ends half a second after its last line, is waited
// for before the fork (a copy made while it writes waits for ever on the
// journal's lock). A child that hangs all the same is ended by an alarm and
// the step run again in a fresh fork, a few times, before "child hung" is
// the answer; what the hung child added to the test's temporary folders is
// removed first.
inline Outcome outcome_with_file_size_limit(std::uint64_t bytes, const std::function<void()>& action) {
  constexpr int ATTEMPTS = 3;
  constexpr unsigned CHILD_SECONDS = 120;
  for (int attempt = 1;; ++attempt) {
    no_thread_named("kiv-journal", std::chrono::seconds(60));
    const LeftBehind before;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {"pipe2 failed", std::strerror(errno)};
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      ::alarm(CHILD_SECONDS);
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = bytes;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
      const Outcome outcome = outcome_of(action);
      const std::string text = outcome.kind + '\n' + outcome.message;
      ::_exit(::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got = 0; child > 0 && (got = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
      if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
      if (got < 0 && errno != EINTR) break;
    }
    ::close(fds[0]);
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (child > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      before.remove_new();
      if (attempt < ATTEMPTS) continue;
      return {"child hung", text};
    }
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"child ended", text};
    const std::size_t line = text.find('\n');
    return {text.substr(0, line), line == std::string::npos ? std::string() : text.substr(line + 1)};
  }
}

// ---------------------------------------------------------------------------
// Values

using Fields = std::vector<std::pair<std::string, core::Value>>;

// A mapping with `fields` in order; a later field replaces an earlier one of
// the same name.
inline core::Mapping map(const Fields& fields) {
  core::Mapping out;
  for (const auto& [key, value] : fields) out.set(key, value);
  return out;
}

// The frozen mapping of a JSON object text.
inline core::FrozenDict frozen(std::string_view json_text) {
  return core::FrozenDict(core::value_from_json(core::parse_json(json_text)).as_mapping());
}

// ---------------------------------------------------------------------------
// Threads

// Bytes glibc takes from the top of every new thread's stack for the static
// thread-local storage of the loaded objects, plus room for its thread control
// block. It varies with the machine's libraries: OpenBLAS, which OpenCV loads
// where it is installed, alone takes 60 KiB.
inline std::size_t stack_taken_by_thread_storage() {
  std::size_t total = 16 * 1024;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& header = info->dlpi_phdr[i];
          if (header.p_type != PT_TLS) continue;
          const std::size_t align = std::max<std::size_t>(header.p_align, 1);
          *static_cast<std::size_t*>(data) += (header.p_memsz + align - 1) / align * align;
        }
        return 0;
      },
      &total);
  return total;
}

// Runs `action` on a new thread with `stack_bytes` of native stack to use,
// waits for it and rethrows whatever it threw. An action that recursed once
// per level of a deep input would overflow such a stack and crash the test.
inline void run_with_stack(std::size_t stack_bytes, const std::function<void()>& action) {
  struct Job {
    const std::function<void()>* action;
    std::exception_ptr failure;
  } job{&action, nullptr};
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, stack_bytes + stack_taken_by_thread_storage()), 0);
  pthread_t thread;
  const int started = ::pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto* job = static_cast<Job*>(argument);
        try {
          (*job->action)();
        } catch (...) {
          job->failure = std::current_exception();
        }
        return nullptr;
      },
      &job);
  ::pthread_attr_destroy(&attributes);
  ASSERT_EQ(started, 0);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
  if (job.failure) std::rethrow_exception(job.failure);
}

// Runs `check` as an unprivileged user (nobody) in a forked child when this
// process is root, so that file modes bite; its exit status is the verdict.
// Without root, `check` runs here.
inline void expect_as_unprivileged(const std::function<bool()>& check) {
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace tessary::test
