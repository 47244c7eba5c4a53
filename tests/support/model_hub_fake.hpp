// model_hub_fake.hpp — a model hub on loopback for the local model tests.
//
// `FakeModelHub` serves files by repository, revision and name the way the
// hub does: `/<org>/<name>/resolve/<revision>/<file>` answers a 302 to
// `/blobs/<n>` on the same host, which sends the bytes. A file can be made
// to answer another status, to stream slowly, or to send other bytes than
// the ones it was pinned with. Every request is counted. The same server is
// also GitHub's large-file host: `/media/<org>/<name>/<revision>/<path>`
// sends the file put under that path at once. The hub runs plain
// HTTP on 127.0.0.1 (`LoopbackModelHub`) or on a `TlsFake`'s server under
// the compiled-in host name.
//
// `pin_of` builds the pin of files the test serves, with their real sizes
// and digests.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "core/digest.hpp"
#include "models/model_pins.hpp"
#include "net/endpoints.hpp"

namespace tessary::test {

inline constexpr const char* TEST_REVISION = "0123456789abcdef0123456789abcdef01234567";

// Holds a file's bytes back until the test opens it.
struct HubGate {
  std::atomic<bool> reached{false};  // a request is waiting at the gate
  std::atomic<bool> open{false};
};

class FakeModelHub {
 public:
  struct File {
    std::string bytes;
    int status = 200;                          // answered instead of the redirect
    std::chrono::milliseconds piece_delay{0};  // pause between 256 KiB pieces
    bool redirect = true;
    std::shared_ptr<HubGate> gate = nullptr;
  };

  // Registers the hub's routes on `server`; `scheme` ("http" or "https")
  // builds the redirect's address from the request's Host.
  FakeModelHub(httplib::Server& server, std::string scheme) : scheme_(std::move(scheme)) {
    server.Get(R"(/([^/]+/[^/]+)/resolve/([0-9a-f]{40})/([^/]+))",
               [this](const httplib::Request& request, httplib::Response& response) {
                 ++requests;
                 std::lock_guard guard(lock_);
                 const auto found = files_.find(key(request.matches[1], request.matches[2], request.matches[3]));
                 if (found == files_.end()) {
                   response.status = 404;
                   response.set_content("Entry not found", "text/plain");
                   return;
                 }
                 if (found->second->status != 200) {
                   response.status = found->second->status;
                   response.set_content("hub failure", "text/plain");
                   return;
                 }
                 const std::size_t blob = blob_of(found->first);
                 if (!found->second->redirect) {
                   serve(blob, response);
                   return;
                 }
                 response.status = 302;
                 response.set_header(
                     "Location", scheme_ + "://" + request.get_header_value("Host") + "/blobs/" + std::to_string(blob));
               });
    server.Get(R"(/media/([^/]+/[^/]+)/([0-9a-f]{40})/(.+))",
               [this](const httplib::Request& request, httplib::Response& response) {
                 ++media_requests;
                 std::lock_guard guard(lock_);
                 const std::string file_key = key(request.matches[1], request.matches[2], request.matches[3]);
                 if (files_.find(file_key) == files_.end()) {
                   response.status = 404;
                   return;
                 }
                 serve(blob_of(file_key), response);
               });
    server.Get(R"(/blobs/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
      ++blob_requests;
      std::lock_guard guard(lock_);
      serve(std::stoul(request.matches[1]), response);
    });
  }

  void put(const std::string& model_id, const std::string& name, File file,
           const std::string& revision = TEST_REVISION) {
    std::lock_guard guard(lock_);
    files_[key(model_id, revision, name)] = std::make_shared<const File>(std::move(file));
  }
  void put(const std::string& model_id, const std::string& name, std::string bytes) {
    put(model_id, name, File{.bytes = std::move(bytes)});
  }
  // Changes what an existing file answers.
  template <typename Change>
  void change(const std::string& model_id, const std::string& name, Change&& edit) {
    std::lock_guard guard(lock_);
    auto& slot = files_.at(key(model_id, TEST_REVISION, name));
    File edited = *slot;
    edit(edited);
    slot = std::make_shared<const File>(std::move(edited));
  }

  std::atomic<int> requests{0};
  std::atomic<int> blob_requests{0};
  std::atomic<int> media_requests{0};

 private:
  static std::string key(const std::string& id, const std::string& revision, const std::string& name) {
    return id + "@" + revision + "/" + name;
  }
  std::size_t blob_of(const std::string& file_key) {
    auto [it, added] = blobs_.emplace(file_key, blobs_.size());
    return it->second;
  }
  void serve(std::size_t blob, httplib::Response& response) {
    for (const auto& [file_key, number] : blobs_) {
      if (number != blob) continue;
      std::shared_ptr<const File> file = files_.at(file_key);
      const std::size_t size = file->bytes.size();
      response.set_content_provider(size, "application/octet-stream",
                                    [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      if (file->gate) {
                                        file->gate->reached = true;
                                        while (!file->gate->open)
                                          std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                      }
                                      if (file->piece_delay.count() > 0) std::this_thread::sleep_for(file->piece_delay);
                                      const std::size_t piece = std::min<std::size_t>(length, 256 * 1024);
                                      sink.write(file->bytes.data() + offset, piece);
                                      return true;
                                    });
      return;
    }
    response.status = 404;
  }

  std::string scheme_;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<const File>> files_;
  std::map<std::string, std::size_t> blobs_;
};

// A plain-HTTP hub on 127.0.0.1.
class LoopbackModelHub {
 public:
  LoopbackModelHub() : hub(server_, "http") {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the fake hub could not bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~LoopbackModelHub() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackModelHub(const LoopbackModelHub&) = delete;
  LoopbackModelHub& operator=(const LoopbackModelHub&) = delete;

  // Compiled-in endpoints with the hub's origin on this server.
  net::Endpoints endpoints() const {
    net::Endpoints endpoints;
    endpoints.origins.model_hub = "http://127.0.0.1:" + std::to_string(port_);
    endpoints.origins.github_media = endpoints.origins.model_hub;
    return endpoints;
  }

 private:
  httplib::Server server_;

 public:
  FakeModelHub hub;

 private:
  int port_ = 0;
  std::thread thread_;
};

// The pin of `files` (name, bytes) of `model_id` at the test revision.
inline models::ModelPin pin_of(const std::string& model_id,
                               const std::vector<std::pair<std::string, std::string>>& files) {
  models::ModelPin pin;
  pin.model_id = model_id;
  pin.revision = TEST_REVISION;
  for (const auto& [name, bytes] : files) pin.files.push_back({name, bytes.size(), core::sha256_hex(bytes)});
  return pin;
}

}  // namespace tessary::test
