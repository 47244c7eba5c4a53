// smoke_profile.hpp — the isolated profile a smoke run of the launcher uses.
//
// Under a smoke root R (`KIV_SMOKE_ROOT`):
//   R/Tessary Data/              the data root given to the service
//   R/Tessary Data/config.json   written once, only when absent: the factory
//                                settings with exports in R/Exports and both
//                                completion notices off
//   R/Tessary Data/plugins/      the package's `external_plugins` merged in
//                                (regular files only; links are skipped)
//   R/Desktop Support/           the support root (instance lock, journal,
//                                web-view storage `WebView/`, 0700)
// The profile outlives the run: a second run finds its settings, workflows
// and marker again. Called from `main` before any thread starts.
#pragma once

#include <filesystem>

namespace tessary::qualification {

inline constexpr std::string_view SMOKE_SUPPORT_FOLDER = "Desktop Support";
inline constexpr std::string_view WEBVIEW_STORAGE_FOLDER = "WebView";

// Builds the profile under `root` (made absolute, created as needed) and
// returns R/Tessary Data. ValueError "Kiv's smoke-test root must be a
// folder." when R, or a folder of the profile, exists as anything else
// (a link included); the system's errors otherwise. `packaged_plugins` is
// the package's plug-in folder; a missing one adds nothing.
std::filesystem::path prepare_smoke_profile(const std::filesystem::path& root,
                                            const std::filesystem::path& packaged_plugins);

// R/Desktop Support for the smoke root R.
std::filesystem::path smoke_support_root(const std::filesystem::path& root);

}  // namespace tessary::qualification
