// smoke_report.hpp — the persistence smoke receipt of a started service.
//
// `packaged_smoke_report` proves that a started build keeps what it is
// given: the settings survive a save and a fresh load (`notify_sound`
// inverted), the workflow library saves and loads a fixed graph, the
// web-view storage folder keeps a marker, and the service answers its
// health document through a session claimed with the launch secret. The
// receipt is one line with sorted keys (receipts.hpp), replacing the
// destination whole; nothing is written when a step fails.
//
// On the user's own profile (no smoke root) the run leaves the settings as
// it found them: the previous `notify_sound` is saved back right after the
// round trip. On a smoke profile the inverted value stays, so two runs show
// it inverted and back.
//
// Runs on the launcher's thread while the service serves on its own.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/json_text.hpp"
#include "qualification/smoke_services.hpp"

namespace tessary::qualification {

inline constexpr std::string_view SMOKE_GRAPH_ID = "packaged-smoke-graph";
inline constexpr std::string_view SMOKE_MARKER_FILE = "packaged-smoke-profile.json";

struct SmokeReportOptions {
  std::filesystem::path webview_storage;
  int port = 0;
  std::string launch_secret;
  // Save the previous `notify_sound` back after the round trip.
  bool restore_notify_sound = true;
  // Called before the health read (the launcher waits there for work it
  // began early); absent: nothing.
  std::function<void()> before_health = {};
};

// The receipt {tessary_data, transient, model_cache, config,
// webview_storage, desktop_port, health, config_previous_notify_sound,
// config_saved_notify_sound, config_round_trip, graph_preexisting,
// graph_round_trip, webview_storage_marker_preexisting, default_storage},
// also written to `destination`. The steps' own errors, and those of
// `establish_packaged_session` and `health_report`.
core::Json packaged_smoke_report(const SmokeServices& services, const std::string& service_url,
                                 const std::filesystem::path& destination, const SmokeReportOptions& options);

}  // namespace tessary::qualification
