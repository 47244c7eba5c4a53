// feedback_report.hpp — the local feedback report: one ZIP archive that the
// user sends to support personally.
//
// The archive holds `report.json` and `report.txt` (the user's bug and
// suggestion texts, the app version and facts chosen from closed lists: a few
// harmless settings, the video tools' capability facts, the outcomes of recent
// failed jobs, device facts and a diagnostics extract checked field by field
// again) plus up to four screenshots, decoded and encoded afresh as PNG.
// Nothing is transmitted. The report is assembled in a private temporary
// folder that is always removed; only the archive is kept, in the first
// usable folder of: the given destination, the user's Desktop, the user's
// Documents (the XDG user directories, else ~/Desktop and ~/Documents).
//
// Building blocks on file and image work, so callers run it on a worker
// thread. The functions keep no state; any thread may call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The report's fields are JSON mappings held by value, so the full type is
// needed here; only the feedback route includes this header.
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"

namespace tessary::diagnostics {

inline constexpr std::size_t MAX_SCREENSHOTS = 4;
inline constexpr std::size_t MAX_SCREENSHOT_BYTES = 15'728'640;  // 15 MiB
inline constexpr std::size_t MAX_DIAGNOSTIC_EVENTS = 100;
inline constexpr std::size_t MAX_DIAGNOSTIC_REQUEST_EVENTS = 50;
inline constexpr std::size_t MAX_DIAGNOSTIC_JOBS = 50;
inline constexpr std::size_t MAX_DIAGNOSTIC_ARTIFACT_IDS = 32;
// Largest declared width x height of a screenshot; checked on the header
// before any pixel is decoded, since a small file can declare a huge image.
inline constexpr std::int64_t MAX_SCREENSHOT_PIXELS = 100'000'000;
// Longest description, in code points after trimming.
inline constexpr std::size_t MAX_REPORT_SECTION_CHARS = 6000;
// Recent job outcomes kept in a report.
inline constexpr std::size_t MAX_RECENT_JOB_OUTCOMES = 20;

inline constexpr std::array<std::string_view, 13> SAFE_CONFIG_KEYS = {"budget_ceiling",
                                                                      "minimum_spend_threshold",
                                                                      "provider_item_concurrency",
                                                                      "preserve_icc",
                                                                      "preserve_provider_format",
                                                                      "notify_on_finish",
                                                                      "notify_sound",
                                                                      "node_sound_enabled",
                                                                      "ui_scale_percent",
                                                                      "skin_default_engine",
                                                                      "hover_clipboard_enabled",
                                                                      "warn_before_imported_copy",
                                                                      "move_removed_generation_exports"};

inline constexpr std::array<std::string_view, 5> SAFE_CAPABILITY_KEYS = {"reason", "version", "platform", "available",
                                                                         "matching_versions"};

// A refusal the caller shows to the user as it stands: a text limit, a bad
// screenshot, no writable folder. Recorded as "ValueError".
class FeedbackReportError : public ValueError {
 public:
  using ValueError::ValueError;
};

struct FeedbackReportFields {
  std::string bug_description;
  std::string suggestion_description;
  core::Json config = core::Json::object();        // settings; only SAFE_CONFIG_KEYS are copied
  core::Json capabilities = core::Json::object();  // "video" / "ffmpeg" capability mappings
  core::Json recent_errors = core::Json::array();  // job summaries, newest first
  std::vector<std::string> screenshots;            // image file bytes
  std::string app_version;
  bool include_device_info = true;
  std::optional<std::filesystem::path> destination_root;
  std::optional<core::Json> diagnostics;  // a support snapshot; used when a mapping
};

// Where a report looks for the user's folders, and its sources of local time
// and device facts. Empty members mean the running system's.
struct ReportEnvironment {
  std::filesystem::path home;            // the user's home folder
  std::filesystem::path config_home;     // $XDG_CONFIG_HOME, else home/.config
  std::filesystem::path temporary_root;  // the system's temporary folder
  std::function<std::tm()> local_time;
  std::function<core::Json()> device_facts;
};

// The folders tried in turn: the destination (when given), the Desktop, the
// Documents folder.
std::vector<std::filesystem::path> report_root_candidates(const std::optional<std::filesystem::path>& destination,
                                                          const ReportEnvironment& environment = {});

// The first candidate that exists or can be created, is a folder, is not a
// symbolic link and is writable. FeedbackReportError "Kiv could not find a
// writable folder for the report" when none is.
std::filesystem::path choose_report_root(const std::optional<std::filesystem::path>& destination,
                                         const ReportEnvironment& environment = {});

// Writes the report folder ("Kiv Feedback Report <stamp> <6 hex>", 0700)
// inside the chosen root and returns its path. A folder left by a direct call
// is the caller's to remove.
std::filesystem::path build_report(const FeedbackReportFields& fields, const ReportEnvironment& environment = {});

// Builds the report in a temporary folder and writes it as a ZIP archive
// (deflate, flat, in name order) into the chosen root; returns the archive's
// path. The temporary folder and file are removed whatever happens, and an
// archive of the same name stays untouched until the final rename.
std::filesystem::path build_report_archive(const FeedbackReportFields& fields,
                                           const ReportEnvironment& environment = {});

// The parts of a report, exposed for the route and for tests.
core::Json recent_job_outcome(const core::Json& entry);
core::Json diagnostics_extract(const core::Json& snapshot);
// The text report for a report.json object.
std::string report_text(const core::Json& report);

}  // namespace tessary::diagnostics
