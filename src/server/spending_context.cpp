#include "server/spending_context.hpp"

#include <algorithm>

#include "core/text_rules.hpp"
#include "server/request_body.hpp"

namespace tessary::server {

using core::Json;

namespace {

std::string shown_name(const std::string& name, std::string_view fallback) {
  const std::string trimmed = core::strip_text(name);
  return core::cut_code_points(trimmed.empty() ? std::string(fallback) : trimmed, SPENDING_NAME_LIMIT);
}

}  // namespace

Json spending_context_for_run(const Json& workflow_graph, const std::vector<Json>& saved_graphs,
                              const std::vector<SpendingProject>& projects,
                              const std::optional<std::string>& requested_project_id) {
  const std::string id = trimmed_text_member(workflow_graph, "id");
  std::string workflow_id;
  std::string workflow_name = "Unsaved Workflow";
  if (!id.empty()) {
    for (const auto& saved : saved_graphs) {
      if (trimmed_text_member(saved, "id") != id) continue;
      workflow_id = id;
      workflow_name =
          shown_name(trimmed_text_member(saved, "name").empty() ? trimmed_text_member(workflow_graph, "name")
                                                                : trimmed_text_member(saved, "name"),
                     "Untitled");
      break;
    }
  }
  std::string project_id;
  std::string project_name = "No Project";
  if (!workflow_id.empty()) {
    std::vector<const SpendingProject*> holding;
    for (const auto& project : projects) {
      if (std::find(project.workflow_ids.begin(), project.workflow_ids.end(), workflow_id) !=
          project.workflow_ids.end()) {
        holding.push_back(&project);
      }
    }
    const SpendingProject* chosen = nullptr;
    const std::string requested = requested_project_id ? core::strip_text(*requested_project_id) : std::string();
    for (const auto* project : holding) {
      if (!requested.empty() && project->id == requested) chosen = project;
    }
    if (chosen == nullptr && holding.size() == 1) chosen = holding.front();
    if (chosen != nullptr) {
      project_id = chosen->id;
      project_name = shown_name(chosen->name, "No Project");
    }
  }
  Json out = Json::object();
  out["workflow_id"] = workflow_id;
  out["workflow_name"] = workflow_name;
  out["project_id"] = project_id;
  out["project_name"] = project_name;
  return out;
}

}  // namespace tessary::server
