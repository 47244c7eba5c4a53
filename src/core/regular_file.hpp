// regular_file.hpp — reading a store's own small documents safely.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tessary::core {

// The bytes of a regular file opened without following a final link and
// without waiting on a FIFO. Nothing when it is missing, a link or not a
// regular file; `too_large` set (and nothing kept) past `max_bytes`. Other
// failures raise their OSError kind.
struct RegularFile {
  std::string bytes;
  bool too_large = false;
};
std::optional<RegularFile> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace tessary::core
