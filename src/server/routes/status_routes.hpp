// status_routes.hpp — what the interface and the launcher learn about the
// running service.
//
//   GET  /                               the interface page (no-store)
//   GET  /api/health                     the health report (`refresh` re-probes
//                                        the video tools)
//   GET  /api/local-upscale/capability   the Local Upscale report, with the
//                                        models the registry knows and the
//                                        ones that need a restart
//   GET  /api/update-notice              the notice of a newer release
//   POST /api/completion-notification    one notification per finished run
//
// The health report reads the interface fingerprint and the bundle stamp for
// each request (the stamp from the bundle's last 4096 bytes only, since the
// interface polls this route). The completion dispatcher is built on the
// first valid request from the settings store and the job queue's notifier,
// so both notify through one channel.
//
// Threads: the routes read the application state without locks; the update
// checker and the dispatcher guard themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "jobs/job_queue.hpp"
#include "server/route_services.hpp"
#include "server/router.hpp"
#include "server/update_notice.hpp"

namespace tessary::server {

struct StatusRouteServices {
  // The profile's folders.
  const storage::TessaryPaths& paths;
  // The node types, catalogue and plug-ins; immutable once published.
  const graph::NodeRegistry& registry;
  // The settings; `load()` reads them afresh.
  settings::ConfigStore& config_store;
  // Null before the queue is built and again after a clean shutdown.
  const std::atomic<std::shared_ptr<jobs::JobQueue>>& jobs;
};

StatusRouteServices status_route_services_of(AppState& state);

struct StatusRouteOptions {
  // From `RouteServicesSlot::family(&status_route_services_of)`.
  FamilyServicesSource<StatusRouteServices> services;
  std::filesystem::path web_root;
  // The service's program folder, reported as "project_root".
  std::filesystem::path project_root;
  bool packaged = false;
  std::shared_ptr<UpdateNoticeChecker> update_notice;  // null: the process's checker
  jobs::JobNotifier notifier;
};

// GET "/", "/api/update-notice", "/api/local-upscale/capability" and
// "/api/health".
void register_status_routes(Router& router, std::shared_ptr<const StatusRouteOptions> options);
// POST "/api/completion-notification".
void install_completion_notifications(Router& router, std::shared_ptr<const StatusRouteOptions> options);

}  // namespace tessary::server
