#include "storage/hashing_writer.hpp"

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

struct HashingFileWriter::Shared {
  int fd = -1;
  std::size_t in_flight = 0;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> queue;   // full blocks, oldest first
  std::vector<std::string> spare;  // emptied blocks, for reuse
  bool closing = false;
  std::exception_ptr failure;
  core::Sha256 digest;
  std::thread thread;

  void run() {
    ::pthread_setname_np(::pthread_self(), "kiv-hash-write");
    for (;;) {
      std::string block;
      {
        std::unique_lock guard(lock);
        changed.wait(guard, [this] { return !queue.empty() || closing; });
        if (queue.empty()) return;
        block = std::move(queue.front());
        queue.pop_front();
      }
      try {
        if (!failure) {
          digest.update(block);
          core::write_all(fd, block);
        }
      } catch (...) {
        const std::lock_guard guard(lock);
        failure = std::current_exception();
      }
      block.clear();
      {
        const std::lock_guard guard(lock);
        spare.push_back(std::move(block));
      }
      changed.notify_all();
    }
  }

  void stop() noexcept {
    {
      const std::lock_guard guard(lock);
      closing = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }
};

HashingFileWriter::HashingFileWriter(int fd, std::size_t block_bytes, std::size_t blocks_in_flight)
    : shared_(std::make_shared<Shared>()), block_bytes_(block_bytes) {
  TESSARY_ASSERT(block_bytes > 0 && blocks_in_flight > 0, "blocks hold bytes and at least one is in flight");
  shared_->fd = fd;
  shared_->in_flight = blocks_in_flight;
  block_.reserve(block_bytes_);
  shared_->thread = std::thread([shared = shared_] { shared->run(); });
}

HashingFileWriter::~HashingFileWriter() {
  if (shared_) shared_->stop();
}

void HashingFileWriter::hand_over() {
  Shared& shared = *shared_;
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
  if (!block_.empty()) hand_over();
  shared_->stop();
  if (shared_->failure) std::rethrow_exception(shared_->failure);
  return shared_->digest.hex_digest();
}

}  // namespace tessary::storage
