#include "storage/hashing_writer.hpp"

#include <fcntl.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/assert.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"

namespace tessary::storage {

namespace {

// The disk is asked to start writing out what was written once this much
// has gathered, so that a sync at the end finds little left to do.
constexpr std::uint64_t WRITE_BACK_BYTES = std::uint64_t{8} << 20;

}  // namespace

// The queue holds the full blocks that a worker still needs, oldest first:
// the hasher and the file writer each walk it at their own pace, and a block
// is emptied for reuse once both have passed it.
struct HashingFileWriter::Shared {
  int fd = -1;
  std::size_t in_flight = 0;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> queue;   // full blocks, oldest first
  std::uint64_t first = 0;         // the number of the queue's front block
  std::uint64_t hashed = 0;        // blocks the hasher has done
  std::uint64_t written = 0;       // blocks the file writer has done
  std::vector<std::string> spare;  // emptied blocks, for reuse
  bool closing = false;
  std::exception_ptr failure;
  core::Sha256 digest;
  std::thread hasher;
  std::thread writer;
  std::uint64_t file_bytes = 0;       // written by the writer
  std::uint64_t write_back_from = 0;  // the start of what the disk was not yet asked to write

  // Waits for block number `done` (a worker's count); null once closing
  // leaves none for it.
  std::string* next(std::uint64_t done) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return done < first + queue.size() || closing; });
    if (done >= first + queue.size()) return nullptr;
    return &queue[static_cast<std::size_t>(done - first)];  // deque elements stay put while others are added
  }

  // Counts a block done by one worker and recycles the blocks both passed.
  void finished(std::uint64_t& done) {
    {
      const std::lock_guard guard(lock);
      ++done;
      while (!queue.empty() && first < hashed && first < written) {
        queue.front().clear();
        spare.push_back(std::move(queue.front()));
        queue.pop_front();
        ++first;
      }
    }
    changed.notify_all();
  }

  void hash() {
    ::pthread_setname_np(::pthread_self(), "kiv-hash");
    while (std::string* block = next(hashed)) {
      digest.update(*block);
      finished(hashed);
    }
  }

  void write() {
    ::pthread_setname_np(::pthread_self(), "kiv-hash-write");
    while (std::string* block = next(written)) {
      bool failed = false;
      {
        const std::lock_guard guard(lock);
        failed = failure != nullptr;
      }
      if (!failed) {
        try {
          core::write_all(fd, *block);
          file_bytes += block->size();
          start_write_back(false);
        } catch (...) {
          const std::lock_guard guard(lock);
          failure = std::current_exception();
        }
      }
      finished(written);
    }
    start_write_back(true);
  }

  // A hint only: the caller's sync makes the file durable, and reports what
  // this would have met.
  void start_write_back(bool rest) noexcept {
    const std::uint64_t pending = file_bytes - write_back_from;
    if (pending == 0 || (!rest && pending < WRITE_BACK_BYTES)) return;
    (void)::sync_file_range(fd, static_cast<off64_t>(write_back_from), static_cast<off64_t>(pending),
                            SYNC_FILE_RANGE_WRITE);
    write_back_from = file_bytes;
  }

  void stop() noexcept {
    {
      const std::lock_guard guard(lock);
      closing = true;
    }
    changed.notify_all();
    if (hasher.joinable()) hasher.join();
    if (writer.joinable()) writer.join();
  }
};

HashingFileWriter::HashingFileWriter(int fd, std::size_t block_bytes, std::size_t blocks_in_flight)
    : shared_(std::make_shared<Shared>()), block_bytes_(block_bytes) {
  TESSARY_ASSERT(block_bytes > 0 && blocks_in_flight > 0, "blocks hold bytes and at least one is in flight");
  shared_->fd = fd;
  shared_->in_flight = blocks_in_flight;
  block_.reserve(block_bytes_);
}

HashingFileWriter::~HashingFileWriter() {
  if (shared_) shared_->stop();
}

void HashingFileWriter::hand_over() {
  Shared& shared = *shared_;
  // The threads start with the first full block: a file of less than a
  // block is hashed and written by `finish` on the caller's thread.
  if (!shared.hasher.joinable()) {
    shared.hasher = std::thread([shared = shared_] { shared->hash(); });
    shared.writer = std::thread([shared = shared_] { shared->write(); });
  }
  std::string next;
  {
    std::unique_lock guard(shared.lock);
    shared.changed.wait(guard, [&] { return shared.queue.size() < shared.in_flight || shared.failure; });
    if (shared.failure) std::rethrow_exception(shared.failure);
    shared.queue.push_back(std::move(block_));
    if (!shared.spare.empty()) {
      next = std::move(shared.spare.back());
      shared.spare.pop_back();
    }
  }
  shared.changed.notify_all();
  block_ = std::move(next);
  block_.clear();
  block_.reserve(block_bytes_);
}

void HashingFileWriter::append(std::string_view bytes) {
  size_ += bytes.size();
  while (!bytes.empty()) {
    const std::size_t step = std::min(block_bytes_ - block_.size(), bytes.size());
    block_.append(bytes.data(), step);
    bytes.remove_prefix(step);
    if (block_.size() == block_bytes_) hand_over();
  }
}

std::string HashingFileWriter::finish() {
  Shared& shared = *shared_;
  if (!shared.hasher.joinable()) {
    shared.digest.update(block_);
    core::write_all(shared.fd, block_);
    shared.file_bytes += block_.size();
    shared.start_write_back(true);
    return shared.digest.hex_digest();
  }
  if (!block_.empty()) hand_over();
  shared_->stop();
  if (shared_->failure) std::rethrow_exception(shared_->failure);
  return shared_->digest.hex_digest();
}

}  // namespace tessary::storage
