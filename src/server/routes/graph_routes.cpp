#include "server/routes/graph_routes.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "graph/graph_analyses.hpp"
#include "jobs/job_queue.hpp"
#include "models/upscale_models.hpp"
#include "plugin_host/plugin_loader.hpp"
#include "providers/fal_model_table.hpp"
#include "providers/provider_models.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/fal_profile_admission.hpp"
#include "server/internal/route_failures.hpp"
#include "server/job_worker.hpp"
#include "server/later_services.hpp"
#include "server/request_body.hpp"
#include "server/run_admission.hpp"
#include "server/spending_context.hpp"
#include "server/tool_graphs.hpp"
#include "workflows/project_catalog.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace tessary::server {

using core::Decimal;
using core::Json;

namespace {

using Clock = std::chrono::steady_clock;

// The graph of a request body: its "graph" object when it has one, else the
// body itself.
graph::GraphPayload graph_of_body(const Json& body, const graph::NodeRegistry& registry) {
  const Json* inner = object_member(body, "graph");
  return graph_from_body(inner != nullptr ? *inner : body, registry);
}

HttpResponse answer(const Json& body) { return json_response(200, core::to_compact_json(body)); }

double milliseconds_since(Clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return std::round(ms * 1000.0) / 1000.0;
}

// The route's services, published once start-up completed.
struct Services {
  std::shared_ptr<const GraphRouteServices> held;
  const GraphRouteServices* operator->() const { return held.get(); }
  CapabilityContext capabilities(const AdmittedDefinitions& definitions) const {
    return CapabilityContext{.registry = held->registry,
                             .definitions = &definitions,
                             .config_store = held->config_store,
                             .paths = &held->paths};
  }
};

using GraphServicesSource = FamilyServicesSource<GraphRouteServices>;

Services services_of(const GraphServicesSource& source) { return Services{source->accepting_work()}; }

void source_trust(const Services& s, const graph::GraphPayload& graph) {
  source_trust_or_error(graph, s->paths, s->config_store, s->source_trust);
}

// The one enqueue that ends every admitting route. The run admission
// admitted travels beside the payload, so the job runs it without
// validating it or looking its definitions up again.
std::string enqueue(const Services& s, Json payload, const AdmittedRunPtr& admitted) {
  const internal::FailureAnswer stopping{.status = 503,
                                         .code = "service_stopping",
                                         .expected = internal::ExpectedFailures::runtime,
                                         .message = "The service is stopping"};
  auto queue = s->jobs.load();
  if (!queue) internal::raise_failure_answer(stopping, RuntimeError("no job queue"));
  return internal::answer_failures_as(stopping, [&] { return queue->enqueue(std::move(payload), admitted); });
}

// Confirmation fields every paid-capable payload carries, written from the
// admitted run.
void put_confirmation(Json& payload, bool paid_confirmed, const AdmittedRun& admitted) {
  payload["paid_confirmed"] = paid_confirmed;
  payload["budget_ceiling_usd"] = admitted.budget.to_string();
  payload[std::string(ADMITTED_TOTAL_KEY)] = admitted.estimate.total.to_fixed(6);
}

AdmittedRunPtr admitted_run(executor::AcceptedGraph accepted, AdmittedDefinitions definitions, PricedEstimate estimate,
                            const Decimal& budget, Json plan = Json()) {
  return std::make_shared<const AdmittedRun>(AdmittedRun{.accepted = std::move(accepted),
                                                         .definitions = std::move(definitions),
                                                         .estimate = std::move(estimate),
                                                         .budget = budget,
                                                         .plan = std::move(plan)});
}

const graph::GraphNode* find_node(const graph::GraphPayload& graph, std::string_view id) {
  for (const auto& node : graph.nodes()) {
    if (node.node_id() == id) return &node;
  }
  return nullptr;
}

bool has_outgoing_edge(const graph::GraphPayload& graph, std::string_view id) {
  for (const auto& edge : graph.edges()) {
    if (edge.source() == id) return true;
  }
  return false;
}

// ---- GET /api/nodes ----------------------------------------------------------

// The node schema never changes while a registry lives (it is built once at
// start-up, plug-ins included), so its text is written once per registry.
struct NodesAnswer {
  std::mutex mutex;
  const graph::NodeRegistry* registry = nullptr;
  std::string text;
};

HttpResponse nodes(const GraphServicesSource& source, NodesAnswer& cached) {
  const Services s = services_of(source);
  std::lock_guard lock(cached.mutex);
  if (cached.registry != &s->registry) {
    Json body = s->registry.to_public_dict();
    body["plugin_directory"] = s->paths.plugins.string();
    body["plugin_reload"] = "restart_required";
    Json errors = Json::array();
    for (const auto& issue : s->plugin_issues) errors.push_back(issue.to_public_dict());
    body["plugin_errors"] = std::move(errors);
    cached.text = core::to_compact_json(body);
    cached.registry = &s->registry;
  }
  return json_response(200, cached.text);
}

// ---- POST /api/graph/validate, /api/graph/estimate -------------------------

HttpResponse validate_graph(const GraphServicesSource& source, HttpRequest& request) {
  const Services s = services_of(source);
  const Json body = json_object_body(request);
  return answer(s->registry.validate_graph(body).to_public_dict());
}

HttpResponse estimate_graph(const GraphServicesSource& source, HttpRequest& request) {
  const Services s = services_of(source);
  const Json body = json_object_body(request);
  auto graph = graph_from_body(body, s->registry);
  const AdmittedDefinitions definitions = definitions_of(s->registry, graph);
  graph = exclude_removed_upscale_models(definitions, graph, &s->paths);
  std::optional<graph::ValidationResult> validation;
  graph = graph::runnable_estimate_graph(s->registry, graph, validation);
  source_trust(s, graph);
  executor::AcceptedGraph accepted = validation ? accepted_or_error(s->registry, graph, std::move(*validation))
                                                : accepted_or_error(s->registry, graph);
  graph = prune_to_checkpoints(definitions, graph, s->paths);
  accepted = accepted_again_if_changed(s->registry, std::move(accepted), graph);
  const Decimal budget = run_budget(graph, s->config_store);
  const Decimal threshold = minimum_spend_threshold_setting(s->config_store);
  return answer(
      priced_estimate(s->executor, accepted, budget, std::nullopt, threshold, threshold_text(s->config_store)).body);
}

// ---- POST /api/node/estimate -------------------------------------------------

constexpr std::string_view NODE_ESTIMATE_REQUIRED = "Node id, type, and parameters are required";
// Seedream 5 Pro by its id or by its edit endpoint saved with or without
// fal's prefix: the one model whose price depends on its references.
bool is_seedream_pro_edit(std::string_view model) {
  const std::string_view route = providers::fal_model("seedream-v5-pro")->image_route;
  return model == "seedream-v5-pro" || model == route ||
         (model.starts_with(providers::FAL_APP_PREFIX) && model.substr(providers::FAL_APP_PREFIX.size()) == route);
}

std::int64_t item_count_of(const Json* value) {
  if (value == nullptr || value->is_null()) return 1;
  std::int64_t count = 0;
  if (value->is_boolean()) {
    count = value->get<bool>() ? 1 : 0;
  } else if (value->is_number_integer()) {
    count = value->get<std::int64_t>();
  } else if (value->is_number_float() && std::isfinite(value->get<double>())) {
    const double number = std::trunc(value->get<double>());
    count = number > 1e6 ? 1000000 : number < -1e6 ? -1000000 : static_cast<std::int64_t>(number);
  } else if (value->is_string()) {
    const std::string text = core::strip_text(value->get<std::string>());
    try {
      std::size_t used = 0;
      count = std::stoll(text, &used);
      if (used != text.size()) throw ValueError("invalid literal for int(): " + text);
    } catch (const std::out_of_range&) {
      count = text.starts_with('-') ? -1 : 1000;
    } catch (const std::invalid_argument&) {
      throw ValueError("invalid literal for int(): " + text);
    }
  } else {
    throw TypeError("Item count must be a number");
  }
  if (count == 0) return 1;
  return std::clamp<std::int64_t>(count, 1, 1000);
}

Json _estimate_node(const Services& s, const Json& body) {
  const std::string node_id = trimmed_text_member(body, "node_id");
  const std::string node_type = trimmed_text_member(body, "node_type");
  const Json* params = object_member(body, "params");
  if (node_id.empty() || node_type.empty() || params == nullptr) {
    throw APIError(422, "invalid_node_estimate", std::string(NODE_ESTIMATE_REQUIRED));
  }
  Json entry;
  Decimal total;
  const graph::NodeDefinition* definition = nullptr;
  std::string assumption;
  internal::answer_failures_as(
      {.code = "invalid_node_estimate",
       .expected = internal::ExpectedFailures::any_error,
       .prefix = "Cannot estimate this node: "},
      [&] {
        const auto& found = s->registry.get(node_type);
        definition = found.get();
        const Json normalized = graph::normalized_legacy_video_provider_params(node_type, *params);
        const core::Mapping resolved = definition->resolve_params(core::value_from_json(normalized).as_mapping());
        const std::int64_t items = item_count_of(find_member(body, "item_count"));
        bool seedream_without_reference = false;
        if (boolean_member(body, "reference_input_connected") == false) {
          if (const core::Value* model = resolved.find("model"); model != nullptr && model->is_text()) {
            seedream_without_reference = is_seedream_pro_edit(model->as_text());
          }
        }
        const core::Mapping no_inputs;
        const Decimal unit = seedream_without_reference ? definition->estimate_cost(resolved, &no_inputs)
                                                        : definition->estimate_cost(resolved);
        total = unit * Decimal(items);
        const bool input_dependent = static_cast<bool>(definition->fields().input_cost_estimator);
        assumption = seedream_without_reference ? "no_reference_input"
                     : input_dependent          ? "conservative_without_connected_inputs"
                                                : "parameters_only";
        const std::string shown = total.to_fixed(6);
        entry = Json::object();
        entry["node_id"] = node_id;
        entry["node_type"] = node_type;
        entry["label"] = definition->label();
        entry["item_count"] = items;
        entry["cached_items"] = 0;
        entry["billable_items"] = items;
        entry["estimated_usd"] = shown;
        entry["potential_usd"] = shown;
        entry["exact"] = false;
        entry["input_dependent"] = input_dependent;
        entry["input_assumption"] = assumption;
      });
  Json out = Json::object();
  out["exact"] = false;
  out["total_usd"] = total.to_fixed(6);
  out["paid_nodes"] = Json::array();
  if (definition->is_paid()) out["paid_nodes"].push_back(std::move(entry));
  out["minimum_spend_threshold_usd"] = threshold_text(s->config_store);
  return out;
}

Json _estimate_nodes(const Services& s, const Json& body, std::string_view request_id) {
  const Json* items = array_member(body, "items");
  if (items == nullptr || items->empty() || items->size() > 64) {
    throw APIError(422, "invalid_node_estimate", "Batch must contain between 1 and 64 items");
  }
  Json answers = Json::array();
  for (const auto& item : *items) {
    Json element = Json::object();
    try {
      if (!item.is_object()) throw APIError(422, "invalid_node_estimate", std::string(NODE_ESTIMATE_REQUIRED));
      element["status"] = 200;
      element["body"] = _estimate_node(s, item);
    } catch (const APIError& error) {
      element["status"] = error.status_code();
      element["body"] = core::parse_json(api_error_body(error, request_id));
    }
    answers.push_back(std::move(element));
  }
  Json out = Json::object();
  out["items"] = std::move(answers);
  return out;
}

bool batch_query(std::string_view query) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair == "batch=1") return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

HttpResponse estimate_node(const GraphServicesSource& source, HttpRequest& request) {
  const Services s = services_of(source);
  const Json body = json_object_body(request);
  if (batch_query(request.query)) return answer(_estimate_nodes(s, body, request.diagnostic_request_id));
  return answer(_estimate_node(s, body));
}

// ---- POST /api/run -----------------------------------------------------------

// What the run route learned of the workflow's attribution.
struct Attribution {
  Json context;
  bool available = true;
};

Attribution attribute_spending(const Services& s, const Json& workflow, const Json& body) {
  Attribution out;
  std::vector<Json> saved;
  const std::string id = trimmed_text_member(workflow, "id");
  if (!id.empty()) {
    try {
      if (s->library.has_current_artifact(id)) {
        Json entry = Json::object();
        entry["id"] = id;
        const std::string name = trimmed_text_member(workflow, "name");
        entry["name"] = name.empty() ? "Untitled" : name;
        saved.push_back(std::move(entry));
      } else if (id.starts_with("legacy_")) {
        try {
          saved.push_back(s->library.artifact(id));
        } catch (const workflows::GraphNotFoundError&) {
        }
      }
    } catch (const KeyError&) {
      saved.clear();
    } catch (const OSError&) {
      out.available = false;
    } catch (const TypeError&) {
      out.available = false;
    } catch (const ValueError&) {
      out.available = false;
    }
  }
  // A catalogue that cannot be read leaves the run unattributed to a project.
  std::vector<SpendingProject> projects;
  try {
    for (const Json& project : s->projects.list()) {
      SpendingProject entry{project["id"].get<std::string>(), project["name"].get<std::string>(), {}};
      for (const auto& workflow_id : project["workflow_ids"])
        entry.workflow_ids.push_back(workflow_id.get<std::string>());
      projects.push_back(std::move(entry));
    }
  } catch (const Error&) {
    projects.clear();
    out.available = false;
  }
  std::optional<std::string> requested;
  if (const std::string* project = text_member(body, "spending_project_id")) requested = *project;
  try {
    out.context = spending_context_for_run(workflow, saved, projects, requested);
  } catch (const Error&) {
    out.context = spending_context_for_run(workflow, {}, {}, std::nullopt);
    out.available = false;
  }
  return out;
}

HttpResponse run_graph(const GraphServicesSource& source, HttpRequest& request) {
  const Services s = services_of(source);
  const Json body = json_object_body(request);
  const auto& registry = s->registry;

  // 1. Parse.
  graph::GraphPayload graph = graph_of_body(body, registry);
  const graph::GraphPayload parsed = graph;
  const Json* given_workflow = nullptr;
  if (object_member(body, "graph") != nullptr) {
    const Json* given = find_member(body, "workflow");
    if (given != nullptr && given->is_object()) {
      internal::answer_failures_as(
          {.code = "invalid_workflow_graph", .expected = internal::ExpectedFailures::any_error},
          [&] { graph::GraphPayload::from_payload(*given); });
      given_workflow = given;
    } else if (given != nullptr && !given->is_null()) {
      throw APIError(422, "invalid_workflow_graph", "Workflow metadata must be a graph object");
    }
  }
  Json workflow = given_workflow != nullptr ? *given_workflow : parsed.to_public_dict();
  // Every definition this request and its job read: the graph's and the
  // workflow's that travels with it.
  AdmittedDefinitions definitions = definitions_of(registry, parsed, given_workflow);

  // 2. Target.
  const std::optional<std::string> target = stop_at_header(request);
  if (target) graph = prune_to_target(graph, *target);

  // 3. Source trust.
  const auto source_started = Clock::now();
  source_trust(s, graph);
  const double source_ms = milliseconds_since(source_started);

  // 4. Execution plan.
  const Json plan = validated_execution_plan(find_member(body, "execution_plan"), target);
  if (!plan.is_null()) {
    const graph::GraphNode* node = target ? find_node(graph, *target) : nullptr;
    const std::string* plan_type = text_member(plan, "node_type");
    if (node == nullptr || plan_type == nullptr || *plan_type != node->type_id()) {
      throw APIError(422, "invalid_execution_plan", "The execution plan node type does not match the targeted node");
    }
    if (const graph::NodeDefinition* definition = definitions.of(*node)) {
      bind_fal_profile_plan(plan, *s->provider_models.fal_profiles, s->operation_bindings, *definition);
    }
  }

  // 5. Capabilities.
  Json capability_warnings = Json::array();
  if (target) {
    graph = force_paid_target_generation(definitions, graph, *target);
    capabilities_or_error(s.capabilities(definitions), graph);
  } else {
    graph = exclude_unavailable_capabilities(s.capabilities(definitions), graph, std::nullopt, &capability_warnings);
    if (!capability_warnings.is_array()) capability_warnings = Json::array();
  }

  // The nodes unchecked here because they cannot run, and why: the run's
  // events give the reason instead of calling them unchecked.
  Json unavailable_nodes = Json::object();
  for (const Json& warning : capability_warnings) {
    const std::string* node_id = text_member(warning, "node_id");
    const std::string* message = text_member(warning, "message");
    if (node_id != nullptr && message != nullptr && !unavailable_nodes.contains(*node_id))
      unavailable_nodes[*node_id] = *message;
  }

  // 6-9.
  std::set<std::string> unchecked_before;
  for (const auto& node : graph.nodes()) {
    if (node.run_excluded()) unchecked_before.insert(node.node_id());
  }
  graph = exclude_removed_upscale_models(definitions, graph, &s->paths, true);
  for (const auto& node : graph.nodes()) {
    if (node.run_excluded() && !unchecked_before.contains(node.node_id()))
      unavailable_nodes[node.node_id()] = std::string(models::REMOVED_MODEL_MESSAGE);
  }
  executor::AcceptedGraph accepted = accepted_or_error(registry, graph);
  cache_checkpoints_or_error(definitions, graph, s->paths);
  graph = prune_to_checkpoints(definitions, graph, s->paths);
  accepted = accepted_again_if_changed(registry, std::move(accepted), graph);

  // 10-14. Money and confirmations, from one reading of the settings.
  const settings::TessaryConfig config = s->config_store.load();
  const Decimal budget = run_budget(graph, config);
  const Decimal threshold = minimum_spend_threshold_setting(config);
  const bool paid_header = header_confirmed(request, PAID_CONFIRMED_HEADER);
  const bool budget_header = header_confirmed(request, BUDGET_CONFIRMED_HEADER);
  const auto paid_started = Clock::now();
  PricedEstimate estimate =
      priced_estimate(s->executor, accepted, budget, target, threshold, threshold_text(config));
  estimate = ensure_paid_target_estimate(definitions, graph, target, estimate, threshold);
  const double paid_ms = milliseconds_since(paid_started);
  const Decimal ceiling = confirmed_budget(estimate, budget, budget_header,
                                           "This run exceeds the graph budget. Continue with this one run?");
  const bool paid_confirmed =
      paid_confirmed_or_error(estimate.body, paid_header, "Confirm the paid nodes before this run starts");

  // 15-16.
  const std::string lane = job_lane(definitions, graph, &estimate.body);
  const bool automatic = automatic_run(request);
  const bool reactive_target_run = automatic && target && is_true_member(body, "reactive_target");

  // 17-18. Attribution and enqueue.
  const auto queue_started = Clock::now();
  const Attribution attribution = attribute_spending(s, workflow, body);
  // Room for every member, so the graphs written first are never copied.
  Json payload = core::reserved_object(16);
  payload["kind"] = "run";
  // A graph that admission left as it was has the public form written above.
  payload["graph"] = given_workflow == nullptr && graph == parsed ? workflow : graph.to_public_dict();
  payload["stop_at"] = target ? Json(*target) : Json(nullptr);
  payload["queue_lane"] = lane;
  payload["request_id"] = request.diagnostic_request_id;
  payload["workflow"] = std::move(workflow);
  payload["spending_context"] = attribution.context;
  payload["preview_node_ids"] = reactive_target_run ? Json::array({*target}) : Json(nullptr);
  payload["auto_export_node_id"] = target ? Json(*target) : Json(nullptr);
  payload["auto_export"] = boolean_member(body, "auto_export") != false;
  payload["notify"] = !(automatic || silent_run(request));
  payload["execution_plan"] = plan;
  const AdmittedRunPtr admitted =
      admitted_run(std::move(accepted), std::move(definitions), std::move(estimate), ceiling, plan);
  put_confirmation(payload, paid_confirmed, *admitted);
  if (!unavailable_nodes.empty()) payload[std::string(UNAVAILABLE_NODES_KEY)] = std::move(unavailable_nodes);
  const std::string job_id = enqueue(s, std::move(payload), admitted);
  const double queue_ms = milliseconds_since(queue_started);

  Json out = core::reserved_object(7);
  out["job_id"] = job_id;
  out["estimate"] = admitted->estimate.body;
  out["target_node_id"] = target ? Json(*target) : Json(nullptr);
  out["queue_lane"] = lane;
  out["spending_attribution_status"] = attribution.available ? "available" : "unavailable";
  out["capability_warnings"] = capability_warnings;
  Json timing = Json::object();
  timing["source_checks"] = source_ms;
  timing["paid_estimation"] = paid_ms;
  timing["queue_acceptance"] = queue_ms;
  out["submission_timing_ms"] = std::move(timing);
  return answer(out);
}

// ---- POST /api/preview -------------------------------------------------------

HttpResponse preview(const GraphServicesSource& source, HttpRequest& request) {
  const Services s = services_of(source);
  const Json body = json_object_body(request);
  const auto& registry = s->registry;
  const Json* inner = object_member(body, "graph");
  const std::string* node_id_value = nonempty_text_member(body, "node_id");
  if (inner == nullptr || node_id_value == nullptr) {
    throw APIError(422, "invalid_preview", "Preview requires a graph and selected node");
  }
  const std::string node_id = *node_id_value;
  auto graph = prune_to_target(graph_from_body(*inner, registry), node_id);
  AdmittedDefinitions definitions = definitions_of(registry, graph);
  source_trust(s, graph);
  capabilities_or_error(s.capabilities(definitions), graph);
  graph = exclude_removed_upscale_models(definitions, graph, &s->paths, true);
  executor::AcceptedGraph accepted = accepted_or_error(registry, graph);
  const Decimal budget = run_budget(graph, s->config_store);
  const Decimal threshold = minimum_spend_threshold_setting(s->config_store);
  const bool paid_header = header_confirmed(request, PAID_CONFIRMED_HEADER);
  const bool budget_header = header_confirmed(request, BUDGET_CONFIRMED_HEADER);
  PricedEstimate estimate =
      priced_estimate(s->executor, accepted, budget, node_id, threshold, threshold_text(s->config_store));
  const Decimal ceiling =
      confirmed_budget(estimate, budget, budget_header, "This preview exceeds the graph budget. Continue?");
  const bool paid_confirmed =
      paid_confirmed_or_error(estimate.body, paid_header, "Confirm the paid nodes before this preview starts");
  const std::string lane = job_lane(definitions, graph, &estimate.body);
  Json payload = Json::object();
  payload["kind"] = "preview";
  payload["graph"] = graph.to_public_dict();
  payload["stop_at"] = node_id;
  payload["queue_lane"] = lane;
  payload["request_id"] = request.diagnostic_request_id;
  const AdmittedRunPtr admitted =
      admitted_run(std::move(accepted), std::move(definitions), std::move(estimate), ceiling);
  put_confirmation(payload, paid_confirmed, *admitted);
  const std::string job_id = enqueue(s, std::move(payload), admitted);
  Json out = Json::object();
  out["job_id"] = job_id;
  out["estimate"] = admitted->estimate.body;
  out["queue_lane"] = lane;
  return answer(out);
}

// ---- POST /api/live-preview --------------------------------------------------

HttpResponse live_preview(const GraphServicesSource& source, HttpRequest& request) {
  const Services s = services_of(source);
  const Json body = json_object_body(request);
  const auto& registry = s->registry;

  // 1.
  graph::GraphPayload graph = graph_of_body(body, registry);
  Json workflow = graph.to_public_dict();
  const Json* given_workflow = nullptr;
  std::optional<std::string> target;
  if (object_member(body, "graph") != nullptr) {
    given_workflow = object_member(body, "workflow");
    if (given_workflow != nullptr) workflow = *given_workflow;
    if (const std::string* node = nonempty_text_member(body, "node_id")) target = *node;
  } else {
    target = stop_at_header(request);
  }
  AdmittedDefinitions definitions = definitions_of(registry, graph, given_workflow);

  // 2. The target: present, registered, reactive.
  bool terminal = false;
  if (target) {
    const graph::GraphNode* node = find_node(graph, *target);
    if (node == nullptr) {
      throw APIError(422, "unknown_live_preview_target", "Live preview target " + *target + " does not exist");
    }
    const graph::NodeDefinition* definition = definitions.of(*node);
    if (definition == nullptr) {
      // A type no one registered (a plug-in that failed to load): validation
      // names the problem.
      validation_or_error(registry, graph);
      throw APIError(422, "invalid_graph", "The graph has validation errors");
    }
    if (!definition->fields().reactive) {
      throw APIError(409, "live_preview_not_reactive", definition->label() + " does not support targeted live updates");
    }
    terminal = !has_outgoing_edge(graph, *target);
    graph = prune_to_target(graph, *target);
  }

  // 3.
  source_trust(s, graph);
  capabilities_or_error(s.capabilities(definitions), graph);
  graph = exclude_removed_upscale_models(definitions, graph, &s->paths, true);
  executor::AcceptedGraph accepted = accepted_or_error(registry, graph);
  cache_checkpoints_or_error(definitions, graph, s->paths);
  graph = prune_to_checkpoints(definitions, graph, s->paths);
  accepted = accepted_again_if_changed(registry, std::move(accepted), graph);

  // 4.
  for (const auto& node : graph.nodes()) {
    const graph::NodeDefinition* definition = definitions.of(node);
    if (definition != nullptr && definition->slow()) {
      throw APIError(409, "live_preview_slow", "Slow local model nodes run through the accelerator queue");
    }
  }

  // 5. Live previews never pay.
  const Decimal budget = run_budget(graph, s->config_store);
  const Decimal threshold = minimum_spend_threshold_setting(s->config_store);
  PricedEstimate estimate =
      priced_estimate(s->executor, accepted, budget, std::nullopt, threshold, threshold_text(s->config_store));
  if (estimate.total.sign() > 0) {
    throw APIError(409, "live_preview_paid",
                   "Live preview paused because this change would submit a paid provider request");
  }

  // 6.
  Json payload = Json::object();
  payload["kind"] = "live_preview";
  payload["graph"] = graph.to_public_dict();
  payload["queue_lane"] = std::string(GENERAL_LANE);
  payload["request_id"] = request.diagnostic_request_id;
  payload["workflow"] = workflow;
  payload["auto_export_node_id"] = target ? Json(*target) : Json(nullptr);
  payload["reactive_auto_export"] = target.has_value() && terminal;
  payload["notify"] = false;
  const AdmittedRunPtr admitted =
      admitted_run(std::move(accepted), std::move(definitions), std::move(estimate), budget);
  put_confirmation(payload, false, *admitted);
  const std::string job_id = enqueue(s, std::move(payload), admitted);
  Json out = Json::object();
  out["job_id"] = job_id;
  out["estimate"] = admitted->estimate.body;
  out["target_node_id"] = target ? Json(*target) : Json(nullptr);
  out["auto_export"] = target.has_value() && terminal;
  out["queue_lane"] = std::string(GENERAL_LANE);
  return answer(out);
}

// ---- POST /api/tool/{op_type} ------------------------------------------------

HttpResponse run_tool(const GraphServicesSource& source, HttpRequest& request) {
  const std::string op_type = request.path_params["op_type"];
  if (!is_tool_op_type(op_type)) throw APIError(404, "unknown_tool", "Unknown tool");
  const Services s = services_of(source);
  const Json body = json_object_body(request);
  const auto& registry = s->registry;
  const Decimal budget = s->config_store.load()->budget_ceiling;
  const Decimal threshold = minimum_spend_threshold_setting(s->config_store);
  const ToolGraph tool = build_tool_graph(op_type, body, budget);
  const auto graph = graph_from_body(tool.graph, registry);
  AdmittedDefinitions definitions = definitions_of(registry, graph);
  source_trust(s, graph);
  capabilities_or_error(s.capabilities(definitions), graph);
  executor::AcceptedGraph accepted = accepted_or_error(registry, graph);
  const bool paid_header = header_confirmed(request, PAID_CONFIRMED_HEADER);
  const bool budget_header = header_confirmed(request, BUDGET_CONFIRMED_HEADER);
  PricedEstimate estimate =
      priced_estimate(s->executor, accepted, budget, tool.op_node_id, threshold, threshold_text(s->config_store));
  const Decimal ceiling = confirmed_budget(estimate, budget, budget_header,
                                           "This tool run exceeds the budget. Continue with this one run?");
  const bool paid_confirmed =
      paid_confirmed_or_error(estimate.body, paid_header, "Confirm the paid Generate Edits engine before it starts");
  const std::string lane = job_lane(definitions, graph, &estimate.body);
  const Json public_graph = graph.to_public_dict();
  Json payload = Json::object();
  payload["kind"] = "tool";
  payload["graph"] = public_graph;
  payload["stop_at"] = tool.op_node_id;
  payload["queue_lane"] = lane;
  payload["request_id"] = request.diagnostic_request_id;
  payload["auto_export_node_id"] = tool.op_node_id;
  const AdmittedRunPtr admitted =
      admitted_run(std::move(accepted), std::move(definitions), std::move(estimate), ceiling);
  put_confirmation(payload, paid_confirmed, *admitted);
  const std::string job_id = enqueue(s, std::move(payload), admitted);
  Json out = Json::object();
  out["job_id"] = job_id;
  out["op_node_id"] = tool.op_node_id;
  out["estimate"] = admitted->estimate.body;
  out["graph"] = public_graph;
  out["queue_lane"] = lane;
  return answer(out);
}

}  // namespace

GraphRouteServices graph_route_services_of(AppState& state) {
  return {
      .paths = required_service(state.paths, "profile paths"),
      .registry = required_service(state.registry, "node registry"),
      .plugin_issues = state.plugin_issues,
      .executor = required_service(state.executor, "graph executor"),
      .config_store = required_service(state.config_store, "settings store"),
      .source_trust = required_service(state.source_trust, "source trust store"),
      .library = required_service(state.library, "workflow library"),
      .projects = required_service(state.projects, "project catalogue"),
      .jobs = state.jobs,
      .operation_bindings = required_service(state.operation_bindings, "operation bindings"),
      .provider_models = required_service(state.provider_models, "provider documents"),
  };
}

void register_graph_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  const GraphServicesSource state = route_services_slot.family(&graph_route_services_of);
  router.get("/api/nodes",
             [state, cached = std::make_shared<NodesAnswer>()](HttpRequest&) { return nodes(state, *cached); });
  router.post("/api/graph/validate", [state](HttpRequest& r) { return validate_graph(state, r); });
  router.post("/api/graph/estimate", [state](HttpRequest& r) { return estimate_graph(state, r); });
  router.post("/api/node/estimate", [state](HttpRequest& r) { return estimate_node(state, r); });
  router.post("/api/run", [state](HttpRequest& r) { return run_graph(state, r); });
  router.post("/api/preview", [state](HttpRequest& r) { return preview(state, r); });
  router.post("/api/live-preview", [state](HttpRequest& r) { return live_preview(state, r); });
  router.post("/api/tool/{op_type}", [state](HttpRequest& r) { return run_tool(state, r); });
}

}  // namespace tessary::server
