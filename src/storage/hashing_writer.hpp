// hashing_writer.hpp — a stream of bytes written to a file and digested with
// SHA-256 on the way, without holding up the one who hands the bytes over.
//
// A download that publishes into a content-addressed store needs the digest
// of what it wrote. Hashing and writing on the receiving thread makes the
// transfer wait for both; here the bytes are gathered into blocks, and while
// the next one arrives one thread of the writer's hashes each block and
// another writes it to the file, at most a few blocks in flight, so the
// caller waits only when the disk or the hash falls behind. The threads start
// with the first full block: a file smaller than one block (an imported
// package's many small media) is hashed and written by `finish` on the
// caller's thread, without starting any. Every few MiB
// written, the disk is asked to start writing them out (a hint, never a
// sync), so that the sync that makes the file durable finds little to do.
//
// One thread appends; the writer's own threads do the rest. A failure of
// the file (a full disk, a write refused) is thrown again by the next
// `append` or by `finish`. The destructor stops the threads without throwing;
// the file is not closed (the descriptor stays the caller's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tessary::storage {

class HashingFileWriter {
 public:
  explicit HashingFileWriter(int fd, std::size_t block_bytes = std::size_t{1} << 20, std::size_t blocks_in_flight = 4);
  ~HashingFileWriter();
  HashingFileWriter(const HashingFileWriter&) = delete;
  HashingFileWriter& operator=(const HashingFileWriter&) = delete;

  // Adds `bytes` to the file.
  void append(std::string_view bytes);
  // Bytes appended so far.
  std::uint64_t size() const noexcept { return size_; }
  // Writes what is left, waits for the thread, and returns the lowercase hex
  // SHA-256 of everything appended. Call once; nothing is appended after.
  std::string finish();

 private:
  struct Shared;
  void hand_over();
  std::shared_ptr<Shared> shared_;
  std::string block_;
  std::size_t block_bytes_;
  std::uint64_t size_ = 0;
};

}  // namespace tessary::storage
