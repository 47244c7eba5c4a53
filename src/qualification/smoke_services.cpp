/*
 * Gathers the parts of a started application that the smoke checks use into one struct. Null
 * members are ruled out first, so the dereferences that follow are valid, and the resource folder
 * is looked up at the call.
 */
#include "qualification/smoke_services.hpp"

#include "core/error.hpp"
#include "server/app_state.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::qualification {

SmokeServices smoke_services_of(server::AppState& state) {
  if (!state.paths || !state.config_store || !state.library || !state.executor || !state.registry || !state.contracts ||
      !state.operation_bindings) {
    throw RuntimeError("Kiv's local service is not ready for its smoke checks.");
  }
  // The references are usable only while state keeps the objects they point to.
  return SmokeServices{.paths = *state.paths,
                       .config_store = *state.config_store,
                       .library = *state.library,
                       .executor = *state.executor,
                       .registry = *state.registry,
                       .plugin_issues = state.plugin_issues,
                       .contracts = *state.contracts,
                       .operation_bindings = *state.operation_bindings,
                       .resource_root = storage::resource_root()};
}

}  // namespace tessary::qualification
