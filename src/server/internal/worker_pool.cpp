/*
 * Runs each submitted connection through the serve function on a pool of pthreads, all state being
 * guarded by one mutex. A submitter puts the connection straight into an idle worker's slot, or
 * queues it and may start a thread. Workers drain the queue before they go idle. A thread that
 * times out leaves its handle in `ended_`, which `join_ended` or `shutdown` must join.
 */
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
  // The new thread blocks on the mutex its creator holds, so its handle is listed before it looks
  // for work.
  threads_.push_back(thread);
  return true;
}

void WorkerPool::submit(std::unique_ptr<Connection> connection) {
  std::lock_guard guard(mutex_);
  if (stopping_) return;  // the connection closes here
  if (!idle_.empty()) {
    Idle* worker = idle_.back();
    idle_.pop_back();
    worker->connection = std::move(connection);
    worker->wake.notify_one();  // under the lock: the worker cannot end before
    return;
  }
  queue_.push_back(std::move(connection));
  // If the thread cannot start but others run, the connection stays queued for one of them.
  if (threads_.size() < options_.max_workers && !spawn() && threads_.empty()) {
    queue_.clear();  // no thread can answer it
  }
}

void WorkerPool::run() {
  Idle idle;
  std::unique_lock lock(mutex_);
  const std::string name = "kiv-http-" + std::to_string(started_++);
  // Linux allows 15 characters plus the terminator; the prefix takes 9, leaving room for six
  // digits.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  for (;;) {
    std::unique_ptr<Connection> connection;
    if (!queue_.empty()) {
      connection = std::move(queue_.front());
      queue_.pop_front();
    } else {
      if (stopping_) return;
      idle_.push_back(&idle);
      const bool woken = idle.wake.wait_for(lock, options_.idle_timeout, [&] { return idle.connection || stopping_; });
      if (idle.connection) {
        connection = std::move(idle.connection);  // the submitter took it off `idle_`
      } else {
        // `idle` lives on this stack, so its pointer must leave the list before the worker returns
        // or loops.
        idle_.erase(std::find(idle_.begin(), idle_.end(), &idle));
        if (stopping_) return;
        // With a minimum of 4, the fifth worker to time out ends; the next sees 4 and stays.
        if (!woken && threads_.size() > options_.min_workers) {
          const auto self = std::find_if(threads_.begin(), threads_.end(),
                                         [](pthread_t thread) { return pthread_equal(thread, pthread_self()) != 0; });
          if (self != threads_.end()) {
            ended_.push_back(*self);
            threads_.erase(self);
          }
          return;
        }
        continue;
      }
    }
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
    for (Idle* worker : idle_) worker->wake.notify_one();
  }
  // Connections still queued are dropped unserved, outside the lock.
  waiting.clear();
  // Joining under the lock would deadlock, since workers need it to see `stopping_`.
  for (const pthread_t thread : threads) pthread_join(thread, nullptr);
}

std::size_t WorkerPool::workers() const {
  std::lock_guard guard(mutex_);
  return threads_.size();
}

}  // namespace tessary::server::internal
