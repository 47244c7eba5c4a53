#include "core/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/error.hpp"
#include "core/file_primitives.hpp"

namespace tessary::core {

std::optional<RegularFile> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
    raise_os_error(errno, path.string());
  }
  core::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) raise_os_error(errno, path.string());
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  RegularFile out;
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    out.too_large = true;
    return out;
  }
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path.string());
    }
    if (got == 0) break;
    out.bytes.append(buffer.data(), static_cast<std::size_t>(got));
    if (out.bytes.size() > max_bytes) {
      out.too_large = true;
      out.bytes.clear();
      return out;
    }
  }
  return out;
}

}  // namespace tessary::core
