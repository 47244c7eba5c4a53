// upscale_engine.hpp — the outside Upscayl engine: finding it, judging
// whether it can run here, and running it on one image.
//
// The engine is a separate executable that reads NCNN model pairs from a
// models folder and is run as
//   <engine> -i <input.png> -o <output.png> -n <model> -s <scale> -m <models>
// It is never trusted to behave: it is started only through the process
// owner (media_process_owner.hpp), so closing the desktop stops it, watched
// in slices of at most 50 ms so a cancellation stops it promptly (SIGTERM,
// then SIGKILL after 2 s), and what it writes on its streams is only ever
// shown as text, decoded with replacement characters. Each run owns a
// private temporary folder ("tessary_upscale_…") that is removed on every
// path; a refusal before the start leaves no child and no folder.
//
// Discovery, listing and the executable check only look at the file system
// (no child, no network), so reports may call them per request. Discovery
// visits the matches below a root in sorted order, whatever the file
// system's directory order, and never follows a link to a folder.
//
// Every function may be called from any thread; runs are independent.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core/mat.hpp>

#include "models/local_image_models.hpp"

namespace tessary::models {

// The retired models' usual names, as the interface reports them.
inline constexpr std::array<std::string_view, 3> REMOVED_MODELS = {"remacri-4x", "ultramix-balanced-4x",
                                                                   "ultrasharp-4x"};

// Limit of one engine run, from its start.
inline constexpr std::chrono::milliseconds UPSCALE_TIMEOUT{900'000};
// Longest wait between two cancellation checks while the engine runs.
inline constexpr std::chrono::milliseconds UPSCALE_CANCEL_POLL{50};
// Wait after asking the engine to stop before it is killed.
inline constexpr std::chrono::milliseconds UPSCALE_PROCESS_STOP{2'000};
// How much of the engine's diagnostics a failure shows, in code points.
inline constexpr std::size_t UPSCALE_DETAIL_CODE_POINTS = 800;

// The prefix of a run's temporary folder.
inline constexpr std::string_view UPSCALE_TEMPORARY_PREFIX = "tessary_upscale_";

// Why an executable cannot run here.
struct EngineRefusal {
  std::string code;     // "upscayl_binary_missing", "upscayl_binary_wrong_platform", "upscayl_binary_not_executable"
  std::string message;  // the user-facing sentence
  bool operator==(const EngineRefusal&) const = default;
};

// Absent when `engine` names a non-empty regular file (links followed) that
// this platform can run: no ".exe" ending (any case) except on Windows, where
// it is required, and, except on Windows, executable by the current user.
// Never runs the file. `platform` is a platform name ("linux", "win32", …).
std::optional<EngineRefusal> binary_unavailable_reason(const std::optional<std::filesystem::path>& engine,
                                                       std::string_view platform = {});

// Where discovery looks.
struct DiscoveryPlaces {
  std::string_view platform = {};  // empty: the running platform
  // Empty: the user's home folder.
  std::filesystem::path home = {};
  // A variable's value, absent when unset; empty: the process environment.
  std::function<std::optional<std::string>(const std::string& name)> environment = {};
};

// An installed Upscayl: the first root (in the platform's fixed order) that
// gives both an executable that can run and a folder with complete models;
// parts a later root does not give stay from an earlier one. Never runs
// anything and never fails: unreadable folders are skipped.
UpscaylLocation find_upscayl(const DiscoveryPlaces& places = {});

// Limits of one run, for callers that need shorter ones than the defaults.
struct UpscaleRunLimits {
  std::chrono::milliseconds timeout = UPSCALE_TIMEOUT;
  // Where the temporary folder is made; empty: $TMPDIR, else /tmp.
  std::filesystem::path temporary_root = {};
};

// Runs the engine on `request.bgr` and returns its 8-bit BGR output. Checks,
// in order: a retired model (ValueError REMOVED_MODEL_MESSAGE), no image
// (ValueError), a missing engine or models folder (FileNotFoundError), an
// engine that cannot run here (PermissionError with the refusal's message), a
// model the folder lacks (FileNotFoundError); then the run: "Upscaling timed
// out." (TimeoutError), "Upscayl failed: <last 800 code points of its
// diagnostics>" and "Upscayl returned an unreadable image." (RuntimeError).
// The cancellation check's error reaches the caller unchanged.
cv::Mat run_upscayl(const UpscaleRequest& request, const UpscaleRunLimits& limits = {});

// What a failed run shows of the engine's streams: the error output, else the
// standard output, else "Unknown Upscayl error", decoded with replacement
// characters, trimmed and cut to its last 800 code points.
std::string upscale_failure_detail(std::string_view error_output, std::string_view standard_output);

}  // namespace tessary::models
