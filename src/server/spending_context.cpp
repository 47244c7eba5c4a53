/*
 * Works out the record in two steps, workflow first and project second. The project step runs only
 * when the first one matched the graph's id to a saved graph, so an unsaved workflow never carries
 * a project. Nothing is kept between calls.
 */
#include "server/spending_context.hpp"

#include <algorithm>

#include "core/text_rules.hpp"
#include "executor/spending_recorder.hpp"
#include "server/request_body.hpp"

namespace tessary::server {

using core::Json;

namespace {

// A name by the spend label rule (white space collapsed, cut, `fallback`
// when empty).
std::string shown_name(const std::string& name, std::string_view fallback) {
  const Json text(name);
  return executor::spend_label(&text, fallback);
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
      // The first saved graph with this id wins, and the search stops there.
      if (trimmed_text_member(saved, "id") != id) continue;
      workflow_id = id;
      // The posted graph's name is the one the user sees now; the saved
      // record's stands in only when the graph carries none.
      const Json posted(trimmed_text_member(workflow_graph, "name"));
      // The empty fallback lets a missing name show up as empty here, so that the saved record's
      // name is tried before "Untitled".
      workflow_name = executor::spend_label(&posted, "");
      if (workflow_name.empty()) workflow_name = shown_name(trimmed_text_member(saved, "name"), "Untitled");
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
    // A requested project that does not hold the workflow is ignored rather than refused: with one
    // holder, that holder is used. With two holders and no matching request nothing is chosen, and
    // the run stays under "No Project".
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
