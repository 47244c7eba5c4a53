// graph_analyses.hpp — two small analyses of a saved graph that runs and
// estimates need besides validation.
//
// The runnable part of a canvas. While the user edits, the interface prices
// the whole canvas again and again, and a canvas being edited is often
// invalid in some corner although the Run action would still run every
// complete group of nodes. `runnable_estimate_graph` reduces a graph to that
// part with the interface's run-group rules: drop unconnected source-only
// nodes (`source_only` definitions), keep the graph when it is valid, else keep the union of the valid
// groups (a terminal node with all its ancestors). It relaxes no rule: the
// result is validated and priced like any graph the user runs.
//
// Prompts known only while running. A managed run executes against a plan the
// user reviewed and froze; when the reviewed node's prompt is produced during
// the same run (a text agent's answer, or the text a prompt flipper selects,
// possibly through text routers), the frozen plan cannot hold the final
// prompt. `prompt_requires_runtime_binding` says whether that is so, and
// `bind_runtime_prompt` copies only the prompt resolved at run time into a
// copy of the plan; operation, prices and assets stay as reviewed.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_registry.hpp"

namespace tessary::graph {

// Edge id -> number of items the edge delivered so far in a run.
using EdgeItemCounts = std::map<std::string, std::int64_t, std::less<>>;

GraphPayload runnable_estimate_graph(const NodeRegistry& registry, const GraphPayload& graph);
// The same, also handing out the validation of the graph it returns (the
// reduction has to validate it anyway), so the caller need not repeat it.
GraphPayload runnable_estimate_graph(const NodeRegistry& registry, const GraphPayload& graph,
                                     std::optional<ValidationResult>& validation);

// True when an edge into the target's "prompt" port comes from a node that
// generates its text while the graph runs: a text writer without a stored
// answer (`replays_cached_text`), reached directly, through nodes passing text
// on (`passes_text_through`, or routing their input value), or through the
// input a prompt flipper (`selects_text_by_index`) selects by its item counts.
// Disabled and unchecked nodes and nodes of unknown types never generate;
// without counts a flipper's choice is unknown and answers false.
bool prompt_requires_runtime_binding(const NodeRegistry& registry, const GraphPayload& graph, std::string_view target,
                                     const std::optional<EdgeItemCounts>& counts = std::nullopt);

// A copy of `plan` with "provider_inputs"."prompt" replaced by `prompt` when
// the plan is an object for `node_id` whose provider inputs hold a prompt;
// otherwise the plan unchanged.
core::Json bind_runtime_prompt(const core::Json& plan, std::string_view node_id, std::string_view prompt);

}  // namespace tessary::graph
