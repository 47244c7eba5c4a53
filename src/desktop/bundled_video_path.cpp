/*
 * Puts the packaged tools' folder at the front of the process's PATH by rebuilding the value entry
 * by entry and storing it in the environment.
 */
#include "desktop/bundled_video_path.hpp"

#include <cstdlib>
#include <system_error>

namespace tessary::desktop {
namespace fs = std::filesystem;

namespace {

// A lone "/" is kept, so the root folder does not turn into an empty entry.
std::string_view without_trailing_slashes(std::string_view entry) {
  while (entry.size() > 1 && entry.back() == '/') entry.remove_suffix(1);
  return entry;
}

bool regular_file(const fs::path& path) {
  // With an error code the test does not throw; a missing or unreachable file just counts as not
  // there.
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

std::string path_with_folder_first(std::string_view path, const fs::path& folder) {
  const std::string first = folder.string();
  const std::string_view same = without_trailing_slashes(first);
  std::string result = first;
  std::size_t start = 0;
  // "<=" lets a trailing ":" yield its last, empty entry. With folder "/a/bin",
  // "/usr/bin:/a/bin/:/b" becomes "/a/bin:/usr/bin:/b".
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view entry = path.substr(start, end - start);
    // An empty PATH has no entries; an empty entry inside one is kept.
    if (!path.empty() && without_trailing_slashes(entry) != same) {
      result += ':';
      result += entry;
    }
    start = end + 1;
  }
  return result;
}

bool configure_bundled_video_path(const storage::ResourceLayout& layout) {
  if (!layout.packaged) return false;
  const fs::path bin = layout.root / "bin";
  if (!regular_file(bin / "ffmpeg") || !regular_file(bin / "ffprobe")) return false;
  const char* current = std::getenv("PATH");
  // An unset PATH is treated as empty, which gives the folder alone.
  const std::string path = path_with_folder_first(current != nullptr ? current : "", bin);
  return ::setenv("PATH", path.c_str(), 1) == 0;
}

}  // namespace tessary::desktop
