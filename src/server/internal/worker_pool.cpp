#include "server/internal/worker_pool.hpp"

#include <algorithm>
#include <string>

#include "core/logging.hpp"

namespace tessary::server::internal {

WorkerPool::WorkerPool(WorkerPoolOptions options, Serve serve) : options_(options), serve_(std::move(serve)) {}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::spawn() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, options_.stack_bytes);
  pthread_t thread{};
  const int failed = pthread_create(
      &thread, &attributes,
      [](void* pool) -> void* {
        static_cast<WorkerPool*>(pool)->run();
        return nullptr;
      },
      this);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    core::log_warning("The HTTP service could not start another request thread");
    return false;
  }
  threads_.push_back(thread);
  return true;
}

void WorkerPool::submit(std::unique_ptr<Connection> connection) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;  // the connection closes here
  queue_.push_back(std::move(connection));
  if (queue_.size() > idle_ && threads_.size() < options_.max_workers) {
    if (!spawn() && threads_.empty()) {
      queue_.clear();  // no thread can answer it
      return;
    }
  }
  lock.unlock();
  ready_.notify_one();
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  const std::string name = "kiv-http-" + std::to_string(started_++);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  for (;;) {
    ++idle_;
    const bool woken = ready_.wait_for(lock, options_.idle_timeout, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    if (!woken) {
      if (threads_.size() <= options_.min_workers) continue;
      const auto self = std::find_if(threads_.begin(), threads_.end(),
                                     [](pthread_t thread) { return pthread_equal(thread, pthread_self()) != 0; });
      if (self != threads_.end()) {
        ended_.push_back(*self);
        threads_.erase(self);
      }
      return;
    }
    auto connection = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    serve_(std::move(connection));
    lock.lock();
  }
}

void WorkerPool::join_ended() {
  std::vector<pthread_t> ended;
  {
    std::lock_guard guard(mutex_);
    ended.swap(ended_);
  }
  for (const pthread_t thread : ended) pthread_join(thread, nullptr);
}

void WorkerPool::shutdown() {
  std::vector<pthread_t> threads;
  std::deque<std::unique_ptr<Connection>> waiting;
  {
    std::lock_guard guard(mutex_);
    if (stopping_ && threads_.empty() && ended_.empty()) return;
    stopping_ = true;
    threads.swap(threads_);
    threads.insert(threads.end(), ended_.begin(), ended_.end());
    ended_.clear();
    waiting.swap(queue_);
  }
  waiting.clear();
  ready_.notify_all();
  for (const pthread_t thread : threads) pthread_join(thread, nullptr);
}

std::size_t WorkerPool::workers() const {
  std::lock_guard guard(mutex_);
  return threads_.size();
}

}  // namespace tessary::server::internal
