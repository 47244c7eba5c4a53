#include "media/video_tool_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::media {

namespace fs = std::filesystem;

const std::string_view FFMPEG_INSTALL_INSTRUCTIONS =
    "On Linux, install FFmpeg with your distribution's package manager (for example, sudo apt install ffmpeg). "
    "Then check video tools again in Settings or restart Kiv.";

namespace {

// The resolved file when `candidate` is (or links to) an executable regular
// file.
std::optional<fs::path> qualifying(const fs::path& candidate) {
  if (candidate.empty()) return std::nullopt;
  // Most candidates (folders of PATH) hold no such file: one stat says so
  // without resolving every folder of the name link by link.
  struct stat info {};
  if (::stat(candidate.c_str(), &info) != 0) return std::nullopt;
  std::error_code error;
  const fs::path resolved = fs::canonical(candidate, error);
  if (error) return std::nullopt;
  if (!fs::is_regular_file(resolved, error) || error) return std::nullopt;
  if (::access(resolved.c_str(), X_OK) != 0) return std::nullopt;
  return resolved;
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

fs::path resolve_tool(std::string_view name, std::string_view configured_path, const ToolLookupPlaces& places) {
  std::vector<fs::path> candidates;
  const std::string configured = core::strip_text(configured_path);
  if (!configured.empty()) candidates.push_back(core::expand_user(fs::path(configured)));

  const std::optional<std::string> ffmpeg_dir =
      places.ffmpeg_dir ? places.ffmpeg_dir : environment_value("KIV_FFMPEG_DIR");
  if (ffmpeg_dir) {
    const std::string folder = core::strip_text(*ffmpeg_dir);
    if (!folder.empty()) candidates.push_back(core::expand_user(fs::path(folder)) / std::string(name));
  }

  const fs::path tool_root = places.tool_root ? *places.tool_root : storage::resource_root();
  if (!tool_root.empty()) {
    candidates.push_back(tool_root / "bin" / std::string(name));
    candidates.push_back(tool_root / "ffmpeg" / std::string(name));
  }

  const std::string search_path =
      places.search_path ? *places.search_path : environment_value("PATH").value_or(std::string());
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    const std::string folder = search_path.substr(start, end - start);
    // Empty and relative entries of PATH name the working folder, which is
    // wherever the process happens to run; a tool is never taken from there.
    if (!folder.empty() && fs::path(folder).is_absolute()) candidates.push_back(fs::path(folder) / std::string(name));
    start = end + 1;
  }

  for (const fs::path& candidate : candidates) {
    if (auto found = qualifying(candidate)) return *found;
  }
  throw RuntimeError(std::string(name) + " is unavailable. This local video tool requires FFmpeg and FFprobe. " +
                     std::string(FFMPEG_INSTALL_INSTRUCTIONS));
}

}  // namespace tessary::media
