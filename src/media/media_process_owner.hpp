// media_process_owner.hpp — every media child process, owned in one place.
//
// ffmpeg, ffprobe and the outside upscaling engine run as child processes
// fed user files. Each is created and forgotten through the one process-wide
// `MediaProcessOwner`, which tracks exactly the children it created (by
// their handle, never by name or process id) so that closing the desktop
// can stop them all within a bounded time and certify that none outlives
// the process:
// - `spawn` admits a new child unless a close is under way ("Kiv is closing.
//   Local media work cannot start."), creates it outside the lock and
//   registers its handle;
// - `release` forgets a child once it has exited (a running child stays
//   tracked, so releasing early is harmless); every caller releases what it
//   spawned;
// - `prepare_close` fences new spawns, asks every child to terminate at once,
//   kills what still runs once `timeout` has passed and gives up `kill_timeout`
//   later; true when no child and no spawn in progress remains. The fence
//   stays up until `abort_close`;
// - `close_certified` / `work_active` observe without changing anything.
//
// A `MediaChild` is one started program: a pidfd (so a signal can never reach
// another process that reused the id), and up to three pipes. It is started
// with every inherited descriptor from 3 on closed, an empty signal mask,
// default signal dispositions and the service's environment (with
// OPENBLAS_NUM_THREADS=1 added where it is unset), as the leader of a process group of its own
// (terminate and kill reach the whole group), and never signalled once it has
// been reaped. It dies with the service: the kernel kills it when the
// service's process ends, by kill -9 too (every child is created by one
// thread that lives as long as the process, since the kernel ties that
// signal to the creating thread).
// Its methods may be called from several threads at once (the owning call
// and a close); the streams belong to the thread that spawned it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessary::media {

inline constexpr std::string_view MEDIA_CLOSING_MESSAGE = "Kiv is closing. Local media work cannot start.";

// Where a child's standard stream goes.
enum class ChildStream {
  NONE,  // /dev/null
  PIPE,  // a pipe whose other end the parent holds
};

struct MediaSpawnOptions {
  ChildStream input = ChildStream::NONE;
  ChildStream output = ChildStream::PIPE;
  ChildStream error = ChildStream::PIPE;
  // The child's working folder; absent keeps the service's.
  std::optional<std::filesystem::path> working_folder = std::nullopt;
};

class MediaChild {
 public:
  // Starts `argv` (argv[0] is the executable's path, not searched in PATH).
  // OSError when it cannot be started.
  static std::shared_ptr<MediaChild> start(const std::vector<std::string>& argv, const MediaSpawnOptions& options);

  // Closes the streams; a child still running is killed and reaped first.
  ~MediaChild();
  MediaChild(const MediaChild&) = delete;
  MediaChild& operator=(const MediaChild&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // Readable when the child has exited (-1 where the system has no pidfd).
  int exit_descriptor() const noexcept { return pidfd_; }
  // The parent's pipe ends; -1 when the stream is not a pipe or was closed.
  // The input end is non-blocking.
  int input_descriptor() const noexcept { return input_; }
  int output_descriptor() const noexcept { return output_; }
  int error_descriptor() const noexcept { return error_; }
  void close_input() noexcept;
  void close_output() noexcept;
  void close_error() noexcept;
  void close_streams() noexcept;

  // True once the child has exited (it is then reaped). OSError when the
  // system cannot tell.
  bool poll();
  // Waits up to `timeout` for the exit; true when it exited.
  bool wait_for(std::chrono::milliseconds timeout);
  void wait();
  // SIGTERM / SIGKILL; nothing once the child was reaped.
  void terminate();
  void kill();

  // After the exit: the exit status, or -1 when a signal ended it.
  int exit_code() const;
  // After the exit: the ending signal, else 0.
  int signal() const;

 private:
  MediaChild() = default;
  bool reap_locked(int options);
  void send(int signal_number);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
  mutable std::mutex mutex_;
  bool reaped_ = false;
  int status_ = 0;
};

using MediaChildRef = std::shared_ptr<MediaChild>;

class MediaProcessOwner {
 public:
  // Creates the child; the default is `MediaChild::start`.
  using Factory = std::function<MediaChildRef(const std::vector<std::string>&, const MediaSpawnOptions&)>;

  // RuntimeError MEDIA_CLOSING_MESSAGE while closing; creation errors pass
  // through unchanged.
  MediaChildRef spawn(const std::vector<std::string>& command, const MediaSpawnOptions& options = {},
                      const Factory& factory = {});
  void release(const MediaChildRef& child);
  bool prepare_close(std::chrono::milliseconds timeout = std::chrono::seconds(2),
                     std::chrono::milliseconds kill_timeout = std::chrono::seconds(1));
  void abort_close();
  bool close_certified() const;
  bool work_active() const;

 private:
  std::vector<MediaChildRef> snapshot() const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<const MediaChild*, MediaChildRef> processes_;
  std::size_t creating_ = 0;
  bool closing_ = false;
};

// The process's one owner and its operations.
MediaProcessOwner& media_process_owner();
MediaChildRef spawn_media_process(const std::vector<std::string>& command, const MediaSpawnOptions& options = {},
                                  const MediaProcessOwner::Factory& factory = {});
void release_media_process(const MediaChildRef& child);
// Ends a child whatever state it is in: its streams closed, killed and
// reaped when still running, then released. Never raises.
void end_media_process(const MediaChildRef& child) noexcept;
bool prepare_owned_media_close(std::chrono::milliseconds timeout = std::chrono::seconds(2),
                               std::chrono::milliseconds kill_timeout = std::chrono::seconds(1));
void abort_owned_media_close();
bool owned_media_close_certified();
bool owned_media_work_active();

}  // namespace tessary::media
