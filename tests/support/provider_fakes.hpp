// provider_fakes.hpp — outside services on loopback, for tests of everything
// that calls outside.
//
// Nothing a test does reaches the internet. Instead:
// - `TestAuthority` mints a throw-away certificate authority with OpenSSL
//   when the test runs, and issues server certificates from it (good ones,
//   expired ones, ones for the wrong name) or self-signed ones it does not
//   vouch for. Its PEM file is the trust store the client is given.
// - `TlsFake` is a cpp-httplib HTTPS server on 127.0.0.1, port 0, whose
//   certificate names the compiled-in host names; `endpoints()` maps those
//   names to it through connect-to, so the client under test sends its
//   requests to the real addresses and checks the real names. Every request
//   it receives is recorded (`RequestRecorder`).
// - `FaultServer` is a raw OpenSSL server for what a well-behaved library
//   never does: a body cut short, a stall before or inside the answer, a
//   handshake dropped, a certificate that must be refused, plain text where
//   TLS was expected.
// - `CanaryKey` scans for a provider key planted by a test: it must never
//   appear in log lines, error messages, events or stored files.
//
// Servers stop and join their threads when destroyed; a stalled connection
// is released then, so a test never waits on its own fake.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include "core/logging.hpp"
#include "net/endpoints.hpp"
#include "support/test_support.hpp"

namespace tessary::test {

// ---------------------------------------------------------------------------
// Certificates

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

struct Certificate {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

// How a server certificate is made.
enum class CertificateFlaw {
  none,        // issued by the authority for the names asked, valid now
  expired,     // issued by the authority, expired yesterday
  wrong_name,  // issued by the authority for another name only
  untrusted,   // self-signed, unknown to the client
};

// The host names the compiled-in origins use, plus the media hosts tests
// serve results from.
inline std::vector<std::string> compiled_in_hosts() {
  const net::Origins origins;
  std::vector<std::string> hosts;
  for (const std::string* origin : {&origins.fal_queue, &origins.fal_run, &origins.fal_rest, &origins.openai,
                                    &origins.gemini, &origins.anthropic, &origins.recraft, &origins.magnific,
                                    &origins.krea, &origins.byteplus, &origins.model_hub, &origins.weave_media}) {
    hosts.push_back(origin->substr(std::string_view("https://").size()));
  }
  for (const char* media : {"fal.media", "v3.fal.media", "media.provider.test", "cdn.provider.test"}) {
    hosts.emplace_back(media);
  }
  return hosts;
}

class TestAuthority {
 public:
  explicit TestAuthority(const std::filesystem::path& folder) : pem_file_(folder / "test-ca.pem") {
    key_ = new_key();
    ca_ = sign(make_certificate("Tessary Test CA", key_.get(), -3600, 86400), key_.get(), true, {});
    FILE* out = std::fopen(pem_file_.c_str(), "w");
    if (out == nullptr || PEM_write_X509(out, ca_.get()) != 1) throw std::runtime_error("cannot write the test CA");
    std::fclose(out);
  }

  // The PEM file clients trust.
  const std::filesystem::path& pem_file() const noexcept { return pem_file_; }

  // A server certificate for `names` (DNS names; 127.0.0.1 is always added).
  Certificate issue(const std::vector<std::string>& names, CertificateFlaw flaw = CertificateFlaw::none) const {
    std::shared_ptr<EVP_PKEY> key(new_key().release(), KeyFree{});
    const long from = flaw == CertificateFlaw::expired ? -2 * 86400 : -3600;
    const long until = flaw == CertificateFlaw::expired ? -86400 : 86400;
    CertPtr cert = make_certificate("Tessary Test Server", key.get(), from, until);
    const std::vector<std::string> named =
        flaw == CertificateFlaw::wrong_name ? std::vector<std::string>{"elsewhere.test"} : names;
    if (flaw == CertificateFlaw::untrusted) {
      cert = sign(std::move(cert), key.get(), false, named);
    } else {
      X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_.get()));
      cert = sign(std::move(cert), key_.get(), false, named);
    }
    return {std::shared_ptr<X509>(cert.release(), CertFree{}), key};
  }

 private:
  static KeyPtr new_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("cannot make a test key");
    return key;
  }

  static CertPtr make_certificate(const char* common_name, EVP_PKEY* key, long from, long until) {
    static std::atomic<long> serial{1000};
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), until);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    return cert;
  }

  static void add_extension(X509* cert, X509V3_CTX* context, int nid, const std::string& value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
    if (extension == nullptr) throw std::runtime_error("cannot make a certificate extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }

  CertPtr sign(CertPtr cert, EVP_PKEY* signer, bool authority, const std::vector<std::string>& names) const {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, authority || !ca_ ? cert.get() : ca_.get(), cert.get(), nullptr, nullptr, 0);
    if (authority) {
      add_extension(cert.get(), &context, NID_basic_constraints, "critical,CA:TRUE");
      add_extension(cert.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign");
      add_extension(cert.get(), &context, NID_subject_key_identifier, "hash");
    } else {
      std::string alt = "IP:127.0.0.1";
      for (const auto& host : names) alt += ",DNS:" + host;
      add_extension(cert.get(), &context, NID_basic_constraints, "critical,CA:FALSE");
      add_extension(cert.get(), &context, NID_subject_alt_name, alt);
      add_extension(cert.get(), &context, NID_ext_key_usage, "serverAuth");
    }
    if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) throw std::runtime_error("cannot sign a test certificate");
    return cert;
  }

  std::filesystem::path pem_file_;
  KeyPtr key_;
  CertPtr ca_;
};

// Endpoints that send every one of `hosts` (port 443) to 127.0.0.1:`port`
// and trust only the test authority.
inline net::Endpoints loopback_endpoints(const TestAuthority& authority, int port,
                                         const std::vector<std::string>& hosts = compiled_in_hosts()) {
  net::Endpoints endpoints;
  endpoints.ca_file = authority.pem_file();
  for (const auto& host : hosts)
    endpoints.connect_to.push_back({.host = host, .port = 443, .address = "127.0.0.1", .to_port = port});
  return endpoints;
}

// A loopback port that refuses every connection: bound, never listening, so
// no other program takes it while the test runs. `endpoints()` sends every
// compiled-in host there, as a machine without the network would fail.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no refusing port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const noexcept { return port_; }
  net::Endpoints endpoints(const TestAuthority& authority) const { return loopback_endpoints(authority, port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// ---------------------------------------------------------------------------
// Requests seen

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::string host;    // the Host header
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool has_header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
};

class RequestRecorder {
 public:
  void record(RecordedRequest request) {
    std::lock_guard guard(lock_);
    requests_.push_back(std::move(request));
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard guard(lock_);
    return requests_.size();
  }

 private:
  mutable std::mutex lock_;
  std::vector<RecordedRequest> requests_;
};

// ---------------------------------------------------------------------------
// The HTTPS fake

// One answer of a fake held back while the test acts: the fake's handler
// calls `pass()` before it answers. Once armed, the first call runs the
// action on the fake's thread, so that answer goes out only after it; every
// other call passes at once.
class AnswerHold {
 public:
  void arm(std::function<void()> action) {
    std::lock_guard guard(lock_);
    action_ = std::move(action);
  }
  void pass() {
    std::function<void()> action;
    {
      std::lock_guard guard(lock_);
      action.swap(action_);
    }
    if (action) action();
  }

 private:
  std::mutex lock_;
  std::function<void()> action_;
};

class TlsFake {
 public:
  // Serves with a certificate for `hosts` made as `flaw` says.
  explicit TlsFake(const TestAuthority& authority, const std::vector<std::string>& hosts = compiled_in_hosts(),
                   CertificateFlaw flaw = CertificateFlaw::none)
      : authority_(authority),
        hosts_(hosts),
        certificate_(authority.issue(hosts, flaw)),
        server_(certificate_.cert.get(), certificate_.key.get()) {
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      RecordedRequest seen{.method = request.method,
                           .path = request.path,
                           .target = request.target,
                           .host = request.get_header_value("Host"),
                           .headers = {},
                           .body = request.body};
      for (const auto& [name, value] : request.headers) seen.headers.emplace_back(name, value);
      recorder.record(std::move(seen));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the TLS fake could not bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~TlsFake() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  TlsFake(const TlsFake&) = delete;
  TlsFake& operator=(const TlsFake&) = delete;

  httplib::Server& server() { return server_; }
  int port() const noexcept { return port_; }
  net::Endpoints endpoints() const { return loopback_endpoints(authority_, port_, hosts_); }

  RequestRecorder recorder;

 private:
  const TestAuthority& authority_;
  std::vector<std::string> hosts_;
  Certificate certificate_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The fault server

enum class Fault {
  truncated_body,       // declares 1,000 bytes, sends 10, closes
  stall_before_head,    // reads the request, answers nothing
  stall_in_body,        // sends the head and 10 of 1,000 bytes, then nothing
  close_in_handshake,   // closes the connection before the TLS handshake
  silent_handshake,     // accepts the connection and never answers the handshake
  bad_certificate,      // a certificate made with the fault server's flaw
  plain_text,           // answers in plain HTTP where TLS was expected
  close_after_request,  // reads a whole request (head and body), closes without answering
  keep_alive_drop,      // answers "ok" and keeps the connection for 150 ms, then drops it idle
};

// A TLS server context presenting `certificate`, and a socket listening on a
// free loopback port (its port in `port`); `who` names the server in the
// failure. Shared by the raw TLS servers below.
inline SSL_CTX* tls_server_context(const Certificate& certificate) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(context, certificate.cert.get());
  SSL_CTX_use_PrivateKey(context, certificate.key.get());
  return context;
}

inline int listen_on_loopback(int backlog, int& port, const std::string& who) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(who + " could not listen");
  }
  port = ntohs(address.sin_port);
  return listener;
}

// The socket work of the raw TLS fakes, which write their answers byte by
// byte: a listener on a free loopback port, a thread accepting every
// connection and a thread per connection running the owner's `serve` with
// the client's socket (the owner closes it). Stopping (the destructor)
// releases every `wait`, closes the listener and joins every thread. An
// owner declares it last, so its threads end before the members they use.
class RawTlsServer {
 public:
  RawTlsServer(const TestAuthority& authority, std::vector<std::string> hosts, const Certificate& certificate,
               int backlog, const std::string& who, std::function<void(int client)> serve)
      : authority_(authority), hosts_(std::move(hosts)), serve_(std::move(serve)) {
    // A client that gives up leaves a closed socket behind; writing to it
    // must fail the write, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    context_ = tls_server_context(certificate);
    listener_ = listen_on_loopback(backlog, port_, who);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RawTlsServer() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    released_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& connection : connections_) connection.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  SSL_CTX* context() const noexcept { return context_; }
  int port() const noexcept { return port_; }
  net::Endpoints endpoints() const { return loopback_endpoints(authority_, port_, hosts_); }
  // Connections accepted so far.
  int accepted() const noexcept { return accepted_.load(); }

  // Waits `pause`, or less when the server stops; false when it stops.
  bool wait(std::chrono::milliseconds pause) {
    std::unique_lock guard(lock_);
    return !released_.wait_for(guard, pause, [this] { return stopping_; });
  }
  // Waits until the server stops.
  void stall() {
    std::unique_lock guard(lock_);
    released_.wait(guard, [this] { return stopping_; });
  }

 private:
  void accept_loop() {
    while (true) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++accepted_;
      std::lock_guard guard(lock_);
      if (stopping_) {
        ::close(client);
        return;
      }
      connections_.emplace_back([this, client] { serve_(client); });
    }
  }

  const TestAuthority& authority_;
  std::vector<std::string> hosts_;
  std::function<void(int client)> serve_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex lock_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

// A listener on a free 127.0.0.1 port that accepts every connection, counts
// it and closes it at once: a stand-in proxy that tells whether a client
// went through it.
class ClosingListener {
 public:
  ClosingListener() : listener_(listen_on_loopback(8, port_, "the closing listener")) {
    thread_ = std::thread([this] {
      while (!done_) {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(listener_, &ready);
        timeval wait{.tv_sec = 0, .tv_usec = 20'000};
        if (::select(listener_ + 1, &ready, nullptr, nullptr, &wait) <= 0) continue;
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) continue;
        ++accepted_;
        ::close(connection);
      }
    });
  }
  ~ClosingListener() {
    done_ = true;
    thread_.join();
    ::close(listener_);
  }
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;

  int port() const noexcept { return port_; }
  int accepted() const noexcept { return accepted_.load(); }

 private:
  int port_ = 0;
  int listener_;
  std::atomic<bool> done_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Points every proxy variable of the environment at `listener` for one test
// (no exemptions).
inline void proxy_environment_to(ScopedEnvironment& environment, const ClosingListener& listener) {
  for (const char* name : {"no_proxy", "NO_PROXY"}) environment.unset(name);
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    environment.set(name, "http://127.0.0.1:" + std::to_string(listener.port()));
  }
}

class FaultServer {
 public:
  FaultServer(const TestAuthority& authority, Fault fault, CertificateFlaw flaw = CertificateFlaw::none,
              const std::vector<std::string>& hosts = compiled_in_hosts())
      : fault_(fault),
        server_(authority, hosts,
                authority.issue(hosts, fault == Fault::bad_certificate ? flaw : CertificateFlaw::none), 16,
                "the fault server", [this](int client) { serve(client); }) {}

  int port() const noexcept { return server_.port(); }
  net::Endpoints endpoints() const { return server_.endpoints(); }
  // Connections accepted so far.
  int connections() const { return server_.accepted(); }
  // Whole requests read so far (the faults that read bodies count them).
  int requests() const { return requests_.load(); }

 private:
  void stall() { server_.stall(); }

  static void read_head(SSL* ssl, int fd) {
    std::string seen;
    char buffer[4096];
    while (seen.find("\r\n\r\n") == std::string::npos && seen.size() < 65536) {
      const int got =
          ssl != nullptr ? SSL_read(ssl, buffer, sizeof buffer) : static_cast<int>(::read(fd, buffer, sizeof buffer));
      if (got <= 0) return;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Reads one whole request (its head, then as many body bytes as it
  // declares); false when the connection ended first.
  static bool read_request(SSL* ssl) {
    std::string seen;
    char buffer[16384];
    std::size_t head_end = std::string::npos;
    while ((head_end = seen.find("\r\n\r\n")) == std::string::npos) {
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    std::size_t declared = 0;
    std::string head = seen.substr(0, head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto at = head.find("content-length:"); at != std::string::npos) {
      declared = std::stoul(head.substr(at + 15));
    }
    std::size_t have = seen.size() - head_end - 4;
    while (have < declared) {
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) return false;
      have += static_cast<std::size_t>(got);
    }
    return true;
  }

  // Whether the peer sent something within `ms` milliseconds.
  static bool readable_within(int fd, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval wait{0, ms * 1000};
    return ::select(fd + 1, &set, nullptr, nullptr, &wait) > 0;
  }

  void serve(int client) {
    if (fault_ == Fault::silent_handshake) {
      stall();
      ::close(client);
      return;
    }
    if (fault_ == Fault::close_in_handshake) {
      ::close(client);
      return;
    }
    if (fault_ == Fault::plain_text) {
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void)!::write(client, answer.data(), answer.size());
      stall();
      ::close(client);
      return;
    }
    SSL* ssl = SSL_new(server_.context());
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1 && fault_ == Fault::close_after_request) {
      if (read_request(ssl)) ++requests_;
    } else if (fault_ == Fault::keep_alive_drop && SSL_is_init_finished(ssl)) {
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
      while (read_request(ssl)) {
        ++requests_;
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        if (SSL_pending(ssl) == 0 && !readable_within(client, 150)) break;
      }
    } else if (SSL_is_init_finished(ssl)) {
      read_head(ssl, client);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 1000\r\n\r\n";
      switch (fault_) {
        case Fault::truncated_body:
          SSL_write(ssl, head.data(), static_cast<int>(head.size()));
          SSL_write(ssl, "0123456789", 10);
          break;
        case Fault::stall_before_head: stall(); break;
        case Fault::stall_in_body:
          SSL_write(ssl, head.data(), static_cast<int>(head.size()));
          SSL_write(ssl, "0123456789", 10);
          stall();
          break;
        default: break;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(client);
  }

  Fault fault_;
  std::atomic<int> requests_{0};
  RawTlsServer server_;
};

// ---------------------------------------------------------------------------
// The canary key

// A provider key no real service issues. Plant it, run the code, then ask
// whether it leaked.
class CanaryKey {
 public:
  static constexpr std::string_view VALUE = "sk-canary-5d1f0e7b3a9c4e2b8f6a";

  // Captures every log line while it lives.
  CanaryKey()
      : sink_([this](core::LogLevel, std::string_view line) {
          std::lock_guard guard(lock_);
          log_lines_.emplace_back(line);
        }) {}

  std::vector<std::string> log_lines() const {
    std::lock_guard guard(lock_);
    return log_lines_;
  }

  // Where the key appears: in a captured log line, in one of `texts` (error
  // messages, event bodies) or in a file under one of `roots`. Empty when it
  // appears nowhere.
  std::vector<std::string> found_in(const std::vector<std::string>& texts = {},
                                    const std::vector<std::filesystem::path>& roots = {}) const {
    std::vector<std::string> places;
    for (const auto& line : log_lines()) {
      if (line.find(VALUE) != std::string::npos) places.push_back("log: " + line);
    }
    for (const auto& text : texts) {
      if (text.find(VALUE) != std::string::npos) places.push_back("text: " + text);
    }
    for (const auto& root : roots) {
      if (!std::filesystem::exists(root)) continue;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        if (slurp(entry.path()).find(VALUE) != std::string::npos) places.push_back("file: " + entry.path().string());
      }
    }
    return places;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> log_lines_;
  core::ScopedLogSink sink_;
};

}  // namespace tessary::test
