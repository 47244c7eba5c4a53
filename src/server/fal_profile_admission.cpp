/*
 * Checks that a plan's profile tag and its operation belong together before the plan may go on.
 * The operation's id and version select the route, the tag is bound to it, and the resulting model
 * is used to check the operation binding.
 */
#include "server/fal_profile_admission.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "managed/operation_bindings.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/value.hpp"
#include "graph/node_definition.hpp"
#include "providers/fal_profiles.hpp"
#include "server/api_error.hpp"

namespace tessary::server {

void bind_fal_profile_plan(const core::Json& plan, const providers::FalProfiles& profiles,
                           const managed::OperationBindings& bindings, const graph::NodeDefinition& definition) {
  const core::Json* tag = core::find_member(plan, "fal_profile");
  const core::Json* operation = core::find_member(plan, "operation");
  const core::Json* id = operation != nullptr ? core::find_member(*operation, "id") : nullptr;
  const core::Json* version = operation != nullptr ? core::find_member(*operation, "schema_version") : nullptr;
  if (id == nullptr || version == nullptr) return;  // refused by the plan's shape check
  // An id that is no string cannot be looked up and counts as no profile route.
  const bool profile_route = id->is_string() && profiles.operation(id->get_ref<const std::string&>(), *version);
  // Only a plan with neither side leaves here; a tag alone or a route alone goes on to the
  // binding.
  if (tag == nullptr && !profile_route) return;
  try {
    const providers::FalProfiles::BoundRoute bound = profiles.bound_profile(
        core::Json{{"operation_id", *id}, {"operation_schema_version", *version}}, tag != nullptr ? *tag : core::Json());
    // The model comes from the bound route, not from the plan.
    core::Mapping params;
    params.set("model", core::Value(bound.model));
    bindings.validate_execution_operation_binding(plan, params, definition);
  } catch (const Error&) {
    throw APIError(422, "invalid_execution_plan", "The execution plan fal profile is invalid");
  }
}

}  // namespace tessary::server
