// upscale_setup_routes.hpp — the routes through which the interface installs
// a catalogue Upscale model and shows the models folder.
//
//   POST /api/local-upscale/models/open          body exactly {}: reveal the
//                                                models folder
//   GET  /api/local-upscale/setup                the installer's snapshot
//   POST /api/local-upscale/setup                {"model": <id>}: start (or
//                                                follow) an install
//   POST /api/local-upscale/setup/{job_id}/cancel
//
// The routes take no path and no address from a request: only a catalogue
// model id. A model is installed only where an engine can use it, so a
// start is refused while the readiness report finds no usable engine.
//
// `open_folder` is the service's own folder opener: it has no file manager
// to hand the folder to, so it fails after its checks; the desktop launcher
// hands the service its file manager opener through `AppOptions::open_folder`.
//
// Threads: request threads; the installer locks for itself and the report
// holds no state.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

// Reveals a folder in the file manager; raises what failed.
using FolderOpener = std::function<void(const std::filesystem::path& folder)>;

// ValueError "The storage folder cannot be a symbolic link or junction" for a
// link, ValueError "The selected folder is unavailable" for a missing path or
// one that is not a folder; every opener checks this first.
void check_revealable_folder(const std::filesystem::path& folder);

// `check_revealable_folder`, then RuntimeError "Folder opening is unavailable
// on this platform".
void open_folder(const std::filesystem::path& folder);

struct UpscaleSetupRouteServices {
  // The profile's folders.
  const storage::TessaryPaths& paths;
  // The settings; `load()` reads them afresh.
  settings::ConfigStore& config_store;
  UpscaleModelInstaller& upscale_installer;
};

UpscaleSetupRouteServices upscale_setup_route_services_of(AppState& state);

void register_upscale_setup_routes(Router& router, const RouteServicesSlot& route_services_slot,
                                   FolderOpener opener = {});

}  // namespace tessary::server
