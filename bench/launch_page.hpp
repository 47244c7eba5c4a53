// launch_page.hpp — the page a window-launch benchmark serves, and the
// recorder its load reports to: the page, once loaded, POSTs "/loaded" to
// the recorder, which counts the loads a benchmark waits for.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace tessary::bench {

// A cpp-httplib server on a port of 127.0.0.1 of its own, answering on a
// thread of its own from `start` until it goes.
class LoopbackServer {
 public:
  LoopbackServer() { server_.set_default_headers({{"Access-Control-Allow-Origin", "*"}}); }
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  int port() const { return port_; }

 protected:
  // Ends the serving thread; a derived server calls it first thing in its
  // destructor, before the members its routes use go.
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  // Once the routes are in.
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  httplib::Server server_;

 private:
  int port_ = 0;
  std::thread thread_;
};

// Serves "/" (the page) and records each request for "/loaded".
class PageServer : public LoopbackServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    server_.Get("/", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(page_, "text/html; charset=utf-8");
    });
    server_.Get("/ready", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("{\"status\":\"ready\"}", "application/json");
    });
    server_.Post("/loaded", [this](const httplib::Request&, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        ++loads_;
      }
      changed_.notify_all();
      response.set_content("{}", "application/json");
    });
    start();
  }
  ~PageServer() { stop(); }
  int loads() {
    std::lock_guard lock(mutex_);
    return loads_;
  }
  // Waits (60 s at most) for the load after `seen`.
  bool wait_load(int seen) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return loads_ > seen; });
  }

 private:
  std::string page_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int loads_ = 0;
};

// Serves "/" (the page, when given) and keeps every body POSTed to
// "/<name>", for a benchmark to take in order.
class PostRecorder : public LoopbackServer {
 public:
  explicit PostRecorder(std::string page = {}) : page_(std::move(page)) {
    server_.Get("/", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(page_, "text/html; charset=utf-8");
    });
    server_.Post("/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        posted_.emplace_back(request.matches[1], request.body);
      }
      changed_.notify_all();
      response.set_content("{}", "application/json");
    });
    start();
  }
  ~PostRecorder() { stop(); }
  // The oldest body POSTed to "/<name>" not taken yet, waited for at most
  // `limit`.
  std::optional<std::string> next(const std::string& name, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, limit, [&] {
      const auto at =
          std::find_if(posted_.begin(), posted_.end(), [&](const auto& entry) { return entry.first == name; });
      if (at == posted_.end()) return false;
      found = at->second;
      posted_.erase(at);
      return true;
    });
    return found;
  }

 private:
  std::string page_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> posted_;
};

inline std::string page_reporting_to(int recorder_port) {
  return "<!doctype html><html><head><meta charset='utf-8'><title>Kiv</title></head>"
         "<body><main class='tessary-shell'>Kiv</main><script>"
         "window.addEventListener('load', () => fetch('http://127.0.0.1:" +
         std::to_string(recorder_port) +
         "/loaded', {method: 'POST', mode: 'no-cors', body: '1'}));"
         "</script></body></html>";
}

inline int free_port() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(socket);
  return ntohs(address.sin_port);
}

// Installs the build (`cmake --install`) into `prefix`; false when that fails.
inline bool install_build(const std::string& cmake, const std::string& build_dir, const std::string& prefix) {
  const std::string install = cmake + " --install '" + build_dir + "' --prefix '" + prefix + "' > /dev/null";
  return std::system(install.c_str()) == 0;
}

}  // namespace tessary::bench
