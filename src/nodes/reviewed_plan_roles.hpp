// reviewed_plan_roles.hpp — how each built-in provider type is checked
// against the reviewed plan of a managed run.
//
// The plan check in the account library asks a definition's `reviewed_plan`
// role, never its type id: which prompt form the plan must carry, the role
// its image is declared under, whether it is a Text Agent, how its price is
// recomputed. The roles are fixed data of the catalogue, given here to the
// declarations once they are built.
//
// Pure; any thread may call it.
#pragma once

#include "graph/node_definition.hpp"

namespace tessary::nodes {

// The definition with its reviewed-plan role completed from the table (the
// model rule and OpenAI image role its declaration chose are kept); the
// same definition for a type the table does not name.
graph::NodeDefinitionPtr with_reviewed_plan_role(const graph::NodeDefinitionPtr& definition);

}  // namespace tessary::nodes
