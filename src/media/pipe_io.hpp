// pipe_io.hpp — whole-buffer reads and writes on a media child's pipes.
//
// A child that dies while the service still writes to its standard input
// makes the write raise SIGPIPE, whose default disposition ends the whole
// service. Every write to a child's pipe therefore runs inside a
// `PipeSignalBlock`: the signal is blocked for the calling thread and, when a
// write raised it, taken back before the mask is restored, so it never
// reaches the process's disposition and the writer sees EPIPE instead.
//
// `write_to_pipe` writes a whole buffer to a pipe (waiting on a non-blocking
// end until it takes more) and answers false once the reader went away;
// `read_from_pipe` reads until the buffer is full or the writer closed its
// end, so a frame split over several reads arrives whole.
//
// Any thread; each call uses only its own descriptor.
#pragma once

#include <signal.h>

#include <cstddef>
#include <functional>

namespace tessary::media {

class PipeSignalBlock {
 public:
  PipeSignalBlock() noexcept;
  ~PipeSignalBlock();
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

 private:
  sigset_t previous_{};
  bool already_pending_ = false;
};

// Writes all `size` bytes; false when the reader closed its end (EPIPE) or
// the descriptor is closed (-1). OSError for any other failure.
bool write_to_pipe(int fd, const void* data, std::size_t size, const std::function<void()>& between_waits = {});

// Asks for a pipe buffer of `bytes` (at most what the system lets any process
// have, /proc/sys/fs/pipe-max-size) on either end of a pipe, so a large frame
// crosses in a few hand-overs between writer and reader instead of one per
// 64 KiB; on a busy machine each hand-over waits for the other side to be
// scheduled. Best effort: a refusal leaves the pipe as it was.
void widen_pipe(int fd, std::size_t bytes) noexcept;

// Reads until `size` bytes arrived or end of file; answers how many arrived.
// OSError for a read failure.
std::size_t read_from_pipe(int fd, void* data, std::size_t size,
                           const std::function<void()>& between_waits = {});

}  // namespace tessary::media
