#include "media/video_tool_report.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/outside_file.hpp"
#include "core/text_rules.hpp"
#include "media/media_process.hpp"

namespace tessary::media {
namespace fs = std::filesystem;

namespace {

std::mutex report_lock;
std::optional<core::Json> remembered;

// The file as it is now: a tool replaced in place (a new build copied over,
// a package upgrade) differs in one of these.
using ToolIdentity = std::pair<std::string, core::FileVersion>;

std::mutex versions_lock;
std::map<ToolIdentity, std::string> remembered_versions;
constexpr std::size_t REMEMBERED_VERSIONS_LIMIT = 64;

std::optional<ToolIdentity> identity_of(const fs::path& tool) {
  struct stat info {};
  if (::stat(tool.c_str(), &info) != 0) return std::nullopt;
  return ToolIdentity{tool.string(), core::file_version(info)};
}

std::string read_tool_version(const fs::path& tool, std::chrono::milliseconds timeout) {
  const std::string name = tool.filename().string();
  MediaProcessResult result;
  try {
    result = run_media_process({tool.string(), "-version"}, {.output_limit = TOOL_VERSION_OUTPUT_LIMIT,
                                                             .error_limit = TOOL_VERSION_OUTPUT_LIMIT,
                                                             .overflow = MediaProcessOptions::Overflow::TRUNCATE,
                                                             .timeout = timeout});
  } catch (const MediaProcessError&) {
    throw RuntimeError(name + " -version did not finish in time");
  }
  if (result.signal != 0) {
    throw RuntimeError(name + " -version was stopped by signal " + std::to_string(result.signal));
  }
  if (result.exit_code != 0) {
    throw RuntimeError(name + " -version failed with exit code " + std::to_string(result.exit_code));
  }
  const auto end = result.output.find('\n');
  return core::strip_text(result.output.substr(0, end));
}

}  // namespace

std::string tool_version(const fs::path& tool, std::chrono::milliseconds timeout) {
  const std::optional<ToolIdentity> before = identity_of(tool);
  if (before) {
    std::lock_guard lock(versions_lock);
    if (const auto found = remembered_versions.find(*before); found != remembered_versions.end()) return found->second;
  }
  std::string version = read_tool_version(tool, timeout);
  // Remembered only when the file did not change while it ran.
  if (before && identity_of(tool) == before) {
    std::lock_guard lock(versions_lock);
    if (remembered_versions.size() >= REMEMBERED_VERSIONS_LIMIT) remembered_versions.clear();
    remembered_versions.emplace(*before, version);
  }
  return version;
}

std::string tool_release(std::string_view version_line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < version_line.size()) {
    while (i < version_line.size() && (version_line[i] == ' ' || version_line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < version_line.size() && version_line[i] != ' ' && version_line[i] != '\t') ++i;
    if (i > start) words.push_back(version_line.substr(start, i - start));
  }
  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    if (words[k] == "version") return std::string(words[k + 1]);
  }
  return std::string(version_line);
}

core::Json compute_capability_report(const ToolLookupPlaces& places) {
  core::Json report = core::Json::object();
  try {
    const fs::path ffmpeg = resolve_tool("ffmpeg", {}, places);
    const fs::path ffprobe = resolve_tool("ffprobe", {}, places);
    // The two tools run side by side: most of each run is the loader mapping
    // the tool's libraries, and the first health read waits for both.
    std::packaged_task<std::string()> ask_ffprobe([&ffprobe] { return tool_version(ffprobe); });
    std::future<std::string> ffprobe_version = ask_ffprobe.get_future();
    std::thread beside([&ask_ffprobe] {
      ::pthread_setname_np(::pthread_self(), "kiv-tool-probe");
      ask_ffprobe();
    });
    std::string ffmpeg_version;
    try {
      ffmpeg_version = tool_version(ffmpeg);
    } catch (...) {
      beside.join();
      throw;
    }
    beside.join();
    const std::string ffmpeg_release = tool_release(ffmpeg_version);
    const std::string ffprobe_release = tool_release(ffprobe_version.get());
    const bool matching = ffmpeg_release == ffprobe_release;
    report["available"] = matching;
    report["ffmpeg"] = ffmpeg.string();
    report["ffprobe"] = ffprobe.string();
    report["version"] = ffmpeg_release;
    report["matching_versions"] = matching;
    if (!matching) report["error"] = VERSION_MISMATCH_MESSAGE;
  } catch (const Error& error) {
    report = core::Json::object();
    report["available"] = false;
    report["matching_versions"] = false;
    report["error"] = error.what();
  }
  return report;
}

core::Json capability_report() {
  {
    std::lock_guard lock(report_lock);
    if (remembered) return *remembered;
  }
  core::Json report = compute_capability_report();
  std::lock_guard lock(report_lock);
  remembered = report;
  return report;
}

core::Json refresh_capability_report() {
  {
    std::lock_guard lock(report_lock);
    remembered.reset();
  }
  return capability_report();
}

}  // namespace tessary::media
