/*
 * Ties a scratch folder's life to an object: the constructor makes it, the destructor removes it.
 */
#include "core/temporary_folder.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/error.hpp"

namespace tessary::core {

TemporaryFolder::TemporaryFolder(std::string_view prefix, std::string_view failure,
                                 const std::filesystem::path& parent) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable string, and path_
  // is taken from it afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) raise_os_error(errno, failure, pattern);
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tessary::core
