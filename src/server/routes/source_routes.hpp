// source_routes.hpp — the doors into the source trust store: the native
// choosers, the colour sampler, reveal, source status and the transient
// grants of a private capture.
//
//   POST /api/native/choose-images   {media?, multiple?}  -> {cancelled, images}
//   POST /api/native/sample-color                         -> {cancelled, color}
//   POST /api/native/choose-video                         -> {cancelled, video}
//   POST /api/native/choose-model3d                       -> {cancelled, model}
//   POST /api/native/choose-folder   {purpose?, live_media?, require_images?}
//   POST /api/native/reveal          {path}               -> {revealed, path}
//   POST /api/sources/status         {paths}              -> {sources}
//   POST /api/capture/transient-sources {operation, paths} -> {authorized, persistent}
//
// What the user picks is linked (`SourceTrustStore::authorize`) in the order
// chosen and answered as linked source entries: `path` in portable form,
// `name` the file name as chosen, `source_kind` "linked" (and `kind` for the
// media chooser). A chooser the user closed answers `cancelled` true and
// links nothing. The chooser booleans count only as exact JSON booleans:
// `media` and `live_media` only when true, `multiple` and `require_images`
// unless false.
//
// Transient capture grants cover two private files a capture wrote in a run
// folder of the temporary folder T ($TMPDIR when it is an absolute existing
// folder, else "/tmp"): "kiv-image-flipper-capture-*" with at least one
// folder below it, every folder from the run folder down owned by this user
// with mode 0700, the file owned by this user with mode 0600 and an image
// suffix, each component examined without following links, and the resolved
// path equal to the lexical one. The grant binds each file's identity.
//
// The choosers block their request's worker thread until the user answers;
// every other route answers at once. Nothing here keeps state of its own.
#pragma once

#include <filesystem>

#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

struct SourceRouteServices {
  const storage::TessaryPaths& paths;
  // The settings; `load()` reads them afresh (the export folder is a root).
  settings::ConfigStore& config_store;
  sources::SourceTrustStore& source_trust;
  sources::LiveMediaFolders& live_media_folders;
  // The choosers and the file manager.
  NativeDesktop& native_desktop;
};

SourceRouteServices source_route_services_of(AppState& state);

// The temporary folder captures write into: $TMPDIR when it names an
// absolute existing folder, else "/tmp". Not resolved.
std::filesystem::path capture_temporary_folder();

void register_source_routes(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
