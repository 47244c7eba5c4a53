// connection_front.hpp — the HTTP server's accept loop and waiting room.
//
// One thread ("kiv-http") accepts connections and watches, with epoll, every
// connection that is not being answered: new ones, idle keep-alive ones and
// ones whose request head is still arriving. A connection goes to the worker
// pool only once its pending bytes hold a whole request head, so a client
// that stops in the middle of its headers, or keeps a connection open and
// sends nothing, holds a socket but never a request thread. Workers give a
// connection back after its answer unless the next request is already
// there.
//
// Bounds, all enforced here:
// - an idle connection (nothing of a request yet) is closed after
//   `idle_timeout`; a begun head must be complete within `head_timeout` of its
//   first byte; a head longer than `max_head_bytes` is answered 431 and the
//   connection closed;
// - at most `max_connections` connections are open, counting those being
//   answered. A connection arriving at the cap takes the place of the one
//   that has waited longest for a request (it is closed); when every open
//   connection is being answered, the newcomer is closed at once.
//
// `run` is the front thread's loop; `stop` and `give_back` may be called from
// any thread. After `run` has returned, connections given back are closed.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/internal/http_connection.hpp"

namespace tessary::server::internal {

struct FrontOptions {
  std::size_t max_connections = 2048;
  std::size_t max_head_bytes = 64 * 1024;
  std::chrono::milliseconds idle_timeout{2000};
  std::chrono::milliseconds head_timeout{5000};
  // The listening address, reported as every connection's local end.
  std::string local_ip;
  int local_port = -1;
};

class ConnectionFront {
 public:
  using Dispatch = std::function<void(std::unique_ptr<Connection>)>;

  // `listen_fd` stays the caller's; `dispatch` gets connections whose head is
  // complete; `tick` runs on the front thread about ten times a second.
  ConnectionFront(int listen_fd, FrontOptions options, Dispatch dispatch, std::function<void()> tick);
  ~ConnectionFront();
  ConnectionFront(const ConnectionFront&) = delete;
  ConnectionFront& operator=(const ConnectionFront&) = delete;

  void run();
  void stop();
  // A worker is done with `connection`: watch it for its next request.
  void give_back(std::unique_ptr<Connection> connection);

  std::size_t open_connections() const { return open_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    std::unique_ptr<Connection> connection;
    Clock::time_point deadline;
    std::list<int>::iterator age;  // place in `by_age_`
  };

  void accept_all();
  void readable(int fd);
  void take_returned();
  void watch(std::unique_ptr<Connection> connection);
  void hand_over(int fd);
  void drop(int fd);
  void expire();
  void wake();

  int listen_fd_;
  FrontOptions options_;
  Dispatch dispatch_;
  std::function<void()> tick_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};
  bool accepting_ = true;
  Clock::time_point resume_accepting_{};

  std::unordered_map<int, Waiting> waiting_;  // front thread only
  std::list<int> by_age_;                     // longest waiting first

  std::mutex returned_mutex_;
  std::vector<std::unique_ptr<Connection>> returned_;
  bool closed_ = false;  // `run` has returned
};

}  // namespace tessary::server::internal
