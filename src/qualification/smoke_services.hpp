// smoke_services.hpp — what the smoke checks use of a started application.
//
// The checks run on the launcher's thread while the service serves on its
// own; besides loopback HTTP they reach the application's stores directly,
// as one struct of references taken once after start-up. Every store is
// shared with the service and safe to call from any thread.
#pragma once

#include <filesystem>
#include <vector>

namespace tessary::storage {
struct TessaryPaths;
class PackagedContracts;
}  // namespace tessary::storage
namespace tessary::settings {
class ConfigStore;
}  // namespace tessary::settings
namespace tessary::workflows {
class VersionedGraphLibrary;
}  // namespace tessary::workflows
namespace tessary::executor {
class GraphExecutor;
}  // namespace tessary::executor
namespace tessary::graph {
class NodeRegistry;
}  // namespace tessary::graph
namespace tessary::plugin_host {
struct PluginIssue;
}  // namespace tessary::plugin_host
namespace tessary::managed {
class OperationBindings;
}  // namespace tessary::managed
namespace tessary::server {
struct AppState;
}  // namespace tessary::server

namespace tessary::qualification {

struct SmokeServices {
  const storage::TessaryPaths& paths;
  settings::ConfigStore& config_store;
  const workflows::VersionedGraphLibrary& library;
  const executor::GraphExecutor& executor;
  const graph::NodeRegistry& registry;
  const std::vector<plugin_host::PluginIssue>& plugin_issues;
  storage::PackagedContracts& contracts;
  const managed::OperationBindings& operation_bindings;
  // The package's resource folder (web/, external_plugins/, release-fixtures/).
  std::filesystem::path resource_root;
};

// The services of a started application; RuntimeError "Kiv's local service
// is not ready for its smoke checks." when start-up left one out.
SmokeServices smoke_services_of(server::AppState& state);

}  // namespace tessary::qualification
