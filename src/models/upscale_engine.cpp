/*
 * Finds, checks and runs the external upscaling engine. Discovery walks the platform's usual
 * install folders and accepts only an executable that passes the same check a run makes, and a
 * folder whose model list is not empty. A run validates its request first, writes the image as PNG
 * into a private folder, starts the engine under a deadline and the caller's cancel check, and
 * reads the output back before that folder is removed. Discovery and the executable check report
 * by value, while a run throws when it fails.
 */
#include "models/upscale_engine.hpp"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "image_io/opencv_codecs.hpp"
#include "media/media_process.hpp"
#include "models/upscale_models.hpp"

namespace tessary::models {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view MISSING_MESSAGE =
    "Upscayl is not installed or its executable was not found. Install Upscayl, then check its paths in Settings.";
constexpr std::string_view UNREADABLE_MESSAGE = "Upscayl's executable could not be read. Check its path in Settings.";
constexpr std::string_view WRONG_PLATFORM_MESSAGE =
    "This Upscayl executable is for another platform. Choose the installed executable for this computer in Settings.";
constexpr std::string_view NOT_EXECUTABLE_MESSAGE =
    "Upscayl's executable cannot run. Reinstall Upscayl or choose its executable in Settings.";

// The engine's streams keep their ends only: a failure shows the last 800
// code points, so a flood of diagnostics never fills memory.
constexpr std::size_t STREAM_TAIL_BYTES = 64 * 1024;
// Discovery looks at no more entries below one root than this, so a huge or
// looping tree in a root cannot stall a report.
constexpr std::size_t DISCOVERY_ENTRY_LIMIT = 200'000;

std::string_view platform_or_running(std::string_view platform) {
  return platform.empty() ? core::running_platform() : platform;
}

// The length test keeps the subtraction from wrapping for names shorter than four characters; the
// comparison ignores case, so "TOOL.EXE" matches.
bool ends_with_exe(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.size() >= 4 && core::ascii_lower(std::string_view(name).substr(name.size() - 4)) == ".exe";
}

// The run's private folder, removed with everything in it when the run
// leaves by any path.
class TemporaryFolder {
 public:
  // mkdtemp creates the folder with owner-only access and overwrites the X characters in place, so
  // pattern must be a writable buffer and holds the real name afterwards. If it fails, the
  // constructor throws and the destructor does not run, so nothing is removed.
  explicit TemporaryFolder(const fs::path& root) {
    std::string pattern = (root / (std::string(UPSCALE_TEMPORARY_PREFIX) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      raise_os_error(errno, "Could not prepare the Upscayl input image.", pattern);
    }
    path_ = pattern;
  }
  ~TemporaryFolder() {
    // This destructor may run while an exception unwinds and must not throw then, so a failed
    // removal is ignored.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

fs::path temporary_root(const UpscaleRunLimits& limits) {
  if (!limits.temporary_root.empty()) return limits.temporary_root;
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder pattern would become a relative path.
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

// Raised by the run's own deadline check, so the owner's stop (SIGTERM, 2 s,
// SIGKILL) runs before the time-out is reported.
struct DeadlinePassed {};

// Every file-like entry (files and links, never folders) below `root`, hidden
// entries left out, links to folders not entered, sorted by path. One folder
// is read whole before the next is opened, so a deep tree holds one
// descriptor at a time.
std::vector<fs::path> entries_below(const fs::path& root) {
  std::vector<fs::path> found;
  std::vector<fs::path> pending{root};
  std::size_t seen = 0;
  while (!pending.empty() && seen < DISCOVERY_ENTRY_LIMIT) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // An error while listing ends this folder only: entries already found stay, and the next
    // pending folder is still read.
    for (; !error && it != fs::directory_iterator() && seen < DISCOVERY_ENTRY_LIMIT; it.increment(error)) {
      ++seen;
      const fs::path& path = it->path();
      if (path.filename().string().starts_with('.')) continue;
      std::error_code status_error;
      const fs::file_status status = it->symlink_status(status_error);
      if (status_error) continue;
      if (fs::is_directory(status)) {
        pending.push_back(path);
      } else {
        found.push_back(path);
      }
    }
  }
  // Directory order varies between file systems; sorting makes the engine and folder picked from
  // this list repeatable.
  std::sort(found.begin(), found.end(),
            [](const fs::path& a, const fs::path& b) { return a.generic_string() < b.generic_string(); });
  return found;
}

struct RootFindings {
  std::optional<fs::path> engine;
  std::optional<fs::path> models_dir;
};

RootFindings search_root(const fs::path& root, const std::vector<std::string>& patterns, std::string_view platform) {
  RootFindings findings;
  const std::vector<fs::path> entries = entries_below(root);
  // The pattern order outranks the path order: an exact "upscayl-bin" deep in the tree wins over
  // an "upscayl-bin-2" that sorts earlier. A matching file that cannot run is passed over and the
  // search goes on.
  for (const std::string& pattern : patterns) {
    for (const fs::path& entry : entries) {
      if (::fnmatch(pattern.c_str(), entry.filename().c_str(), 0) != 0) continue;
      if (!binary_unavailable_reason(entry, platform)) {
        findings.engine = entry;
        break;
      }
    }
    if (findings.engine) break;
  }
  // Folders holding a .param file are candidates, each kept once in path order; list_models then
  // has the last word, and a folder it throws an Error for is skipped.
  std::vector<fs::path> folders;
  for (const fs::path& entry : entries) {
    if (::fnmatch("*.param", entry.filename().c_str(), 0) != 0) continue;
    fs::path folder = entry.parent_path();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  }
  for (const fs::path& folder : folders) {
    bool complete = false;
    try {
      complete = !list_models(folder).empty();
    } catch (const Error&) {
    }
    if (complete) {
      findings.models_dir = folder;
      break;
    }
  }
  return findings;
}

std::vector<fs::path> discovery_roots(const DiscoveryPlaces& places, std::string_view platform) {
  std::vector<fs::path> roots;
  const fs::path home = places.home.empty() ? core::home_directory() : places.home;
  if (core::is_windows_platform(platform)) {
    for (const char* name : {"LOCALAPPDATA", "PROGRAMFILES", "PROGRAMFILES(X86)"}) {
      std::optional<std::string> value;
      // A supplied lookup replaces the process environment entirely, so an absent answer from it
      // does not fall back to getenv.
      if (places.environment) {
        value = places.environment(name);
      } else if (const char* set = std::getenv(name)) {
        value = std::string(set);
      }
      if (!value || value->empty()) continue;
      const fs::path base = home.empty() ? fs::path(*value) : core::expand_user(*value, home);
      roots.push_back(base / "Upscayl");
      roots.push_back(base / "Programs" / "Upscayl");
      roots.push_back(base / "upscayl");
    }
    return roots;
  }
  roots.emplace_back("/Applications/Upscayl.app/Contents/Resources");
  if (!home.empty()) roots.push_back(home / "Applications" / "Upscayl.app" / "Contents" / "Resources");
  return roots;
}

}  // namespace

// Returns nothing when the engine passes, else the first refusal in this order: missing or
// unreadable, wrong platform, not executable. Links are followed, so a link to an engine is judged
// by its target, though the .exe test looks at the link's own name.
std::optional<EngineRefusal> binary_unavailable_reason(const std::optional<fs::path>& engine,
                                                       std::string_view platform) {
  platform = platform_or_running(platform);
  const auto refusal = [](std::string_view code, std::string_view message) {
    return EngineRefusal{std::string(code), std::string(message)};
  };
  if (!engine || engine->empty()) return refusal("upscayl_binary_missing", MISSING_MESSAGE);
  struct stat status {};
  if (::stat(engine->c_str(), &status) != 0) {
    // These four errors mean the path leads to no file; others, such as a parent folder without
    // search permission, mean it could not be looked at and get a different message under the same
    // code.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) {
      return refusal("upscayl_binary_missing", MISSING_MESSAGE);
    }
    return refusal("upscayl_binary_missing", UNREADABLE_MESSAGE);
  }
  if (!S_ISREG(status.st_mode) || status.st_size == 0) return refusal("upscayl_binary_missing", MISSING_MESSAGE);
  const bool windows = core::is_windows_platform(platform);
  // Both sides must agree: a name ending in .exe is refused on macOS, and a name without it is
  // refused on Windows.
  if (windows != ends_with_exe(*engine)) return refusal("upscayl_binary_wrong_platform", WRONG_PLATFORM_MESSAGE);
  if (!windows && ::access(engine->c_str(), X_OK) != 0) {
    return refusal("upscayl_binary_not_executable", NOT_EXECUTABLE_MESSAGE);
  }
  return std::nullopt;
}

UpscaylLocation find_upscayl(const DiscoveryPlaces& places) {
  const std::string_view platform = platform_or_running(places.platform);
  const bool windows = core::is_windows_platform(platform);
  const std::vector<std::string> patterns =
      windows ? std::vector<std::string>{"upscayl-bin.exe", "realesrgan-ncnn-vulkan.exe", "upscayl-bin-*.exe"}
              : std::vector<std::string>{"upscayl-bin", "realesrgan-ncnn-vulkan", "upscayl-bin-*"};
  UpscaylLocation location;
  for (const fs::path& root : discovery_roots(places, platform)) {
    std::error_code error;
    if (!fs::is_directory(fs::status(root, error))) continue;
    RootFindings findings = search_root(root, patterns, platform);
    if (findings.engine) location.engine = std::move(findings.engine);
    if (findings.models_dir) location.models_dir = std::move(findings.models_dir);
    // Later roots are searched only while the engine or the folder is still unknown, which spares
    // needless walks.
    if (location.engine && location.models_dir) break;
  }
  return location;
}

// Prefers the error stream and uses standard output only when the former is blank; a long text
// keeps its end, where the last diagnostics stand.
std::string upscale_failure_detail(std::string_view error_output, std::string_view standard_output) {
  // Decoded with replacement first: the engine's bytes are not promised to
  // be UTF-8, and the cut below counts code points.
  const auto decoded = [](std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
      char32_t code_point = 0;
      const std::size_t length = core::next_code_point(bytes, i, code_point);
      // An undecodable byte is reported as U+FFFD with length 1, whereas a real U+FFFD in the
      // input takes three bytes; only the former is rewritten, and the latter is copied like other
      // text.
      if (code_point == 0xFFFD && length == 1) {
        text += "\xEF\xBF\xBD";
      } else {
        text.append(bytes.substr(i, length));
      }
      i += length;
    }
    return text;
  };
  std::string detail = core::strip_text(decoded(error_output));
  if (detail.empty()) detail = core::strip_text(decoded(standard_output));
  if (detail.empty()) return "Unknown Upscayl error";
  const std::size_t length = core::code_point_length(detail);
  if (length <= UPSCALE_DETAIL_CODE_POINTS) return detail;
  std::size_t start = 0;
  // Skips whole code points so that the cut cannot fall inside a character. With a limit of 800, a
  // text of 1000 code points drops its first 200.
  for (std::size_t skipped = 0; skipped < length - UPSCALE_DETAIL_CODE_POINTS; ++skipped) {
    char32_t code_point = 0;
    start += core::next_code_point(detail, start, code_point);
  }
  return detail.substr(start);
}

// The checks on the request come before the temporary folder is made, so a refused request leaves
// nothing on disk.
cv::Mat run_upscayl(const UpscaleRequest& request, const UpscaleRunLimits& limits) {
  if (model_removed(request.model)) throw ValueError(std::string(REMOVED_MODEL_MESSAGE));
  std::optional<fs::path> engine;
  std::optional<fs::path> models_dir;
  if (request.engine) engine = core::expand_user(*request.engine);
  if (request.models_dir) models_dir = core::expand_user(*request.models_dir);
  if (request.bgr.empty()) throw ValueError("Load an image to upscale first.");
  std::error_code error;
  if (!engine || !fs::is_regular_file(fs::status(*engine, error))) {
    throw FileNotFoundError(std::string(UPSCAYL_BINARY_MISSING_MESSAGE));
  }
  if (!models_dir || !fs::is_directory(fs::status(*models_dir, error))) {
    throw FileNotFoundError("Upscayl models folder not found. Set its path in Settings.");
  }
  // The path is known to lead to a regular file here; this adds the checks for an empty file, the
  // platform and the execute permission.
  if (const auto refusal = binary_unavailable_reason(engine)) throw PermissionError(refusal->message);
  std::vector<std::string> installed;
  try {
    installed = list_models(*models_dir);
  } catch (const Error&) {
    // An unreadable folder holds no model this run can use.
  }
  if (std::find(installed.begin(), installed.end(), request.model) == installed.end()) {
    throw FileNotFoundError(
        "This Upscayl model is incomplete or not installed. Choose an installed model in Settings.");
  }

  const TemporaryFolder folder(temporary_root(limits));
  const fs::path input = folder.path() / "input.png";
  const fs::path output = folder.path() / "output.png";
  bool written = false;
  try {
    // Fast compression: the file lives only until the engine has read it.
    written = image_io::imwrite(input.string(), request.bgr, {cv::IMWRITE_PNG_COMPRESSION, 1});
  } catch (const cv::Exception&) {
  }
  if (!written) throw RuntimeError("Could not prepare the Upscayl input image.");

  const std::vector<std::string> argv = {engine->string(),
                                         "-i",
                                         input.string(),
                                         "-o",
                                         output.string(),
                                         "-n",
                                         request.model,
                                         "-s",
                                         std::to_string(request.scale),
                                         "-m",
                                         models_dir->string()};
  // Gives the caller a last chance to cancel before a process is started. The deadline is set
  // after the input was written, so preparing a large image does not use up the engine's time.
  if (request.check_cancelled) request.check_cancelled();
  const auto deadline = Clock::now() + limits.timeout;
  media::MediaProcessResult result;
  try {
    result = media::run_media_process(argv, {.output_limit = STREAM_TAIL_BYTES,
                                             .error_limit = STREAM_TAIL_BYTES,
                                             .overflow = media::MediaProcessOptions::Overflow::KEEP_LAST,
                                             .check_cancelled = [&] {
                                               // The deadline is tested first, so when it has
                                               // passed and the caller has cancelled as well, the
                                               // time-out is what gets reported. The private type
                                               // lets the handler below tell it apart from the
                                               // caller's own exception, which is not turned into a
                                               // time-out.
                                               if (Clock::now() >= deadline) throw DeadlinePassed{};
                                               if (request.check_cancelled) request.check_cancelled();
                                             }});
  } catch (const DeadlinePassed&) {
    throw TimeoutError("Upscaling timed out.");
  }
  // A cancellation that arrives as the engine ends still discards its result.
  if (request.check_cancelled) request.check_cancelled();
  // An exit code of 0 is not enough: without an output file the run also counts as failed.
  if (result.exit_code != 0 || !fs::exists(fs::symlink_status(output, error))) {
    throw RuntimeError("Upscayl failed: " + upscale_failure_detail(result.error, result.output));
  }
  cv::Mat image;
  try {
    image = image_io::imread(output.string(), cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    image.release();
  }
  // The result must be 8-bit with three channels; an image of another depth or channel count is
  // refused, not converted.
  if (image.empty() || image.type() != CV_8UC3) throw RuntimeError("Upscayl returned an unreadable image.");
  return image;
}

}  // namespace tessary::models
