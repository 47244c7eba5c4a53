// worker_pool.hpp — the request threads of the HTTP server.
//
// A pool that grows on demand: a connection handed to it goes to the worker
// that became idle last, or to a new one when none is idle and the pool is
// below its cap; past the cap it waits for the first worker to come free.
// Handing work to the most recently idle worker keeps a quiet service on one
// or two threads, so the memory the C allocator keeps per thread for reuse
// stays with those few instead of growing with every thread the pool ever
// started. Workers run on small stacks (nothing recursive runs on them: the
// HTTP library's regular expression routing is not used), are named
// "kiv-http-<n>", and a worker idle for `idle_timeout` ends, down to
// `min_workers`. Since the cap equals the server's connection cap, a
// connection whose request is complete never waits behind event streams or
// slow clients.
//
// `submit` may be called from any thread; `shutdown` lets the workers finish
// what they hold, then joins them all. The serve function must not throw.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "server/internal/http_connection.hpp"

namespace tessary::server::internal {

struct WorkerPoolOptions {
  std::size_t max_workers = 2048;
  std::size_t min_workers = 4;
  std::size_t stack_bytes = 2 * 1024 * 1024;
  std::chrono::milliseconds idle_timeout{15000};
};

class WorkerPool {
 public:
  using Serve = std::function<void(std::unique_ptr<Connection>)>;

  WorkerPool(WorkerPoolOptions options, Serve serve);
  ~WorkerPool();  // shuts down
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands a connection with a complete request head to a worker. After
  // `shutdown` the connection is closed.
  void submit(std::unique_ptr<Connection> connection);
  // Joins the workers that ended for idleness.
  void join_ended();
  // Lets every worker finish its connection and joins them. Idempotent.
  void shutdown();

  std::size_t workers() const;

 private:
  // An idle worker, waiting for a connection of its own.
  struct Idle {
    std::condition_variable wake;
    std::unique_ptr<Connection> connection;
  };

  void run();
  bool spawn();  // under the lock

  WorkerPoolOptions options_;
  Serve serve_;
  mutable std::mutex mutex_;
  std::vector<Idle*> idle_;  // the last one became idle last
  std::deque<std::unique_ptr<Connection>> queue_;
  std::vector<pthread_t> threads_;  // running workers
  std::vector<pthread_t> ended_;    // idle workers that returned, to be joined
  std::size_t started_ = 0;         // names the next worker
  bool stopping_ = false;
};

}  // namespace tessary::server::internal
