// qualification_mode.hpp — the smoke and qualification switches of a
// launch.
//
// Release tooling starts the program with `KIV_SMOKE_TEST` naming a mode to
// check an installed build and read a JSON receipt back; a normal launch
// has no such variable and none of this runs. The switches are read once,
// in `main`, before any thread starts, into one `QualificationSwitches`
// that the launcher dispatches on:
//
//   mode (value)                        what the launcher does
//   normal (absent or empty)            the normal launch
//   webview2 ("webview2")               the web-view receipt, before the lock
//   smoke ("1"), persistence            the service, then the smoke receipt
//   nodes ("nodes")                     the smoke receipt, then `nodes.json`
//   visible probes ("ui-fresh",         a visible window with its probe
//     "ui-connected",
//     "ui-existing-starter")
//   windows_hook ("heic",               the start-up hooks of the Windows
//     "video-application",              executable, which this build does
//     "cpu-inference",                  not have: a normal launch
//     "depth-inference",
//     "pose-inference")
//   unknown (any other value)           a normal launch
//
// `KIV_SMOKE_ROOT` (absent or empty: none) is made absolute without being
// required to exist; `KIV_SMOKE_REPORT` likewise; `KIV_REQUIRE_BUNDLED_VIDEO`
// counts only when it is exactly "1". Pure; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/storage_locations.hpp"

namespace tessary::qualification {

enum class QualificationMode {
  normal,               // no mode: a normal launch
  webview2,             // writes the web-view runtime receipt and ends
  smoke,                // "1": the persistence smoke receipt after readiness
  persistence,          // the persistence smoke receipt after readiness
  nodes,                // the smoke receipt, then the node report
  ui_fresh,             // a visible window on a fresh profile, with its probe
  ui_connected,         // a visible window on a connected profile, with its probe
  ui_existing_starter,  // a visible window with the bundle probe
  windows_hook,         // a mode of the Windows executable's start-up hooks
  unknown,              // a value nothing knows
};

inline constexpr std::string_view SMOKE_TEST_VARIABLE = "KIV_SMOKE_TEST";
inline constexpr std::string_view SMOKE_ROOT_VARIABLE = "KIV_SMOKE_ROOT";
inline constexpr std::string_view SMOKE_REPORT_VARIABLE = "KIV_SMOKE_REPORT";
inline constexpr std::string_view REQUIRE_BUNDLED_VIDEO_VARIABLE = "KIV_REQUIRE_BUNDLED_VIDEO";

struct QualificationSwitches {
  QualificationMode mode = QualificationMode::normal;
  std::string mode_text;  // the variable's value as given
  std::optional<std::filesystem::path> smoke_root;
  std::optional<std::filesystem::path> report;
  bool require_bundled_video = false;
};

QualificationMode qualification_mode_of(std::string_view value) noexcept;

QualificationSwitches read_qualification_switches(const storage::EnvironmentMap& environment);

// Any mode at all (a value was given), known or not.
bool is_smoke_launch(QualificationMode mode) noexcept;
// "1", "persistence" and "nodes": the service runs without a window and the
// smoke receipt is written once it is ready.
bool runs_smoke_report(QualificationMode mode) noexcept;
// "ui-fresh", "ui-connected" and "ui-existing-starter".
bool is_visible_probe(QualificationMode mode) noexcept;
// The modes whose launch ends after their checks: no window, no GTK.
bool is_windowless_check(QualificationMode mode) noexcept;

}  // namespace tessary::qualification
