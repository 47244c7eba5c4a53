// upload_bench — `POST /api/uploads` of the whole service against a bare
// cpp-httplib server taking the same multipart body with its content
// receiver and writing the file while OpenSSL hashes it (SHA-256), then
// syncing it: the least any server does with an upload.
//
// Both servers keep their files on a real disk folder ($TESSARY_BENCH_DISK_DIR,
// default /var/tmp) and get the same body from one client in this program,
// which streams it from a 1 MiB pattern over a loopback socket. The servers
// take turns (bare, service, service, bare, ...: `turns` uploads each), the
// stored files are removed between uploads, and the ratio is the service's
// total time over the bare server's.
//
// Then one upload of 2,000,000,000 bytes to the service while a thread reads
// this process's resident size every 5 ms: the growth over the size before
// the upload is printed beside its goal (16 MiB), since a body held in memory
// would show as gigabytes. Usage: bench_upload [MiB per upload] [turns]
// (default 1024 MiB, 2 turns).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>

#include "disk_root.hpp"
#include "service_bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessary;
using Clock = std::chrono::steady_clock;

constexpr std::string_view BOUNDARY = "benchUploadBoundary";
constexpr std::size_t PATTERN_BYTES = 1 << 20;

std::string part_head(std::string_view name) {
  return "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         std::string(name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}
std::string part_tail() { return "\r\n--" + std::string(BOUNDARY) + "--\r\n"; }

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Sends one multipart upload of `bytes` bytes (a pattern that differs per
// `seed`, so no two uploads share a digest) and reads the answer's status.
int upload(int port, const std::string& path, std::uint64_t bytes, unsigned seed) {
  std::string pattern(PATTERN_BYTES, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  const std::string head = part_head("bench-" + std::to_string(seed) + ".bin");
  const std::string tail = part_tail();
  const std::uint64_t length = head.size() + bytes + tail.size();
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: multipart/form-data; boundary=" + std::string(BOUNDARY) +
                              "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n" + head;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  bool sent = send_all(fd, request.data(), request.size());
  for (std::uint64_t left = bytes; sent && left > 0;) {
    // The first byte of each piece changes, so the body is no run of copies.
    pattern[0] = static_cast<char>(left >> 20);
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, pattern.size()));
    sent = send_all(fd, pattern.data(), piece);
    left -= piece;
  }
  if (sent) sent = send_all(fd, tail.data(), tail.size());
  std::string answer;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  if (answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

// The bare anchor: the library's multipart content reader, each file written
// as it comes while OpenSSL hashes it, then synced.
class BareServer {
 public:
  explicit BareServer(fs::path folder) : folder_(std::move(folder)) {
    server_.set_tcp_nodelay(true);
    server_.set_payload_max_length(std::numeric_limits<std::size_t>::max());
    server_.Post("/upload",
                 [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& content_reader) {
                   int fd = -1;
                   EVP_MD_CTX* context = EVP_MD_CTX_new();
                   const fs::path target = folder_ / "bare-upload.part";
                   content_reader(
                       [&](const httplib::MultipartFormData& file) {
                         fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                         EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
                         return fd >= 0 && !file.filename.empty();
                       },
                       [&](const char* data, std::size_t size) {
                         EVP_DigestUpdate(context, data, size);
                         return ::write(fd, data, size) == static_cast<ssize_t>(size);
                       });
                   unsigned char digest[EVP_MAX_MD_SIZE];
                   unsigned int digest_size = 0;
                   EVP_DigestFinal_ex(context, digest, &digest_size);
                   EVP_MD_CTX_free(context);
                   if (fd >= 0) {
                     ::fsync(fd);
                     ::close(fd);
                   }
                   fs::remove(target);
                   res.set_content("{\"ok\":true}", "application/json");
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BareServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  fs::path folder_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

void clear_uploads(const fs::path& uploads) {
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(uploads, error)) {
    if (entry.is_regular_file(error)) fs::permissions(entry.path(), fs::perms::owner_all, error);
  }
  fs::remove_all(uploads, error);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int turns = argc > 2 ? std::atoi(argv[2]) : 2;
  const std::uint64_t bytes = mebibytes << 20;
  const fs::path root = bench::disk_root() / ("kiv-upload-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "bare");

  std::optional<bench::BenchService> service;
  service.emplace("upload-bench", std::function<void(graph::NodeRegistry&)>{}, server::HttpServerOptions{}, root);
  const int port = service->port();
  const fs::path uploads = service->app().state().paths->uploads;
  BareServer bare(root / "bare");

  double bare_seconds = 0;
  double service_seconds = 0;
  unsigned seed = 1;
  const auto timed = [&](int target_port, const std::string& path) {
    const auto started = Clock::now();
    const int status = upload(target_port, path, bytes, seed++);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (status != 200) {
      std::fprintf(stderr, "upload to %s answered %d\n", path.c_str(), status);
      std::exit(1);
    }
    return seconds;
  };
  for (int turn = 0; turn < turns; ++turn) {
    const bool bare_first = turn % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == bare_first) {
        bare_seconds += timed(bare.port(), "/upload");
      } else {
        service_seconds += timed(port, "/api/uploads");
        clear_uploads(uploads);
      }
    }
  }
  const double per_upload_bytes = static_cast<double>(bytes) * turns;
  std::printf("upload of %llu MiB, %d turns each\n", static_cast<unsigned long long>(mebibytes), turns);
  std::printf("  bare cpp-httplib + SHA-256: %.3f s (%.0f MiB/s)\n", bare_seconds,
              per_upload_bytes / bare_seconds / 1048576.0);
  std::printf("  POST /api/uploads:          %.3f s (%.0f MiB/s)\n", service_seconds,
              per_upload_bytes / service_seconds / 1048576.0);
  std::printf("  ratio service / bare: %.3f (goal at most 1.10)\n", service_seconds / bare_seconds);

  // Resident growth while 2,000,000,000 bytes arrive.
  const std::uint64_t before = resident_bytes();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> peak{before};
  std::thread watcher([&] {
    while (!done.load()) {
      peak.store(std::max(peak.load(), resident_bytes()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const int status = upload(port, "/api/uploads", 2'000'000'000ULL, seed++);
  done.store(true);
  watcher.join();
  std::printf("2,000,000,000-byte upload: status %d, resident growth %.1f MiB (goal under 16 MiB)\n", status,
              static_cast<double>(peak.load() - before) / 1048576.0);

  clear_uploads(uploads);
  service.reset();
  fs::remove_all(root);
  return 0;
}
