// fal_profile_admission.hpp — binding a reviewed fal profile plan before a
// managed run is queued.
//
// A plan built from a fal batch-one profile names the profile it was built
// with (`fal_profile`: the route's model and task). Admission binds that tag
// to the route of the plan's exact operation and schema version, then checks
// the operation's binding with the route's model on the targeted node, so a
// plan that names one model and prices another never reaches the queue. A
// plan whose operation is a profile route must carry the tag.
//
// Pure; any request thread may call it.
#pragma once

#include "core/json_text.hpp"

namespace tessary::graph {
class NodeDefinition;
}  // namespace tessary::graph
namespace tessary::providers {
class FalProfiles;
}  // namespace tessary::providers
namespace tessary::managed {
class OperationBindings;
}  // namespace tessary::managed

namespace tessary::server {

// Nothing for a plan that is no fal profile plan; otherwise APIError 422
// "invalid_execution_plan" "The execution plan fal profile is invalid" on
// any failure of the binding. `plan` has passed `validated_execution_plan`.
void bind_fal_profile_plan(const core::Json& plan, const providers::FalProfiles& profiles,
                           const managed::OperationBindings& bindings, const graph::NodeDefinition& definition);

}  // namespace tessary::server
