// logged_media_tools.hpp — a folder of ffmpeg and ffprobe wrappers that log
// their arguments and run the real tools (as KIV_FFMPEG_DIR would name it).
// A test may replace a wrapper's body to fail, wait or look around first.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/video_tool_lookup.hpp"

namespace tessary::test {

inline void write_tool_script(const std::filesystem::path& path, const std::string& body) {
  // Written beside and renamed into place: a new file, as an upgrade leaves.
  const std::filesystem::path temporary = path.string() + ".new";
  std::ofstream(temporary) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(temporary, std::filesystem::perms::owner_all);
  std::filesystem::rename(temporary, path);
}

class LoggedMediaTools {
 public:
  explicit LoggedMediaTools(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    for (const char* tool : {"ffmpeg", "ffprobe"}) write_wrapper(tool, "exec '" + real(tool).string() + "' \"$@\"\n");
  }
  static std::filesystem::path real(const std::string& tool) {
    return media::resolve_tool(tool, {}, {.ffmpeg_dir = ""});
  }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path ffmpeg() const { return folder_ / "ffmpeg"; }
  std::filesystem::path ffprobe() const { return folder_ / "ffprobe"; }
  std::filesystem::path path_of(std::string_view tool) const { return folder_ / std::string(tool); }
  // The wrapper runs `body` after logging its arguments.
  void write_wrapper(const std::string& tool, const std::string& body) const {
    write_tool_script(folder_ / tool,
                      "printf '%s\\n' \"$*\" >> '" + (folder_ / (tool + ".log")).string() + "'\n" + body);
  }
  std::vector<std::string> calls(const std::string& tool) const {
    std::vector<std::string> lines;
    std::ifstream in(folder_ / (tool + ".log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::size_t count(const std::string& tool, const std::string& part) const {
    std::size_t n = 0;
    for (const auto& line : calls(tool)) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace tessary::test
