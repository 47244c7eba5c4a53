/*
 * Serves bytes from either an open descriptor or a borrowed memory block; fd_ < 0 is what tells
 * the two apart. The constructors fix size_ once. read_at does the reading, and read_prefix and
 * read_all go through it, turning its -1 into an exception.
 */
#include "image_io/internal/image_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/error.hpp"

namespace tessary::image_io {

ImageFile::ImageFile(const std::filesystem::path& path) : path_(path.string()) {
  do {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) raise_os_error(errno, path_, path_);
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    // close may overwrite errno, so the fstat error is saved first. The destructor does not run
    // when a constructor throws, hence the close by hand.
    const int error = errno;
    ::close(fd_);
    raise_os_error(error, path_, path_);
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd_);
    raise_os_error(EISDIR, path_, path_);
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
}

ImageFile::ImageFile(std::string_view bytes, std::string label)
    : memory_(bytes.data()), size_(bytes.size()), path_(std::move(label)) {}

ImageFile::~ImageFile() {
  if (fd_ >= 0) ::close(fd_);
}

long long ImageFile::read_at(std::uint64_t offset, void* buffer, std::size_t count) const noexcept {
  if (fd_ < 0) {
    if (offset >= size_) return 0;
    // The subtraction cannot wrap because offset < size_ here; asking for 10 bytes at offset 95 of
    // 100 copies 5.
    const std::size_t available = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
    std::memcpy(buffer, memory_ + offset, available);
    return static_cast<long long>(available);
  }
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // pread may deliver less than asked, so only zero means the end of the file.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long long>(done);
}

std::string ImageFile::read_prefix(std::size_t count) const {
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(count, size_)), '\0');
  const long long got = read_at(0, bytes.data(), bytes.size());
  if (got < 0) raise_os_error(errno, path_, path_);
  // The file can have shrunk since size_ was taken, so the string is cut to what was read.
  bytes.resize(static_cast<std::size_t>(got));
  return bytes;
}

std::string ImageFile::read_all(std::uint64_t limit) const {
  if (size_ > limit) {
    throw RuntimeError("The image file is too large to read.");
  }
  return read_prefix(static_cast<std::size_t>(size_));
}

}  // namespace tessary::image_io
