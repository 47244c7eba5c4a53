// form_upload.hpp — a file sent to a service on loopback as the `file` field
// of a multipart form, streamed from disk in 1 MiB pieces, for benchmarks
// whose bodies are too large to hold. The answer's body is read to its end
// and dropped.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tessary::bench {

struct FormAnswer {
  int status = 0;
  std::uint64_t bytes = 0;  // everything received, the head included
};

// POSTs `file` (named `filename` in the form) and the text `fields` before
// it; the answer's status and size.
inline FormAnswer post_file_as_form(int port, const std::string& path, const std::filesystem::path& file,
                                    const std::string& filename = "upload.bin",
                                    const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  std::string form_head;
  for (const auto& [name, value] : fields) {
    form_head += "--benchB\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  form_head += "--benchB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\n\r\n";
  const std::string tail = "\r\n--benchB--\r\n";
  const std::uint64_t size = std::filesystem::file_size(file);
  const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: multipart/form-data; boundary=benchB\r\nContent-Length: " +
                           std::to_string(form_head.size() + size + tail.size()) + "\r\nConnection: close\r\n\r\n" +
                           form_head;
  FormAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return answer;
  }
  const auto send_all = [fd](const char* data, std::size_t length) {
    while (length > 0) {
      const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      length -= static_cast<std::size_t>(sent);
    }
    return true;
  };
  bool sending = send_all(head.data(), head.size());
  const int input = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::string piece(std::size_t{1} << 20, '\0');
  ssize_t got = 0;
  while (sending && (got = ::read(input, piece.data(), piece.size())) > 0) {
    sending = send_all(piece.data(), static_cast<std::size_t>(got));
  }
  ::close(input);
  if (sending) send_all(tail.data(), tail.size());
  std::string status_line;
  while ((got = ::recv(fd, piece.data(), piece.size(), 0)) > 0) {
    if (status_line.size() < 12) status_line.append(piece.data(), static_cast<std::size_t>(std::min<ssize_t>(got, 12)));
    answer.bytes += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  if (status_line.size() >= 12) answer.status = std::atoi(status_line.substr(9, 3).c_str());
  return answer;
}

}  // namespace tessary::bench
