/*
 * Exercises the settings store, the workflow library and the web-view folder of a running service,
 * then reads its health and records the outcomes as one receipt. The three storage steps come
 * first and each leaves its change on disk, while the health read needs the session established
 * just before it. A value that reads back wrong is recorded as false, whereas an exception from a
 * step ends the run before the receipt is written.
 */
#include "qualification/smoke_report.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "qualification/receipts.hpp"
#include "qualification/smoke_session.hpp"
#include "settings/config_store.hpp"
#include "settings/settings_document.hpp"
#include "storage/storage_locations.hpp"
#include "workflows/graph_library.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace tessary::qualification {

namespace fs = std::filesystem;

namespace {

struct NotifySoundRoundTrip {
  bool previous = false;
  bool saved = false;
  bool round_trip = false;
};

// Inverting the stored value guarantees that the save changes something. With true stored, saved
// becomes false and round_trip is true only if the next load gives false; restoring then writes
// true again.
NotifySoundRoundTrip notify_sound_round_trip(settings::ConfigStore& store, bool restore) {
  NotifySoundRoundTrip trip;
  trip.previous = store.load()->notify_sound;
  trip.saved = !trip.previous;
  store.update([&](const settings::TessaryConfig& config) {
    return config.with_changes([&](settings::SettingValues& values) { values.notify_sound = trip.saved; });
  });
  // Must be compared before the restore below, which puts the old value back.
  trip.round_trip = store.load()->notify_sound == trip.saved;
  if (restore) {
    store.update([&](const settings::TessaryConfig& config) {
      return config.with_changes([&](settings::SettingValues& values) { values.notify_sound = trip.previous; });
    });
  }
  return trip;
}

struct GraphRoundTrip {
  bool preexisting = false;
  bool round_trip = false;
};

// The lookup must precede the save, or preexisting would be true on every run. Only
// GraphNotFoundError counts as absent; other load errors reach the caller.
GraphRoundTrip graph_round_trip(const workflows::VersionedGraphLibrary& library) {
  const std::string id(SMOKE_GRAPH_ID);
  GraphRoundTrip trip;
  try {
    library.load(id);
    trip.preexisting = true;
  } catch (const workflows::GraphNotFoundError&) {
    trip.preexisting = false;
  }
  library.save(workflows::parsed_workflow(core::Json{
      {"id", id}, {"name", "Packaged Smoke Graph"}, {"nodes", core::Json::array()}, {"edges", core::Json::array()}}));
  const core::Json loaded = library.load(id);
  // Only the id is compared, so a changed name, node list or edge list would not show here.
  trip.round_trip = loaded.is_object() && loaded.value("id", std::string()) == id;
  return trip;
}

// Whether the marker was there before; the marker is written again.
bool mark_webview_storage(const fs::path& folder) {
  core::create_private_directories(folder);
  const fs::path marker = folder / std::string(SMOKE_MARKER_FILE);
  struct stat status {};
  // Looked up before the write below, which would otherwise make the marker always appear
  // preexisting.
  const bool preexisting = ::lstat(marker.c_str(), &status) == 0;
  replace_receipt(marker, core::Json{{"build", "Kiv packaged smoke"}}, ReceiptLayout::single_line_sorted);
  return preexisting;
}

}  // namespace

core::Json packaged_smoke_report(const SmokeServices& services, const std::string& service_url,
                                 const fs::path& destination, const SmokeReportOptions& options) {
  const NotifySoundRoundTrip sound = notify_sound_round_trip(services.config_store, options.restore_notify_sound);
  const GraphRoundTrip graph = graph_round_trip(services.library);
  const bool marker_preexisting = mark_webview_storage(options.webview_storage);
  // These are the default locations, recorded beside the paths actually in use from
  // services.paths.
  const storage::StorageDefaults defaults = storage::default_storage_locations();
  const LoopbackSession session = establish_packaged_session(service_url, options.launch_secret);
  // The test is needed because calling an empty std::function throws std::bad_function_call.
  if (options.before_health) options.before_health();
  const core::Json health = health_report(service_url, session);

  core::Json receipt = {
      {"tessary_data", services.paths.root.string()},
      {"transient", services.paths.transient_root.string()},
      {"model_cache", services.paths.models.string()},
      {"config", services.paths.config.string()},
      {"webview_storage", options.webview_storage.string()},
      {"desktop_port", options.port},
      {"health", health},
      {"config_previous_notify_sound", sound.previous},
      {"config_saved_notify_sound", sound.saved},
      {"config_round_trip", sound.round_trip},
      {"graph_preexisting", graph.preexisting},
      {"graph_round_trip", graph.round_trip},
      {"webview_storage_marker_preexisting", marker_preexisting},
      {"default_storage",
       {{"tessary_data", defaults.tessary_data_root.string()},
        {"transient", defaults.transient_root.string()},
        {"pointer", defaults.location_pointer.string()}}},
  };
  replace_receipt(destination, receipt, ReceiptLayout::single_line_sorted);
  return receipt;
}

}  // namespace tessary::qualification
