#include "settings/export_folder.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/file_primitives.hpp"
#include "core/path_rules.hpp"

namespace tessary::settings {

namespace {

constexpr std::size_t USER_DIRS_MAX_BYTES = 64 * 1024;

std::string trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// The value of one `NAME=value` line: a double-quoted text with backslash
// escapes, as the shell reads it, or the bare rest of the line.
std::optional<std::string> line_value(std::string_view rest) {
  if (rest.empty() || rest.front() != '"') return std::string(rest);
  std::string value;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '\\' && i + 1 < rest.size()) {
      value += rest[++i];
    } else if (c == '"') {
      return value;
    } else {
      value += c;
    }
  }
  return std::nullopt;  // unterminated quote
}

// The folder user-dirs.dirs names under `key` ("XDG_DESKTOP_DIR="), as
// "~/..." or an absolute path.
std::optional<std::string> xdg_user_folder(std::string_view key) {
  std::filesystem::path config_home;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config_home = xdg;
  } else {
    const auto home = core::home_directory();
    if (home.empty()) return std::nullopt;
    config_home = home / ".config";
  }
  const std::filesystem::path file = config_home / "user-dirs.dirs";
  // Every settings load asks, so a missing file (no desktop session, a fresh
  // account) is answered without raising and catching an error, which costs
  // more than the rest of the load.
  std::error_code absent;
  if (!std::filesystem::exists(file, absent)) return std::nullopt;
  std::string text;
  try {
    text = core::read_file(file, core::Links::follow, USER_DIRS_MAX_BYTES);
  } catch (const std::exception&) {
    return std::nullopt;
  }

  std::optional<std::string> named;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim_ascii(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.rfind(key, 0) != 0) continue;
    named = line_value(std::string_view(line).substr(key.size()));  // the last entry wins, as in the shell
  }
  if (!named) return std::nullopt;

  std::string folder = *named;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  constexpr std::string_view home_prefix = "$HOME";
  if (folder.rfind(home_prefix, 0) == 0) {
    const std::string rest = folder.substr(home_prefix.size());
    // "$HOME" itself means the user switched the folder off.
    if (rest.empty() || rest == "/" || rest.front() != '/') return std::nullopt;
    return "~" + rest;
  }
  if (folder.size() > 1 && folder.front() == '/') return folder;
  return std::nullopt;  // relative paths are not valid entries
}

}  // namespace

std::string default_export_directory() {
  try {
    if (auto desktop = xdg_user_folder("XDG_DESKTOP_DIR=")) return *desktop + "/Kiv Exports";
  } catch (...) {
    // Any surprise falls back to the fixed folder below.
  }
  return std::string(DEFAULT_OUTPUT_DIR);
}

std::filesystem::path downloads_folder() {
  try {
    if (auto downloads = xdg_user_folder("XDG_DOWNLOAD_DIR=")) return core::expand_user(*downloads);
  } catch (...) {
    // Any surprise falls back to the fixed folder below.
  }
  return core::home_directory() / "Downloads";
}

}  // namespace tessary::settings
