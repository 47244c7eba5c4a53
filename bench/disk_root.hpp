// disk_root.hpp — where a benchmark keeps its files.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace tessary::bench {

// A folder on a real disk for a benchmark's files: $TESSARY_BENCH_DISK_DIR,
// default /var/tmp (kept on disk across boots, where /tmp may be a tmpfs).
inline std::filesystem::path disk_root() {
  if (const char* dir = std::getenv("TESSARY_BENCH_DISK_DIR"); dir != nullptr && *dir != '\0') return dir;
  return "/var/tmp";
}

}  // namespace tessary::bench
