#include "packages/internal/package_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"

namespace tessary::packages::internal {

core::UniqueFd anonymous_file(const std::filesystem::path& folder) {
  core::create_private_directories(folder);
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return core::UniqueFd(fd);
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    raise_os_error(errno, "Cannot create a private work file", folder.string());
  core::TemporaryFile named = core::create_temporary_file(folder, ".kiv-work.", ".tmp");
  core::UniqueFd reopened = core::open_file(named.path, O_RDWR | O_NOFOLLOW);
  return reopened;  // `named` removes its name on the way out
}

bool read_exact_at(int fd, unsigned char* out, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace tessary::packages::internal
