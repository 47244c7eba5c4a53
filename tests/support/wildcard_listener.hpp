// wildcard_listener.hpp — another program holding a port: a socket listening
// on every interface (0.0.0.0) on a free port, closed when it goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tessary::test {

class WildcardListener {
 public:
  WildcardListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("could not hold a port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~WildcardListener() { close(); }
  WildcardListener(const WildcardListener&) = delete;
  WildcardListener& operator=(const WildcardListener&) = delete;

  int port() const noexcept { return port_; }
  void close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace tessary::test
