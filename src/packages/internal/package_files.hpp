// package_files.hpp — private files of the package writer and reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/file_primitives.hpp"

namespace tessary::packages::internal {

// A file with no name in `folder` (O_TMPFILE), open for reading and writing,
// mode 0600, gone when closed. Where the file system cannot make one, a
// named temporary is created and unlinked at once.
core::UniqueFd anonymous_file(const std::filesystem::path& folder);

// Exactly `size` bytes at `offset` into `out`; false when the file ends first
// or cannot be read.
bool read_exact_at(int fd, unsigned char* out, std::size_t size, std::uint64_t offset);

}  // namespace tessary::packages::internal
