// config_routes.hpp — the settings document and the provider keys over HTTP.
//
//   GET  /api/config                              the public settings
//   POST /api/config                              {changes} applied; the public settings after
//   POST /api/config/unlock-provider-keys         reveal stored provider keys
//   POST /api/config/lock-provider-keys           hide them again
//
// The public settings are the store's public form (each provider key only as
// `<name>_configured`, `<name>_masked` and `<name>_source`, never its text)
// with the reveal state, the data and temporary folders, the start-up's
// storage migration record and the account client's public summary. Every
// answer carries "Cache-Control: no-store", and no route logs a body.
//
// A change never touches `automatic_error_reports` (the diagnostics
// preference routes own it); a body carrying only that changes nothing.
//
// The credential store of this system (the Secret Service) keeps no reveal
// state: provider keys are never revealed, and unlock and lock answer 409
// before looking at the key they name.
//
// Threads: any request thread; the settings store serialises its changes,
// and the migration record is read under its own mutex.
#pragma once

#include <mutex>

#include "core/json_text.hpp"
#include "server/route_services.hpp"
#include "server/router.hpp"

namespace tessary::account {
class KivAccountClient;
}
namespace tessary::settings {
class ConfigStore;
}
namespace tessary::storage {
struct TessaryPaths;
}

namespace tessary::server {

struct ConfigRouteServices {
  const storage::TessaryPaths& paths;
  settings::ConfigStore& config_store;
  account::KivAccountClient& kiv_account_client;
  // The storage migration record and the mutex its writers hold.
  const core::Json& storage_migration;
  std::mutex& storage_migration_mutex;
};

ConfigRouteServices config_route_services_of(AppState& state);

void register_config_routes(Router& router, const RouteServicesSlot& route_services_slot);

}  // namespace tessary::server
