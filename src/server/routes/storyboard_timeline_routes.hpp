// storyboard_timeline_routes.hpp — the storyboard timeline export routes.
//
//   POST /api/storyboard/timeline                  {state, fps?, resolution?,
//                                                   workflow?, node_id?}: a new
//                                                   export job's public form
//   GET  /api/storyboard/timeline/{job_id}         the job's public form
//   POST /api/storyboard/timeline/{job_id}/cancel  stops a rendering job
//
// The start route checks everything a user can get wrong before the job
// exists (the board, the rate and size, the tools, every shot source through
// the source trust store, each video's probe and trim), so the worker only
// fails for what happens while it renders. The jobs live in the
// application's `TimelineExportJobs` (creative/timeline_jobs.hpp); a finished
// export gets a proxy URL for its private copy and is published into the
// user's export folder. Errors answer the plain {"detail": message} body:
// 409 while a close is pending or another export runs, 404 "Export not
// found", 422 for everything else.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::server {

struct StoryboardTimelineRouteServices {
  // The profile's folders.
  const storage::TessaryPaths& paths;
  // The settings; `load()` reads them afresh.
  settings::ConfigStore& config_store;
  sources::SourceTrustStore& source_trust;
  // The tokens behind every preview and file URL the routes answer.
  ProxyIndex& proxies;
  // The storyboard timeline exports.
  creative::TimelineExportJobs& storyboard_timeline_jobs;
};

StoryboardTimelineRouteServices storyboard_timeline_route_services_of(AppState& state);

void register_storyboard_timeline_routes(Router& router, const RouteServicesSlot& route_services_slot);

// Publishes a finished film as a storyboard export of kind "mp4" under the
// explicit `filename` (`save_storyboard_export`: the default export folder,
// the next free numbered name), calling `before_publish` once the copy is
// whole and before it takes its name; answers the published path.
std::filesystem::path publish_storyboard_timeline(settings::ConfigStore& config_store,
                                                  const std::filesystem::path& file, const std::string& filename,
                                                  const std::function<void()>& before_publish);

}  // namespace tessary::server
