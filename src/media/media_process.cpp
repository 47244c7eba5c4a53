/*
 * Runs a media tool as a child process and collects its output, errors and way of ending. One poll
 * loop in `run_media_process` serves the two output pipes, the input pipe and the child's exit,
 * and tests the time-out and the cancellation check between polls. `OwnedChild` ends and releases
 * the child however the call is left, exceptions included. `run_media_process_checked` adds the
 * judgement of the result: a full disk first, then a stopping signal, then the exit code.
 */
#include "media/media_process.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "media/media_process_owner.hpp"
#include "media/pipe_io.hpp"

namespace tessary::media {

namespace {

using Clock = std::chrono::steady_clock;
// Both the longest single wait in the loop and the spacing of cancellation checks. A time-out is
// therefore noticed up to about one slice late.
constexpr auto POLL_SLICE = std::chrono::milliseconds(50);
constexpr auto TERMINATE_GRACE = std::chrono::seconds(2);
// How long the output of a child killed for its time-out is still read.
constexpr auto DRAIN_AFTER_KILL = std::chrono::milliseconds(500);

std::string program_name(const std::vector<std::string>& argv) {
  return std::filesystem::path(argv.front()).filename().string();
}

// `fd` is borrowed from the child and `text` points into the caller's result. Clearing `open` ends
// the polling of the stream but does not close the descriptor.
struct Stream {
  int fd = -1;
  std::string* text = nullptr;
  std::size_t limit = 0;
  bool open = false;
};

// Reads what is ready; false when the stream went over its limit and the
// overflow rule says fail.
bool drain(Stream& stream, MediaProcessOptions::Overflow overflow) {
  // One read for each call, made after poll reported the descriptor ready. The output pipes are
  // blocking, so a second read could hang the loop.
  char buffer[65536];
  const ssize_t got = ::read(stream.fd, buffer, sizeof buffer);
  if (got < 0) {
    if (errno == EINTR || errno == EAGAIN) return true;
    // A failed read is treated as the end of the stream, so the run goes on to the exit status.
    stream.open = false;
    return true;
  }
  if (got == 0) {
    stream.open = false;
    return true;
  }
  const auto size = static_cast<std::size_t>(got);
  std::string& text = *stream.text;
  if (overflow == MediaProcessOptions::Overflow::KEEP_LAST) {
    text.append(buffer, size);
    // With a limit of 10, 8 bytes held and 5 read, the text grows to 13 and loses its first 3.
    if (text.size() > stream.limit) text.erase(0, text.size() - stream.limit);
    return true;
  }
  // The `min` keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes held,
  // room is 2: of 5 new bytes FAIL refuses the read and keeps none, while TRUNCATE keeps 2.
  // Reading goes on once room is 0, so the child does not block on a full pipe.
  const std::size_t room = stream.limit - std::min(stream.limit, text.size());
  if (size > room && overflow == MediaProcessOptions::Overflow::FAIL) return false;
  text.append(buffer, std::min(size, room));
  return true;
}

// Writes what the pipe takes now. A reader that went away (EPIPE) ends the
// input; the SIGPIPE that write raises never reaches the process
// (pipe_io.hpp).
bool feed(int fd, const std::string& input, std::size_t& written) {
  // Must live for the whole loop, as each write can raise SIGPIPE.
  const PipeSignalBlock blocked;
  while (written < input.size()) {
    const ssize_t put = ::write(fd, input.data() + written, std::min<std::size_t>(input.size() - written, 65536));
    if (put > 0) {
      written += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    // The input pipe is non-blocking, and EAGAIN means it is full. The result is then true, and
    // the rest is written when poll reports room again.
    if (put < 0 && errno == EAGAIN) break;
    return false;  // EPIPE or another failure: the child reads no more
  }
  // False once everything is written; the caller then closes the pipe, which is how the child sees
  // the end of its input.
  return written < input.size();
}

// Releases the child when the call leaves by any path: a child still
// running is killed and waited for first.
struct OwnedChild {
  MediaChildRef child;
  ~OwnedChild() { end_media_process(child); }
  // The gentle stop, used for cancellation: SIGTERM, a grace period, then SIGKILL. The destructor
  // alone would kill at once.
  void stop() {
    child->terminate();
    if (!child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(TERMINATE_GRACE))) {
      child->kill();
      child->wait();
    }
  }
};

}  // namespace

std::string last_text_line(const std::string& text) {
  // Trimmed first, so a closing newline does not make the last line empty: "a\nb\n" gives "b".
  const std::string trimmed = core::strip_text(text);
  const auto newline = trimmed.rfind('\n');
  return core::strip_text(newline == std::string::npos ? trimmed : trimmed.substr(newline + 1));
}

MediaProcessResult run_media_process(const std::vector<std::string>& argv, const MediaProcessOptions& options) {
  if (argv.empty() || argv.front().empty()) throw ValueError("A media process needs a program");
  const std::string name = program_name(argv);
  OwnedChild owned{spawn_media_process(argv, {.input = options.input ? ChildStream::PIPE : ChildStream::NONE,
                                              .output = options.discard_output ? ChildStream::NONE : ChildStream::PIPE,
                                              .error = ChildStream::PIPE})};
  MediaChild& child = *owned.child;

  MediaProcessResult result;
  // The streams write straight into `result`, so it must stay in place until the loop is done. A
  // discarded output starts as not open and is not polled.
  Stream streams[2] = {{child.output_descriptor(), &result.output, options.output_limit, !options.discard_output},
                       {child.error_descriptor(), &result.error, options.error_limit, true}};
  std::size_t input_written = 0;
  bool input_open = options.input.has_value();
  // Nothing will be written, so the pipe is closed at once and the child does not wait for input.
  if (input_open && options.input->empty()) {
    child.close_input();
    input_open = false;
  }
  bool exited = false;
  const auto started = Clock::now();
  auto next_check = started + POLL_SLICE;

  // The draining has its own deadline because another process may still hold the pipes open. It
  // truncates whatever the caller chose, so that too much output cannot replace the time-out
  // error.
  auto timed_out = [&] {
    owned.child->kill();
    // What the child wrote before it was killed still matters to the caller.
    const auto until = Clock::now() + DRAIN_AFTER_KILL;
    while ((streams[0].open || streams[1].open) && Clock::now() < until) {
      for (auto& stream : streams) {
        if (!stream.open) continue;
        pollfd fd{stream.fd, POLLIN, 0};
        if (::poll(&fd, 1, 20) > 0) drain(stream, MediaProcessOptions::Overflow::TRUNCATE);
      }
    }
    throw MediaProcessTimeout(name + " did not finish in time", std::move(result.output), std::move(result.error));
  };

  // Both conditions matter: a child can close its streams and keep running, or exit with output
  // still in the pipes.
  while (streams[0].open || streams[1].open || !exited) {
    pollfd fds[4];
    nfds_t count = 0;
    // Closed streams leave no gap in `fds`, so this maps a slot back to its stream. Once standard
    // output has closed, standard error is in slot 0.
    Stream* polled[2] = {nullptr, nullptr};
    for (auto& stream : streams) {
      if (!stream.open) continue;
      polled[count] = &stream;
      fds[count++] = {stream.fd, POLLIN, 0};
    }
    const nfds_t stream_count = count;
    int input_slot = -1;
    if (input_open) {
      input_slot = static_cast<int>(count);
      fds[count++] = {child.input_descriptor(), POLLOUT, 0};
    }
    int exit_slot = -1;
    // Without an exit descriptor poll cannot report the exit, and `child.poll()` is asked each
    // round instead.
    if (!exited && child.exit_descriptor() >= 0) {
      exit_slot = static_cast<int>(count);
      fds[count++] = {child.exit_descriptor(), POLLIN, 0};
    }
    auto slice = POLL_SLICE;
    // With no output stream and no exit descriptor, nothing wakes the poll when the child exits,
    // so a shorter wait keeps the delay small.
    if (!exited && exit_slot < 0 && stream_count == 0) slice = std::chrono::milliseconds(5);
    const int ready = ::poll(fds, count, static_cast<int>(slice.count()));
    if (ready < 0 && errno != EINTR) raise_os_error(errno, "Cannot read from " + name);
    for (nfds_t i = 0; ready > 0 && i < stream_count; ++i) {
      // A pipe whose writer has gone may report POLLHUP without POLLIN. It must still be read,
      // since the read of 0 bytes is what marks the stream closed.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (!drain(*polled[i], options.overflow)) {
        child.kill();
        throw MediaProcessError(name + " wrote more output than allowed");
      }
    }
    // Error flags count too: when the child has closed its end, the write fails and the input is
    // closed.
    if (input_slot >= 0 && ready > 0 && fds[input_slot].revents != 0) {
      input_open = feed(child.input_descriptor(), *options.input, input_written);
      if (!input_open) child.close_input();
    }
    if (!exited && (exit_slot < 0 || (ready > 0 && fds[exit_slot].revents != 0) || stream_count == 0)) {
      exited = child.poll();
    }
    const auto now = Clock::now();
    // Tested every round, also when output was just read, so a child that writes without pause
    // still meets its time-out.
    if (options.timeout && now - started > *options.timeout) timed_out();
    if (options.check_cancelled && now >= next_check) {
      next_check = now + POLL_SLICE;
      try {
        options.check_cancelled();
      } catch (...) {
        // Runs before the rethrow, so the child gets its grace period before `OwnedChild` is
        // destroyed.
        owned.stop();
        throw;
      }
    }
    // The child ended but a process it started still holds the streams: what
    // is buffered is read, the rest is not waited for.
    if (exited && (streams[0].open || streams[1].open) && ready == 0) break;
  }
  // The loop is left normally only after the child was reaped, so its status is known here.
  result.exit_code = child.exit_code();
  result.signal = child.signal();
  return result;
}

void raise_if_disk_was_full(const MediaProcessResult& result) {
  if (result.exit_code == 0 && result.signal == 0) return;
  // Checked before the text, because a child stopped by this signal may have printed nothing.
  if (result.signal == SIGXFSZ) raise_os_error(EFBIG, "a media process's output");
  // The C library's own texts of the three numbers, which ffmpeg and
  // ffprobe print after the file they could not write.
  struct Said {
    std::string_view text;
    int error_number;
  };
  static constexpr Said SAID[] = {
      {"no space left on device", ENOSPC}, {"disk quota exceeded", EDQUOT}, {"file too large", EFBIG}};
  // The search is made in lower case, so the entries of `SAID` must be lower case too.
  const std::string said = core::ascii_lower(result.error);
  for (const Said& one : SAID) {
    if (said.find(one.text) != std::string::npos) raise_os_error(one.error_number, "a media process's output");
  }
}

MediaProcessResult run_media_process_checked(const std::vector<std::string>& argv, const MediaProcessOptions& options) {
  MediaProcessResult result = run_media_process(argv, options);
  raise_if_disk_was_full(result);
  const std::string name = program_name(argv);
  // Must come before the exit code test: a signalled child has exit code -1 and would otherwise be
  // reported as failing with that code.
  if (result.signal != 0) {
    throw MediaProcessError(name + " was stopped by signal " + std::to_string(result.signal));
  }
  if (result.exit_code != 0) {
    std::string message = name + " failed with exit code " + std::to_string(result.exit_code);
    const std::string line = last_text_line(result.error);
    if (!line.empty()) message += ": " + line;
    throw MediaProcessError(message);
  }
  return result;
}

}  // namespace tessary::media
