#include "server/routes/graph_routes.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <span>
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

// ---- POST /api/graph/validate -----------------------------------------------

HttpResponse validate_graph(const GraphServicesSource& source, HttpRequest& request) {
  const Services s = services_of(source);
  const Json body = json_object_body(request);
  return answer(s->registry.validate_graph(body).to_public_dict());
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

// ---- a run's spending attribution -------------------------------------------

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

// ---- admission: its state, its step type and the driver ---------------------

// An admitting route is a table of named steps, run in order over one
// admission state: each step reads what the steps before it left there and
// adds what it decides. A step refuses by raising its APIError, which ends
// the admission as it was raised (status, code, message and extra fields):
// no later step runs and nothing is queued. The route itself only reads the
// request into the state, runs its table and answers from the state.

struct Admission;

// One admission step: its name, as the route tables list it, and its one
// implementation.
struct AdmissionStep {
  constexpr AdmissionStep(std::string_view step_name, void (*step)(Admission&)) : name(step_name), run(step) {}
  bool operator==(const AdmissionStep&) const = default;

  std::string_view name;
  void (*run)(Admission&);
};

// Room for the longest route table's step times.
constexpr std::size_t MOST_STEPS = 32;

// The messages a route's budget and paid confirmations refuse with.
struct ConfirmationMessages {
  std::string_view budget;
  std::string_view paid;
};

struct Admission {
  // The services first (503 before start-up completed), then the body (the
  // framework's 422 for one that is not a JSON object).
  Admission(const GraphServicesSource& source, HttpRequest& http_request, ConfirmationMessages messages = {},
            std::string_view tool_op_type = {})
      : s(services_of(source)),
        request(http_request),
        body(json_object_body(http_request)),
        confirmations(messages),
        op_type(tool_op_type) {}
  // Steps keep pointers into the body.
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // The request, as the route read it.
  const Services s;
  const HttpRequest& request;
  const Json body;
  const ConfirmationMessages confirmations;
  // The tool route's operation type, checked by the route.
  const std::string_view op_type;

  // The graph as the steps so far shaped it; for a run also as it was parsed.
  std::optional<graph::GraphPayload> graph = {};
  std::optional<graph::GraphPayload> parsed = {};
  // The workflow graph a run or live preview keeps, and the body's own
  // "workflow" object when it sent one beside the graph.
  Json workflow = {};
  const Json* given_workflow = nullptr;
  // The node a run, preview or tool run aims at; none for a whole graph.
  std::optional<std::string> target = {};
  // Live preview: no edge of the submitted graph leaves the target.
  bool terminal = false;
  AdmittedDefinitions definitions = {};
  // Run: the bound execution plan, null without one.
  Json plan = {};
  // Run: the lenient capability check's warnings. Every node the steps left
  // out because it cannot run here, with why (a run's payload carries them,
  // so its events give the reason).
  Json capability_warnings = Json::array();
  Json unavailable_nodes = Json::object();
  // Estimate: the validation that found the graph's runnable part.
  std::optional<graph::ValidationResult> validation = {};
  std::optional<executor::AcceptedGraph> accepted = {};
  // Money, from one reading of the settings: the budget, the ceiling the job
  // runs under (the budget unless a confirmation raised it), the threshold
  // and its text as the estimate writes it.
  Decimal budget = {};
  Decimal ceiling = {};
  Decimal threshold = {};
  std::string threshold_shown = {};
  bool paid_header = false;
  bool budget_header = false;
  PricedEstimate estimate = {};
  bool paid_confirmed = false;
  std::string lane = {};
  // Run: started by the interface itself; a reactive target run.
  bool automatic = false;
  bool reactive_target_run = false;
  Attribution attribution = {};
  // Tool: the public form of its graph, queued and answered.
  Json public_graph = {};
  // What the enqueue made of it.
  AdmittedRunPtr admitted = {};
  std::string job_id = {};
  // The table that ran and the milliseconds each of its steps took.
  std::span<const AdmissionStep> steps = {};
  std::array<double, MOST_STEPS> step_ms = {};

  // The milliseconds these steps of the table took together, rounded to
  // microseconds.
  double milliseconds_in(std::initializer_list<AdmissionStep> named) const {
    double ms = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (std::find(named.begin(), named.end(), steps[i]) != named.end()) ms += step_ms[i];
    }
    return std::round(ms * 1000.0) / 1000.0;
  }
};

// Runs `table` over `a` in order, timing each step; the first refusal ends it.
template <std::size_t N>
void admit(const AdmissionStep (&table)[N], Admission& a) {
  static_assert(N <= MOST_STEPS);
  a.steps = table;
  for (std::size_t i = 0; i < N; ++i) {
    const auto started = Clock::now();
    table[i].run(a);
    a.step_ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  }
}

// The admitted run the job receives, built from what the steps decided, and
// the payload's confirmation fields written from it.
void seal_admission(Admission& a, Json& payload) {
  a.admitted = std::make_shared<const AdmittedRun>(AdmittedRun{.accepted = std::move(*a.accepted),
                                                               .definitions = std::move(a.definitions),
                                                               .estimate = std::move(a.estimate),
                                                               .budget = a.ceiling,
                                                               .plan = a.plan});
  put_confirmation(payload, a.paid_confirmed, *a.admitted);
}

// ---- the steps: reading a request -------------------------------------------

// Estimate: the body is the graph.
constexpr AdmissionStep BODY_GRAPH("graph", [](Admission& a) { a.graph = graph_from_body(a.body, a.s->registry); });

// Run: the body's "graph" object, else the body itself. A "workflow" sent
// beside a graph must parse as a graph and is then kept exactly as sent;
// otherwise the workflow graph is the parsed graph's public form.
constexpr AdmissionStep RUN_GRAPH_AND_WORKFLOW("graph and workflow", [](Admission& a) {
  a.graph = graph_of_body(a.body, a.s->registry);
  a.parsed = a.graph;
  if (object_member(a.body, "graph") != nullptr) {
    const Json* given = find_member(a.body, "workflow");
    if (given != nullptr && given->is_object()) {
      internal::answer_failures_as(
          {.code = "invalid_workflow_graph", .expected = internal::ExpectedFailures::any_error},
          [&] { graph::GraphPayload::from_payload(*given); });
      a.given_workflow = given;
    } else if (given != nullptr && !given->is_null()) {
      throw APIError(422, "invalid_workflow_graph", "Workflow metadata must be a graph object");
    }
  }
  a.workflow = a.given_workflow != nullptr ? *a.given_workflow : a.parsed->to_public_dict();
});

// Preview: a graph object and the selected node.
constexpr AdmissionStep PREVIEW_GRAPH_AND_NODE("graph and selected node", [](Admission& a) {
  const Json* inner = object_member(a.body, "graph");
  const std::string* node_id = nonempty_text_member(a.body, "node_id");
  if (inner == nullptr || node_id == nullptr) {
    throw APIError(422, "invalid_preview", "Preview requires a graph and selected node");
  }
  a.target = *node_id;
  a.graph = graph_from_body(*inner, a.s->registry);
});

// Live preview: the body's "graph" with its optional "node_id" and
// "workflow" (not checked), else the body itself aimed by the stop-at header.
constexpr AdmissionStep LIVE_GRAPH_WORKFLOW_AND_TARGET("graph, workflow and target", [](Admission& a) {
  a.graph = graph_of_body(a.body, a.s->registry);
  a.workflow = a.graph->to_public_dict();
  if (object_member(a.body, "graph") != nullptr) {
    a.given_workflow = object_member(a.body, "workflow");
    if (a.given_workflow != nullptr) a.workflow = *a.given_workflow;
    if (const std::string* node = nonempty_text_member(a.body, "node_id")) a.target = *node;
  } else {
    a.target = stop_at_header(a.request);
  }
});

// Tool: the budget is the setting's, not a graph's.
constexpr AdmissionStep TOOL_BUDGET("budget setting and threshold", [](Admission& a) {
  const settings::TessaryConfig config = a.s->config_store.load();
  a.budget = config->budget_ceiling;
  a.ceiling = a.budget;
  a.threshold = minimum_spend_threshold_setting(config);
  a.threshold_shown = threshold_text(config);
});

// Tool: the fixed graph of the operation, aimed at its operation node.
constexpr AdmissionStep TOOL_GRAPH("tool graph", [](Admission& a) {
  ToolGraph tool = build_tool_graph(a.op_type, a.body, a.budget);
  a.graph = graph_from_body(tool.graph, a.s->registry);
  a.target = std::move(tool.op_node_id);
});

// ---- the steps: target and trust --------------------------------------------

// Every definition the request and its job read: the graph's, and the
// workflow's that travels with it.
constexpr AdmissionStep DEFINITIONS("node definitions", [](Admission& a) {
  a.definitions = definitions_of(a.s->registry, *a.graph, a.given_workflow);
});

constexpr AdmissionStep STOP_AT_TARGET("stop-at target", [](Admission& a) { a.target = stop_at_header(a.request); });

constexpr AdmissionStep PRUNE_TO_TARGET("prune to target", [](Admission& a) {
  if (a.target) a.graph = prune_to_target(*a.graph, *a.target);
});

// Live preview: a target must be a node of the graph whose type is reactive.
constexpr AdmissionStep REACTIVE_TARGET("reactive target", [](Admission& a) {
  if (!a.target) return;
  const graph::GraphNode* node = find_node(*a.graph, *a.target);
  if (node == nullptr) {
    throw APIError(422, "unknown_live_preview_target", "Live preview target " + *a.target + " does not exist");
  }
  const graph::NodeDefinition* definition = a.definitions.of(*node);
  if (definition == nullptr) {
    // A type no one registered (a plug-in that failed to load): validation
    // names the problem.
    validation_or_error(a.s->registry, *a.graph);
    throw APIError(422, "invalid_graph", "The graph has validation errors");
  }
  if (!definition->fields().reactive) {
    throw APIError(409, "live_preview_not_reactive", definition->label() + " does not support targeted live updates");
  }
  a.terminal = !has_outgoing_edge(*a.graph, *a.target);
});

constexpr AdmissionStep SOURCE_TRUST("source trust", [](Admission& a) {
  source_trust_or_error(*a.graph, a.s->paths, a.s->config_store, a.s->source_trust);
});

// Run: the body's reviewed plan, bound to the targeted node's type.
constexpr AdmissionStep EXECUTION_PLAN("execution plan", [](Admission& a) {
  a.plan = validated_execution_plan(find_member(a.body, "execution_plan"), a.target);
  if (a.plan.is_null()) return;
  const graph::GraphNode* node = a.target ? find_node(*a.graph, *a.target) : nullptr;
  const std::string* plan_type = text_member(a.plan, "node_type");
  if (node == nullptr || plan_type == nullptr || *plan_type != node->type_id()) {
    throw APIError(422, "invalid_execution_plan", "The execution plan node type does not match the targeted node");
  }
  if (const graph::NodeDefinition* definition = a.definitions.of(*node)) {
    bind_fal_profile_plan(a.plan, *a.s->provider_models.fal_profiles, a.s->operation_bindings, *definition);
  }
});

// ---- the steps: capabilities, validation, pruning ---------------------------

// A paid target is generated afresh rather than answered from the node cache.
constexpr AdmissionStep FRESH_PAID_TARGET("fresh paid target", [](Admission& a) {
  if (a.target) a.graph = force_paid_target_generation(a.definitions, *a.graph, *a.target);
});

constexpr AdmissionStep CAPABILITIES("capabilities", [](Admission& a) {
  capabilities_or_error(a.s.capabilities(a.definitions), *a.graph);
});

// Run: a targeted run needs every tool it uses; a whole run leaves out the
// nodes whose tools are unavailable and names them.
constexpr AdmissionStep RUN_CAPABILITIES("capabilities, strict with a target, else lenient", [](Admission& a) {
  if (a.target) {
    CAPABILITIES.run(a);
    return;
  }
  a.graph =
      exclude_unavailable_capabilities(a.s.capabilities(a.definitions), *a.graph, std::nullopt, &a.capability_warnings);
  if (!a.capability_warnings.is_array()) a.capability_warnings = Json::array();
  for (const Json& warning : a.capability_warnings) {
    const std::string* node_id = text_member(warning, "node_id");
    const std::string* message = text_member(warning, "message");
    if (node_id != nullptr && message != nullptr && !a.unavailable_nodes.contains(*node_id))
      a.unavailable_nodes[*node_id] = *message;
  }
});

// Estimate: every Upscale node set to a removed model is left out.
constexpr AdmissionStep REMOVED_MODELS("removed models", [](Admission& a) {
  a.graph = exclude_removed_upscale_models(a.definitions, *a.graph, &a.s->paths);
});

// Upscale nodes set to a removed model are left out where an armed Cache
// checkpoint stands in for them (the capability check refuses the others);
// each is named with why.
constexpr AdmissionStep REMOVED_MODELS_BEHIND_CHECKPOINTS("removed models behind checkpoints", [](Admission& a) {
  const graph::GraphPayload before = *a.graph;
  a.graph = exclude_removed_upscale_models(a.definitions, before, &a.s->paths, true);
  if (&a.graph->fields() == &before.fields()) return;
  std::set<std::string> unchecked_before;
  for (const auto& node : before.nodes()) {
    if (node.run_excluded()) unchecked_before.insert(node.node_id());
  }
  for (const auto& node : a.graph->nodes()) {
    if (node.run_excluded() && !unchecked_before.contains(node.node_id()))
      a.unavailable_nodes[node.node_id()] = std::string(models::REMOVED_MODEL_MESSAGE);
  }
});

// Estimate: the groups the canvas's Run would run (validating the graph).
constexpr AdmissionStep RUNNABLE_PART("runnable part", [](Admission& a) {
  a.graph = graph::runnable_estimate_graph(a.s->registry, *a.graph, a.validation);
});

// The graph validated once for the whole admission and the job (on the
// validation an earlier step made of this graph, when one did).
constexpr AdmissionStep VALIDATION("validation", [](Admission& a) {
  if (a.validation) {
    a.accepted = accepted_or_error(a.s->registry, *a.graph, std::move(*a.validation));
    a.validation.reset();
  } else {
    a.accepted = accepted_or_error(a.s->registry, *a.graph);
  }
});

// An armed Cache checkpoint must still read back.
constexpr AdmissionStep CACHE_CHECKPOINTS("cache checkpoints", [](Admission& a) {
  cache_checkpoints_or_error(a.definitions, *a.graph, a.s->paths);
});

constexpr AdmissionStep PRUNE_TO_CHECKPOINTS("prune to checkpoints", [](Admission& a) {
  a.graph = prune_to_checkpoints(a.definitions, *a.graph, a.s->paths);
});

// Only when pruning changed the graph.
constexpr AdmissionStep VALIDATION_AGAIN("validation again", [](Admission& a) {
  a.accepted = accepted_again_if_changed(a.s->registry, std::move(*a.accepted), *a.graph);
});

// Live preview: slow local models run on the accelerator lane only.
constexpr AdmissionStep NO_SLOW_NODE("no slow node", [](Admission& a) {
  for (const auto& node : a.graph->nodes()) {
    const graph::NodeDefinition* definition = a.definitions.of(node);
    if (definition != nullptr && definition->slow()) {
      throw APIError(409, "live_preview_slow", "Slow local model nodes run through the accelerator queue");
    }
  }
});

// ---- the steps: money -------------------------------------------------------

// The graph's budget and the threshold, from one reading of the settings.
constexpr AdmissionStep BUDGET_AND_THRESHOLD("budget and threshold", [](Admission& a) {
  const settings::TessaryConfig config = a.s->config_store.load();
  a.budget = run_budget(*a.graph, config);
  a.ceiling = a.budget;
  a.threshold = minimum_spend_threshold_setting(config);
  a.threshold_shown = threshold_text(config);
});

constexpr AdmissionStep CONFIRMATION_HEADERS("confirmation headers", [](Admission& a) {
  a.paid_header = header_confirmed(a.request, PAID_CONFIRMED_HEADER);
  a.budget_header = header_confirmed(a.request, BUDGET_CONFIRMED_HEADER);
});

constexpr AdmissionStep ESTIMATE("estimate", [](Admission& a) {
  a.estimate = priced_estimate(a.s->executor, *a.accepted, a.budget, a.target, a.threshold, a.threshold_shown);
});

constexpr AdmissionStep WHOLE_GRAPH_ESTIMATE("estimate without a target", [](Admission& a) {
  a.estimate = priced_estimate(a.s->executor, *a.accepted, a.budget, std::nullopt, a.threshold, a.threshold_shown);
});

// Run: a paid target the estimate left out is priced by its parameters.
constexpr AdmissionStep PAID_TARGET_GUARD("paid target guard", [](Admission& a) {
  a.estimate = ensure_paid_target_estimate(a.definitions, *a.graph, a.target, a.estimate, a.threshold);
});

// Live preview: never pays, whatever the threshold.
constexpr AdmissionStep NOTHING_PAID("nothing paid", [](Admission& a) {
  if (a.estimate.total.sign() > 0) {
    throw APIError(409, "live_preview_paid",
                   "Live preview paused because this change would submit a paid provider request");
  }
});

constexpr AdmissionStep BUDGET_CONFIRMATION("budget confirmation", [](Admission& a) {
  a.ceiling = confirmed_budget(a.estimate, a.budget, a.budget_header, a.confirmations.budget);
});

constexpr AdmissionStep PAID_CONFIRMATION("paid confirmation", [](Admission& a) {
  a.paid_confirmed = paid_confirmed_or_error(a.estimate.body, a.paid_header, a.confirmations.paid);
});

// ---- the steps: queueing ----------------------------------------------------

constexpr AdmissionStep LANE("lane",
                             [](Admission& a) { a.lane = job_lane(a.definitions, *a.graph, &a.estimate.body); });

// Run: an automatic run, and a reactive target run (an automatic run with a
// target whose body asks for it).
constexpr AdmissionStep AUTOMATIC_RUN("automatic run", [](Admission& a) {
  a.automatic = automatic_run(a.request);
  a.reactive_target_run = a.automatic && a.target && is_true_member(a.body, "reactive_target");
});

constexpr AdmissionStep SPENDING_ATTRIBUTION("spending attribution", [](Admission& a) {
  a.attribution = attribute_spending(a.s, a.workflow, a.body);
});

constexpr AdmissionStep ENQUEUE_RUN("enqueue the run", [](Admission& a) {
  // Room for every member, so the graphs written first are never copied.
  Json payload = core::reserved_object(16);
  payload["kind"] = "run";
  // A graph that admission left as it was has the public form written above.
  payload["graph"] = a.given_workflow == nullptr && *a.graph == *a.parsed ? a.workflow : a.graph->to_public_dict();
  payload["stop_at"] = a.target ? Json(*a.target) : Json(nullptr);
  payload["queue_lane"] = a.lane;
  payload["request_id"] = a.request.diagnostic_request_id;
  payload["workflow"] = std::move(a.workflow);
  payload["spending_context"] = a.attribution.context;
  payload["preview_node_ids"] = a.reactive_target_run ? Json::array({*a.target}) : Json(nullptr);
  payload["auto_export_node_id"] = a.target ? Json(*a.target) : Json(nullptr);
  payload["auto_export"] = boolean_member(a.body, "auto_export") != false;
  payload["notify"] = !(a.automatic || silent_run(a.request));
  payload["execution_plan"] = a.plan;
  seal_admission(a, payload);
  if (!a.unavailable_nodes.empty()) payload[std::string(UNAVAILABLE_NODES_KEY)] = std::move(a.unavailable_nodes);
  a.job_id = enqueue(a.s, std::move(payload), a.admitted);
});

constexpr AdmissionStep ENQUEUE_PREVIEW("enqueue the preview", [](Admission& a) {
  Json payload = Json::object();
  payload["kind"] = "preview";
  payload["graph"] = a.graph->to_public_dict();
  payload["stop_at"] = *a.target;
  payload["queue_lane"] = a.lane;
  payload["request_id"] = a.request.diagnostic_request_id;
  seal_admission(a, payload);
  a.job_id = enqueue(a.s, std::move(payload), a.admitted);
});

// Live preview: on the general lane, unconfirmed, under the graph budget.
constexpr AdmissionStep ENQUEUE_LIVE_PREVIEW("enqueue the live preview", [](Admission& a) {
  Json payload = Json::object();
  payload["kind"] = "live_preview";
  payload["graph"] = a.graph->to_public_dict();
  payload["queue_lane"] = std::string(GENERAL_LANE);
  payload["request_id"] = a.request.diagnostic_request_id;
  payload["workflow"] = a.workflow;
  payload["auto_export_node_id"] = a.target ? Json(*a.target) : Json(nullptr);
  payload["reactive_auto_export"] = a.target.has_value() && a.terminal;
  payload["notify"] = false;
  seal_admission(a, payload);
  a.job_id = enqueue(a.s, std::move(payload), a.admitted);
});

constexpr AdmissionStep ENQUEUE_TOOL_RUN("enqueue the tool run", [](Admission& a) {
  a.public_graph = a.graph->to_public_dict();
  Json payload = Json::object();
  payload["kind"] = "tool";
  payload["graph"] = a.public_graph;
  payload["stop_at"] = *a.target;
  payload["queue_lane"] = a.lane;
  payload["request_id"] = a.request.diagnostic_request_id;
  payload["auto_export_node_id"] = *a.target;
  seal_admission(a, payload);
  a.job_id = enqueue(a.s, std::move(payload), a.admitted);
});

// ---- one table per admitting route, in its fixed order ----------------------

// One step a line, so that a table reads as the route's order.
// clang-format off

// POST /api/graph/estimate: no capability check and no confirmation apply
// to pricing.
constexpr AdmissionStep ESTIMATE_ADMISSION[] = {
    BODY_GRAPH,
    DEFINITIONS,
    REMOVED_MODELS,
    RUNNABLE_PART,
    SOURCE_TRUST,
    VALIDATION,
    PRUNE_TO_CHECKPOINTS,
    VALIDATION_AGAIN,
    BUDGET_AND_THRESHOLD,
    WHOLE_GRAPH_ESTIMATE,
};

// POST /api/run
constexpr AdmissionStep RUN_ADMISSION[] = {
    RUN_GRAPH_AND_WORKFLOW,
    DEFINITIONS,
    STOP_AT_TARGET,
    PRUNE_TO_TARGET,
    SOURCE_TRUST,
    EXECUTION_PLAN,
    FRESH_PAID_TARGET,
    RUN_CAPABILITIES,
    REMOVED_MODELS_BEHIND_CHECKPOINTS,
    VALIDATION,
    CACHE_CHECKPOINTS,
    PRUNE_TO_CHECKPOINTS,
    VALIDATION_AGAIN,
    BUDGET_AND_THRESHOLD,
    CONFIRMATION_HEADERS,
    ESTIMATE,
    PAID_TARGET_GUARD,
    BUDGET_CONFIRMATION,
    PAID_CONFIRMATION,
    LANE,
    AUTOMATIC_RUN,
    SPENDING_ATTRIBUTION,
    ENQUEUE_RUN,
};

// POST /api/preview: pruned to its node, never at checkpoints.
constexpr AdmissionStep PREVIEW_ADMISSION[] = {
    PREVIEW_GRAPH_AND_NODE,
    PRUNE_TO_TARGET,
    DEFINITIONS,
    SOURCE_TRUST,
    CAPABILITIES,
    REMOVED_MODELS_BEHIND_CHECKPOINTS,
    VALIDATION,
    BUDGET_AND_THRESHOLD,
    CONFIRMATION_HEADERS,
    ESTIMATE,
    BUDGET_CONFIRMATION,
    PAID_CONFIRMATION,
    LANE,
    ENQUEUE_PREVIEW,
};

// POST /api/live-preview
constexpr AdmissionStep LIVE_PREVIEW_ADMISSION[] = {
    LIVE_GRAPH_WORKFLOW_AND_TARGET,
    DEFINITIONS,
    REACTIVE_TARGET,
    PRUNE_TO_TARGET,
    SOURCE_TRUST,
    CAPABILITIES,
    REMOVED_MODELS_BEHIND_CHECKPOINTS,
    VALIDATION,
    CACHE_CHECKPOINTS,
    PRUNE_TO_CHECKPOINTS,
    VALIDATION_AGAIN,
    NO_SLOW_NODE,
    BUDGET_AND_THRESHOLD,
    WHOLE_GRAPH_ESTIMATE,
    NOTHING_PAID,
    ENQUEUE_LIVE_PREVIEW,
};

// POST /api/tool/{op_type}, once the route found the operation type: no
// checkpoint pruning, no removed-model exclusion.
constexpr AdmissionStep TOOL_ADMISSION[] = {
    TOOL_BUDGET,
    TOOL_GRAPH,
    DEFINITIONS,
    SOURCE_TRUST,
    CAPABILITIES,
    VALIDATION,
    CONFIRMATION_HEADERS,
    ESTIMATE,
    BUDGET_CONFIRMATION,
    PAID_CONFIRMATION,
    LANE,
    ENQUEUE_TOOL_RUN,
};
// clang-format on

// ---- the admitting routes ---------------------------------------------------

HttpResponse estimate_graph(const GraphServicesSource& source, HttpRequest& request) {
  Admission a(source, request);
  admit(ESTIMATE_ADMISSION, a);
  return answer(a.estimate.body);
}

HttpResponse run_graph(const GraphServicesSource& source, HttpRequest& request) {
  Admission a(source, request,
              {.budget = "This run exceeds the graph budget. Continue with this one run?",
               .paid = "Confirm the paid nodes before this run starts"});
  admit(RUN_ADMISSION, a);
  Json out = core::reserved_object(7);
  out["job_id"] = a.job_id;
  out["estimate"] = a.admitted->estimate.body;
  out["target_node_id"] = a.target ? Json(*a.target) : Json(nullptr);
  out["queue_lane"] = a.lane;
  out["spending_attribution_status"] = a.attribution.available ? "available" : "unavailable";
  out["capability_warnings"] = a.capability_warnings;
  Json timing = Json::object();
  timing["source_checks"] = a.milliseconds_in({SOURCE_TRUST});
  timing["paid_estimation"] = a.milliseconds_in({ESTIMATE, PAID_TARGET_GUARD});
  timing["queue_acceptance"] = a.milliseconds_in({SPENDING_ATTRIBUTION, ENQUEUE_RUN});
  out["submission_timing_ms"] = std::move(timing);
  return answer(out);
}

HttpResponse preview(const GraphServicesSource& source, HttpRequest& request) {
  Admission a(source, request,
              {.budget = "This preview exceeds the graph budget. Continue?",
               .paid = "Confirm the paid nodes before this preview starts"});
  admit(PREVIEW_ADMISSION, a);
  Json out = Json::object();
  out["job_id"] = a.job_id;
  out["estimate"] = a.admitted->estimate.body;
  out["queue_lane"] = a.lane;
  return answer(out);
}

// For reactive nodes the interface refreshes while the user edits.
HttpResponse live_preview(const GraphServicesSource& source, HttpRequest& request) {
  Admission a(source, request);
  admit(LIVE_PREVIEW_ADMISSION, a);
  Json out = Json::object();
  out["job_id"] = a.job_id;
  out["estimate"] = a.admitted->estimate.body;
  out["target_node_id"] = a.target ? Json(*a.target) : Json(nullptr);
  out["auto_export"] = a.target.has_value() && a.terminal;
  out["queue_lane"] = std::string(GENERAL_LANE);
  return answer(out);
}

HttpResponse run_tool(const GraphServicesSource& source, HttpRequest& request) {
  // The operation is the route's path, read before the services and the body.
  const std::string op_type = request.path_params["op_type"];
  if (!is_tool_op_type(op_type)) throw APIError(404, "unknown_tool", "Unknown tool");
  Admission a(source, request,
              {.budget = "This tool run exceeds the budget. Continue with this one run?",
               .paid = "Confirm the paid Generate Edits engine before it starts"},
              op_type);
  admit(TOOL_ADMISSION, a);
  Json out = Json::object();
  out["job_id"] = a.job_id;
  out["op_node_id"] = *a.target;
  out["estimate"] = a.admitted->estimate.body;
  out["graph"] = a.public_graph;
  out["queue_lane"] = a.lane;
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
