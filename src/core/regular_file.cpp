/*
 * Reads a whole file into memory, up to a limit the caller sets. open_outside_file judges the path
 * first, and its status decides between an empty result, the too_large mark, an OS error and the
 * read loop.
 */
#include "core/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/outside_file.hpp"

namespace tessary::core {

std::optional<RegularFile> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const core::OutsideFile file = core::open_outside_file(path, {.max_bytes = max_bytes});
  RegularFile out;
  switch (file.status) {
    case core::OutsideFileStatus::too_large: out.too_large = true; return out;
    case core::OutsideFileStatus::unavailable: raise_os_error(file.error_number, path.string());
    case core::OutsideFileStatus::opened: break;
    default: return std::nullopt;  // missing, a link, not a regular file, replaced
  }
  const int fd = file.fd.get();
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path.string());
    }
    if (got == 0) break;
    out.bytes.append(buffer.data(), static_cast<std::size_t>(got));
    // Counted again while reading, since a file can grow after it was opened. Exactly max_bytes is
    // still accepted, and one byte more drops everything read so far.
    if (out.bytes.size() > max_bytes) {
      out.too_large = true;
      out.bytes.clear();
      return out;
    }
  }
  return out;
}

}  // namespace tessary::core
