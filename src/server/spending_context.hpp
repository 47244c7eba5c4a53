// spending_context.hpp — which workflow and project a run's spend belongs to.
//
// `spending_context_for_run` is a pure function of what the run route read
// from the workflow library and the project catalogue: the workflow keeps its
// id only when it is among the saved graphs (else the id is empty and the name
// "Unsaved Workflow"); the project is the requested one when the workflow
// belongs to it, else the only project it belongs to, else "No Project".
// Names are trimmed and cut to 160 characters. Any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace tessary::server {

inline constexpr std::size_t SPENDING_NAME_LIMIT = 160;

// One project of the catalogue: its id, name and the workflow ids it holds.
struct SpendingProject {
  std::string id;
  std::string name;
  std::vector<std::string> workflow_ids;
};

// `saved_graphs` are objects with "id" and "name". Answers {"workflow_id",
// "workflow_name", "project_id", "project_name"}.
core::Json spending_context_for_run(const core::Json& workflow_graph, const std::vector<core::Json>& saved_graphs,
                                    const std::vector<SpendingProject>& projects,
                                    const std::optional<std::string>& requested_project_id);

}  // namespace tessary::server
