// image_file.hpp — a read-only image file that the codec libraries read from.
//
// The header readers and decoders of this folder read files through one open
// descriptor (close-on-exec, positioned reads), so a library never opens the
// path a second time and never maps the file into memory (a file truncated
// while mapped would bring the process down). Opening reports the operating
// system's error kinds (FileNotFoundError, PermissionError, ...); a folder is
// refused as an OSError. Bytes already in memory (a download, an original
// upload) are read through the same interface, so the header readers serve
// them too. An ImageFile is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessary::image_io {

class ImageFile {
 public:
  explicit ImageFile(const std::filesystem::path& path);
  // `bytes` read as a file called `label`; the bytes must outlive the object.
  ImageFile(std::string_view bytes, std::string label);
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  std::uint64_t size() const noexcept { return size_; }
  const std::string& path() const noexcept { return path_; }

  // Reads up to `count` bytes at `offset`; fewer only at the end of the file.
  // Returns -1 with errno set on a read failure, never throws (the codec
  // libraries call it from C callbacks).
  long long read_at(std::uint64_t offset, void* buffer, std::size_t count) const noexcept;
  // The first `count` bytes (fewer for a file shorter than that when it was
  // opened; the buffer is never larger than the file). OSError on failure.
  std::string read_prefix(std::size_t count) const;
  // The whole file; RuntimeError when it is larger than `limit` bytes.
  std::string read_all(std::uint64_t limit) const;

 private:
  int fd_ = -1;
  const char* memory_ = nullptr;  // the bytes of an in-memory file
  std::uint64_t size_ = 0;
  std::string path_;
};

}  // namespace tessary::image_io
