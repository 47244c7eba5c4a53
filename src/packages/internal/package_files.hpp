// package_files.hpp — private files of the package writer and reader.
#pragma once

#include <filesystem>

#include "core/file_primitives.hpp"

namespace tessary::packages::internal {

// A file with no name in `folder` (O_TMPFILE), open for reading and writing,
// mode 0600, gone when closed. Where the file system cannot make one, a
// named temporary is created and unlinked at once.
core::UniqueFd anonymous_file(const std::filesystem::path& folder);

}  // namespace tessary::packages::internal
