/*
 * Decides whether a graph may run and on what terms, throwing an APIError with a status, a code
 * and details for each refusal. The steps are separate functions that the caller puts in order:
 * read the body, validate, check source paths, check local tools, price, then compare the price
 * with the budget and the confirmations. Node definitions are looked up once into
 * AdmittedDefinitions and handed along, and the overloads that take a registry do that lookup and
 * forward. Estimates and reports travel as JSON, so later steps read members such as
 * `exceeds_budget` that earlier ones wrote. No request state is kept between calls.
 */
#include "server/run_admission.hpp"

#include <cmath>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "media/video_tool_lookup.hpp"
#include "media/video_tool_report.hpp"
#include "models/upscale_capability.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/internal/route_failures.hpp"
#include "server/request_body.hpp"

namespace tessary::server {
namespace {

using core::Decimal;
using core::Json;

constexpr std::string_view VIDEO_TOOLS_CHECKING = "Kiv is checking the local video tools. Please try again shortly.";

// Fills the object key by key, so the result is an object even for an empty list, and a repeated
// key keeps its last value. A bare nested brace list could be taken by the JSON library for an
// array.
Json object_with(std::initializer_list<std::pair<const char*, Json>> members) {
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

bool runnable(const graph::GraphNode& node) { return !node.disabled() && !node.run_excluded(); }

// Whether the node's type upscales with a local model (Local Upscale).
bool selects_upscale_model(const AdmittedDefinitions& definitions, const graph::GraphNode& node) {
  const graph::NodeDefinition* definition = definitions.of(node);
  return definition != nullptr && definition->fields().selects_local_upscale_model;
}

// Decides whether the upscale tools are probed at all: a graph whose Upscale nodes are all
// disabled or excluded from the run gives false.
bool has_runnable_upscale(const AdmittedDefinitions& definitions, const graph::GraphPayload& graph) {
  for (const auto& node : graph.nodes()) {
    if (selects_upscale_model(definitions, node) && runnable(node)) return true;
  }
  return false;
}

// The request's definitions when the context carries them, else the graph's
// own, looked up into `own`.
const AdmittedDefinitions& definitions_in(const CapabilityContext& context, const graph::GraphPayload& graph,
                                          std::optional<AdmittedDefinitions>& own) {
  if (context.definitions != nullptr) return *context.definitions;
  // The returned reference points into `own`, so the caller must keep `own` alive and unmoved for
  // as long as it uses the definitions.
  return own.emplace(definitions_of(context.registry, graph));
}

// The node's selected model, then the model of each override entry that is
// a mapping (an entry without one repeats the selection).
std::vector<std::string> upscale_selections(const graph::NodeDefinition* definition, const graph::GraphNode& node,
                                            bool defaults) {
  // A model that is absent or not a string counts as not given. An empty string is a string, so it
  // is kept as the selection and does not fall back to the default.
  const core::Value* given = node.params().find("model");
  const Json model = given != nullptr ? core::json_ready(*given) : Json();
  std::string selected;
  if (model.is_string()) {
    selected = model.get<std::string>();
  } else if (defaults) {
    // The built-in default holds unless the definition declares a default that is a non-empty
    // string. With `defaults` false the selection stays empty, so the caller sees only what the
    // workflow itself names.
    selected = std::string(DEFAULT_UPSCALE_MODEL);
    if (definition != nullptr) {
      if (const auto* param = definition->find_param("model"); param != nullptr) {
        const auto& declared = param->default_value();
        const Json fallback = declared ? core::json_ready(*declared) : Json();
        if (fallback.is_string() && !fallback.get<std::string>().empty()) selected = fallback.get<std::string>();
      }
    }
  }
  // The node's own selection comes first, so the list has at least one entry. With selection A and
  // overrides {x: {model: B}, y: {}, z: 3} the result is A, B, A: y repeats the selection and z is
  // skipped because it is not a mapping.
  std::vector<std::string> out{selected};
  if (node.overrides().empty()) return out;
  const Json overrides = core::json_ready(core::Value(node.overrides()));
  if (overrides.is_object()) {
    for (const auto& [name, entry] : overrides.items()) {
      if (!entry.is_object()) continue;
      const std::string* model = text_member(entry, "model");
      out.push_back(model != nullptr ? *model : selected);
    }
  }
  return out;
}

// Answers 503 and marks the failure retryable, because a check still in progress says nothing yet
// about whether the tool is there. The other capability refusals use 422.
[[noreturn]] void raise_checking(const std::string& node_id, std::string_view capability) {
  throw APIError(503, "video_tools_checking", std::string(VIDEO_TOOLS_CHECKING),
                 object_with({{"node_id", node_id}, {"capability", std::string(capability)}, {"retryable", true}}));
}

bool checking(const Json& report) { return text_or_empty(report, "status") == "checking"; }

// Each byte is one code point below 256, so bytes from 0x80 up become two UTF-8 bytes. For 0xE9
// the first is 0xC0 | 3 = 0xC3 and the second 0x80 | 0x29 = 0xA9. ASCII bytes pass unchanged.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

// ---- definitions -------------------------------------------------------------

AdmittedDefinitions definitions_of_types(const graph::NodeRegistry& registry, const std::set<std::string>& type_ids) {
  AdmittedDefinitions::ByType by_type;
  // The set yields its ids in ascending order, so each new entry belongs at the end and the hint
  // spares a search. Users of the result must test `of` for null before they read a definition.
  for (const std::string& type : type_ids) by_type.emplace_hint(by_type.end(), type, registry.find(type));
  return AdmittedDefinitions(std::move(by_type));
}

namespace {

// The "type" of each node of a workflow's JSON form.
void add_workflow_types(const Json& workflow, std::set<std::string>& types) {
  // Works on raw JSON that has not been validated, so a workflow that is not an object, a missing
  // node list and a node without a text type are skipped and raise nothing.
  const Json* nodes = workflow.is_object() ? array_member(workflow, "nodes") : nullptr;
  if (nodes == nullptr) return;
  for (const Json& node : *nodes) {
    if (const std::string* type = node.is_object() ? text_member(node, "type") : nullptr) types.insert(*type);
  }
}

}  // namespace

// Puts the types of the graph and of the optional raw workflow into one set, so a type used by
// many nodes, or by both forms, is looked up once.
AdmittedDefinitions definitions_of(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                                   const Json* workflow) {
  std::set<std::string> types;
  for (const auto& node : graph.nodes()) types.insert(node.type_id());
  if (workflow != nullptr) add_workflow_types(*workflow, types);
  return definitions_of_types(registry, types);
}

AdmittedDefinitions definitions_of_workflows(const graph::NodeRegistry& registry, const std::vector<Json>& workflows) {
  std::set<std::string> types;
  for (const Json& workflow : workflows) add_workflow_types(workflow, types);
  return definitions_of_types(registry, types);
}

// ---- parsing, validation, source trust -----------------------------------

namespace {

// Returns quietly for a valid result. Otherwise the full validation result travels in the details,
// so the client can show the errors against the graph.
void refuse_invalid(const graph::ValidationResult& result) {
  if (result.valid()) return;
  throw APIError(422, "invalid_graph", "The graph has validation errors",
                 object_with({{"validation", result.to_public_dict()}}));
}

constexpr internal::FailureAnswer UNREADABLE_GRAPH{
    .code = "invalid_graph", .expected = internal::ExpectedFailures::value | internal::ExpectedFailures::type};

}  // namespace

// Parses the body without a registry. Value and type errors from the parser become
// "invalid_graph"; validation against the node types is a separate step.
graph::GraphPayload graph_from_body(const Json& body) {
  return internal::answer_failures_as(UNREADABLE_GRAPH, [&] { return graph::GraphPayload::from_payload(body); });
}

graph::GraphPayload graph_from_body(const Json& body, const graph::NodeRegistry& registry) {
  try {
    return registry.read_graph(body);
  } catch (const graph::GraphValidationError& error) {
    // An invalid result leaves here as the same 422 that a later validation would give. The
    // rethrow below is reached only when the error carries a result that counts as valid.
    refuse_invalid(error.result());
    throw;
  } catch (const std::exception& error) {
    // Only the value and type errors that the other overload expects are blamed on the body. Any
    // other exception goes on unchanged, so an internal fault is not reported as an invalid graph.
    if (!internal::is_expected_failure(error, UNREADABLE_GRAPH.expected)) throw;
    internal::raise_failure_answer(UNREADABLE_GRAPH, error);
  }
}

Json validation_or_error(const graph::NodeRegistry& registry, const graph::GraphPayload& graph) {
  const auto result = registry.validate_graph(graph);
  refuse_invalid(result);
  return result.to_public_dict();
}

executor::AcceptedGraph accepted_or_error(const graph::NodeRegistry& registry, const graph::GraphPayload& graph) {
  return accepted_or_error(registry, graph, registry.validate_graph(graph));
}

// Lets a caller that has already validated pass its result in and spare a second validation. The
// result must belong to this very graph, because only its validity is checked before it is moved
// into the accepted graph.
executor::AcceptedGraph accepted_or_error(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                                          graph::ValidationResult validation) {
  refuse_invalid(validation);
  return executor::accept_validated(registry, graph, std::move(validation));
}

executor::AcceptedGraph accepted_again_if_changed(const graph::NodeRegistry& registry, executor::AcceptedGraph accepted,
                                                  const graph::GraphPayload& graph) {
  // Compares the address of the fields, not their contents. A graph that still shares its fields
  // with the accepted one is unchanged and keeps its acceptance; a copy with fields of its own is
  // validated again, even if it is equal.
  if (&graph.fields() == &accepted.graph.fields()) return accepted;
  return accepted_or_error(registry, graph);
}

void source_trust_or_error(const graph::GraphPayload& graph, const storage::TessaryPaths& paths,
                           settings::ConfigStore& config_store, sources::SourceTrustStore& store) {
  // A graph that names no file (most do not) has nothing to approve: neither
  // the settings nor the approved folders are read for it.
  if (sources::graph_source_paths(graph).empty()) return;
  const auto config = config_store.load();
  const auto untrusted = sources::untrusted_graph_sources(graph, paths, config, store);
  if (untrusted.empty()) return;
  // Names every path that `untrusted_graph_sources` returned in a single refusal, so the user need
  // not meet them one run at a time.
  throw APIError(
      422, "source_not_authorized", "This workflow contains a source path that has not been approved on this computer.",
      object_with({{"paths", untrusted}, {"action", "Relink the source from its Image Input or References control."}}));
}

// ---- capabilities ----------------------------------------------------------

CapabilityReports gather_capability_reports(const CapabilityContext& context, const graph::GraphPayload& graph) {
  CapabilityReports reports;
  const CapabilitySources* sources = context.sources;
  // The video tools are reported for every graph, while the upscale report below is made only when
  // a runnable node needs it. A source function supplied by the context takes the place of the
  // real probe.
  reports["ffmpeg"] = sources != nullptr && sources->video_tools ? sources->video_tools() : media::capability_report();
  std::optional<AdmittedDefinitions> own;
  // Without a runnable Upscale node the settings are not loaded and the result has no "upscayl"
  // entry. `node_capability_report` reads a missing entry as an empty report, which counts as not
  // available.
  if (has_runnable_upscale(definitions_in(context, graph, own), graph)) {
    std::optional<std::filesystem::path> model_root;
    if (context.paths != nullptr) model_root = context.paths->models;
    const auto config = context.config_store.load();
    reports["upscayl"] = sources != nullptr && sources->upscale
                             ? sources->upscale(config, model_root)
                             : models::capability_report(models::UpscaleSettings::from_config(config), std::nullopt,
                                                         {.models_root = model_root});
  }
  return reports;
}

// Narrows a shared tool report to one node. It works on a copy, so what is written for one node's
// model does not leak into the report of the next.
Json node_capability_report(const graph::NodeDefinition& definition, const graph::GraphNode& node,
                            std::string_view capability, const CapabilityReports& reports,
                            const std::optional<std::set<std::string>>& upscale_required) {
  // An Upscale node outside the required set will not run, so it is answered as available whatever
  // its model or the state of the tool. Without a set, each node is judged.
  if (capability == "upscayl" && upscale_required && !upscale_required->contains(node.node_id())) {
    return object_with({{"available", true}});
  }
  auto found = reports.find(capability);
  Json report = found != reports.end() && found->second.is_object() ? found->second : Json::object();
  if (capability != "upscayl") return report;
  const auto selections = upscale_selections(&definition, node, true);
  // Removed models are looked for before the tool's own state, because no installation brings them
  // back. The status is overwritten too, so a tool that is still being checked gives a final
  // refusal here and not a request to retry.
  for (const auto& selection : selections) {
    if (model_removed(selection)) {
      report["available"] = false;
      report["status"] = "unavailable";
      report["removed_model"] = true;
      report["error_code"] = "upscayl_model_removed";
      report["message"] = std::string(REMOVED_MODEL_MESSAGE);
      return report;
    }
  }
  // An unavailable or still checking tool keeps its own report. Its model list says nothing
  // useful, and a "model missing" message would hide the real cause.
  if (!is_true_member(report, "available")) return report;
  // A report without a model list leaves this set empty, so the first selection is then reported
  // as missing.
  std::set<std::string> installed;
  if (const Json* models = array_member(report, "models")) {
    for (const auto& model : *models) {
      if (model.is_string()) installed.insert(model.get<std::string>());
    }
  }
  // Override entries count as much as the node's own selection: with A installed and selections A,
  // B, A, the node is unavailable because of B.
  for (const auto& selection : selections) {
    if (!installed.contains(selection)) {
      report["available"] = false;
      report["status"] = "unavailable";
      report["error_code"] = "upscayl_model_missing";
      report["message"] =
          "This Upscayl model is not installed. Choose an installed model or its Models folder in Settings.";
      return report;
    }
  }
  return report;
}

std::optional<std::set<std::string>> upscale_required_nodes(const graph::NodeRegistry& registry,
                                                            const graph::GraphPayload& graph,
                                                            const storage::TessaryPaths* paths,
                                                            const CheckpointReader& reader) {
  return upscale_required_nodes(definitions_of(registry, graph), graph, paths, reader);
}

std::optional<std::set<std::string>> upscale_required_nodes(const AdmittedDefinitions& definitions,
                                                            const graph::GraphPayload& graph,
                                                            const storage::TessaryPaths* paths,
                                                            const CheckpointReader& reader) {
  // No value means that the set is not known or not needed, and `node_capability_report` then
  // judges every node. An empty set is different: it says that no node will run.
  if (paths == nullptr) return std::nullopt;
  // The pruning below reads checkpoints, so a graph without Upscale nodes returns before that
  // work.
  bool any = false;
  for (const auto& node : graph.nodes()) any = any || selects_upscale_model(definitions, node);
  if (!any) return std::nullopt;
  std::set<std::string> out;
  // The set holds the ids of all nodes left after pruning, not only the Upscale ones.
  const auto pruned = prune_to_checkpoints(definitions, graph, *paths, reader);
  for (const auto& node : pruned.nodes()) out.insert(node.node_id());
  return out;
}

namespace {

const CheckpointReader& reader_of(const CapabilityContext& context) {
  // Static, because the function returns a reference and a local fallback would be gone by the
  // time the caller used it. An empty reader in the sources also falls back to this one.
  static const CheckpointReader fallback = default_checkpoint_reader;
  return context.sources != nullptr && context.sources->checkpoint_reader ? context.sources->checkpoint_reader
                                                                          : fallback;
}

// What both capability walks read: the definitions (the request's, else the
// graph's own looked up once), the reports (the given ones, else gathered)
// and the Upscale nodes that will run.
struct CapabilityInputs {
  // Members are initialised in the order of their declaration, not of this list: `definitions`
  // fills `own`, the reports then reuse those definitions, and `required` needs them as well.
  // Moving a member declaration changes what is ready when.
  CapabilityInputs(const CapabilityContext& context, const graph::GraphPayload& graph,
                   const std::optional<CapabilityReports>& given)
      : definitions(definitions_in(context, graph, own)),
        reports(given ? *given
                      : gather_capability_reports({.registry = context.registry,
                                                   .definitions = &definitions,
                                                   .config_store = context.config_store,
                                                   .paths = context.paths,
                                                   .sources = context.sources},
                                                  graph)),
        required(upscale_required_nodes(definitions, graph, context.paths, reader_of(context))) {}
  // A copy's `definitions` would go on pointing into the `own` of the original, so copying is
  // ruled out.
  CapabilityInputs(const CapabilityInputs&) = delete;
  CapabilityInputs& operator=(const CapabilityInputs&) = delete;

  std::optional<AdmittedDefinitions> own;  // declared first: `definitions` may point into it
  const AdmittedDefinitions& definitions;
  const CapabilityReports reports;
  const std::optional<std::set<std::string>> required;
};

}  // namespace

// Throws for the first runnable node, in graph order, that lacks a capability. Use
// `exclude_unavailable_capabilities` when the rest of the graph should still run.
void capabilities_or_error(const CapabilityContext& context, const graph::GraphPayload& graph,
                           const std::optional<CapabilityReports>& given) {
  const CapabilityInputs inputs(context, graph, given);
  const AdmittedDefinitions& definitions = inputs.definitions;
  const CapabilityReports& reports = inputs.reports;
  const auto& required = inputs.required;
  for (const auto& node : graph.nodes()) {
    if (!runnable(node)) continue;
    const graph::NodeDefinition* definition = definitions.of(node);
    if (definition == nullptr) continue;  // validation refuses unknown types
    for (const auto& capability : definition->fields().required_capabilities) {
      const Json report = node_capability_report(*definition, node, capability, reports, required);
      if (is_true_member(report, "available")) continue;
      // Comes before the 422 refusals, since a report that is still checking is also not available
      // and would otherwise be answered as a lasting failure.
      if (checking(report)) raise_checking(node.node_id(), capability);
      if (capability == "upscayl") {
        // The message and code set by `node_capability_report` are used first. The general wording
        // serves a report that carries neither, such as the empty one for a missing entry.
        std::string message = text_or_empty(report, "message");
        if (message.empty()) message = "Local Upscale is unavailable. Check Upscayl in Settings.";
        std::string code = text_or_empty(report, "error_code");
        if (code.empty()) code = "upscayl_unavailable";
        throw APIError(422, "capability_unavailable", message,
                       object_with({{"node_id", node.node_id()}, {"capability", capability}, {"error_code", code}}));
      }
      std::string detail =
          definition->label() + " requires FFmpeg and FFprobe. " + std::string(media::FFMPEG_INSTALL_INSTRUCTIONS);
      const std::string error_code = text_or_empty(report, "error_code");
      // The installation advice fits missing tools and mismatched versions. When the report is
      // "unavailable" for another reason, advice to install would mislead, so the report's own
      // error text is shown, or a request to check again if it has none.
      if (text_or_empty(report, "status") == "unavailable" && error_code != "tools_missing" &&
          error_code != "version_mismatch") {
        detail = text_or_empty(report, "error");
        if (detail.empty()) detail = "Kiv could not check the local video tools. Check again.";
      }
      throw APIError(422, "capability_unavailable", detail,
                     object_with({{"node_id", node.node_id()}, {"capability", capability}}));
    }
  }
}

// Takes the same walk as `capabilities_or_error`, but collects the failing nodes and returns a
// graph with them excluded from the run. Only a tool that is still being checked stops the
// request, because skipping a node for a passing state would drop work that could soon run.
graph::GraphPayload exclude_unavailable_capabilities(const CapabilityContext& context, const graph::GraphPayload& graph,
                                                     const std::optional<CapabilityReports>& given, Json* warnings) {
  const CapabilityInputs inputs(context, graph, given);
  const AdmittedDefinitions& definitions = inputs.definitions;
  const CapabilityReports& reports = inputs.reports;
  const auto& required = inputs.required;
  struct Unusable {
    // Points into `graph`, whose nodes are not changed while the list is in use.
    const graph::GraphNode* node;
    const graph::NodeDefinition* definition;
    std::vector<std::pair<std::string, Json>> failures;
  };
  std::vector<Unusable> unusable;
  for (const auto& node : graph.nodes()) {
    if (!runnable(node)) continue;
    const graph::NodeDefinition* definition = definitions.of(node);
    if (definition == nullptr) continue;
    Unusable entry{&node, definition, {}};
    for (const auto& capability : definition->fields().required_capabilities) {
      Json report = node_capability_report(*definition, node, capability, reports, required);
      if (is_true_member(report, "available")) continue;
      if (checking(report)) raise_checking(node.node_id(), capability);
      // The walk goes on after a failure, so a node that lacks two capabilities yields two
      // warnings but is excluded once.
      entry.failures.emplace_back(capability, std::move(report));
    }
    if (!entry.failures.empty()) unusable.push_back(std::move(entry));
  }
  if (unusable.empty()) return graph;
  std::set<std::string> excluded;
  for (const auto& entry : unusable) {
    excluded.insert(entry.node->node_id());
    // A null `warnings` means that the caller wants no explanation; the node is excluded all the
    // same. When given, it must be an array or a null value, which the first `push_back` turns
    // into an array.
    if (warnings == nullptr) continue;
    for (const auto& [capability, report] : entry.failures) {
      std::string code = text_or_empty(report, "error_code");
      if (code.empty()) code = "capability_unavailable";
      // The texts are tried from the most specific down: the report's message, then its error,
      // then a sentence built from the node's label.
      std::string message = text_or_empty(report, "message");
      if (message.empty()) message = text_or_empty(report, "error");
      if (message.empty())
        message = entry.definition->label() + " was skipped because its local tools are unavailable.";
      warnings->push_back(object_with({{"node_id", entry.node->node_id()},
                                       {"capability", capability},
                                       {"error_code", code},
                                       {"message", message}}));
    }
  }
  return with_run_excluded(graph, excluded);
}

graph::GraphPayload exclude_removed_upscale_models(const graph::NodeRegistry& registry,
                                                   const graph::GraphPayload& graph, const storage::TessaryPaths* paths,
                                                   bool checkpoint_only, const CheckpointReader& reader) {
  return exclude_removed_upscale_models(definitions_of(registry, graph), graph, paths, checkpoint_only, reader);
}

// Excludes runnable Upscale nodes that name a retired model. With `checkpoint_only`, a node that
// would still run is left in, so the later capability check can refuse it openly; only nodes
// already covered by checkpoints are excluded.
graph::GraphPayload exclude_removed_upscale_models(const AdmittedDefinitions& definitions,
                                                   const graph::GraphPayload& graph, const storage::TessaryPaths* paths,
                                                   bool checkpoint_only, const CheckpointReader& reader) {
  std::optional<std::set<std::string>> will_run;
  if (checkpoint_only) will_run = upscale_required_nodes(definitions, graph, paths, reader);
  std::set<std::string> removed;
  for (const auto& node : graph.nodes()) {
    if (!selects_upscale_model(definitions, node) || !runnable(node)) continue;
    bool retired = false;
    // Neither a definition nor defaults are used, so only models written in the workflow are
    // judged. One retired model among the override entries is enough to retire the whole node.
    for (const auto& selection : upscale_selections(nullptr, node, false))
      retired = retired || model_removed(selection);
    if (!retired) continue;
    // When the set is unknown, it cannot be shown that the node will be skipped, so nothing is
    // excluded.
    if (checkpoint_only && (!will_run || will_run->contains(node.node_id()))) continue;
    removed.insert(node.node_id());
  }
  if (removed.empty()) return graph;
  return with_run_excluded(graph, removed);
}

// ---- money -----------------------------------------------------------------

core::Decimal run_budget(const graph::GraphPayload& graph, settings::ConfigStore& config_store) {
  return run_budget(graph, config_store.load());
}

core::Decimal run_budget(const graph::GraphPayload& graph, const settings::TessaryConfig& config) {
  const Decimal ceiling = config->budget_ceiling;
  const core::Value* setting = graph.settings().find("budget_ceiling");
  // A graph without a budget of its own runs under the user's ceiling.
  if (setting == nullptr) return ceiling;
  const Json own_json = core::json_ready(*setting);
  const Json* own = &own_json;
  const Decimal value =
      internal::answer_failures_as({.code = "invalid_budget",
                                    .expected = internal::ExpectedFailures::any_error,
                                    .message = "Graph budget must be a number"},
                                   [&] {
                                     // Numbers and strings go on to the decimal parser through
                                     // their text form. These kinds are refused first, so that a
                                     // value such as true or null is called "not a number" and its
                                     // text is not parsed.
                                     if (own->is_boolean() || own->is_null() || own->is_object() || own->is_array())
                                       throw TypeError("not a number");
                                     try {
                                       return Decimal::parse(core::text_form(*own));
                                     } catch (const core::NonFiniteDecimalError&) {
                                       // Infinity and NaN are numbers in form, so they get the
                                       // message about the range and not the one about the type.
                                       throw APIError(422, "invalid_budget", "Graph budget must be greater than zero");
                                     }
                                   });
  if (value.sign() <= 0) throw APIError(422, "invalid_budget", "Graph budget must be greater than zero");
  // A workflow may lower the user's ceiling, never raise it.
  return value < ceiling ? value : ceiling;
}

std::string threshold_text(settings::ConfigStore& config_store) { return threshold_text(config_store.load()); }

// Takes the text from the setting's JSON form and not from the parsed decimal, so the page is
// shown the threshold as the settings write it. The name must be a known setting field, since the
// lookup is dereferenced directly.
std::string threshold_text(const settings::TessaryConfig& config) {
  const auto* field = settings::find_setting_field("minimum_spend_threshold");
  return core::text_form(settings::setting_json(config.values(), *field));
}

core::Decimal minimum_spend_threshold_setting(settings::ConfigStore& config_store) {
  return minimum_spend_threshold_setting(config_store.load());
}

// Zero is allowed and means that any cost above nothing needs a confirmation, since
// `estimate_body` compares with "greater than".
core::Decimal minimum_spend_threshold_setting(const settings::TessaryConfig& config) {
  const Decimal threshold = config->minimum_spend_threshold;
  if (threshold.sign() < 0) {
    throw APIError(422, "invalid_minimum_spend_threshold", "Minimum spend threshold must be zero or greater");
  }
  return threshold;
}

namespace {

// The name of the file a failure names (not its folders, nor the system's
// wording); the error's own text when it names none.
std::string missing_file_name(const FileNotFoundError& error) {
  const std::filesystem::path file(error.filename());
  if (file.empty()) return error.what();
  const std::string name = file.filename().string();
  // A path that ends in a separator has an empty last part, so its folder name is used:
  // "/in/cat.png" gives "cat.png" and "/in/set/" gives "set".
  return name.empty() ? file.parent_path().filename().string() : name;
}

// Shared by the estimates of plain and accepted graphs, which differ only in the `price` function
// they pass. It maps pricing failures to answers, then adds the two threshold members to the
// public body.
PricedEstimate estimate_body(const std::function<executor::GraphEstimate(const executor::EstimateOptions&)>& price,
                             const Decimal& budget, const std::optional<std::string>& target, const Decimal& threshold,
                             std::string_view shown_threshold) {
  const executor::GraphEstimate estimate = internal::answer_failures_as(
      {.code = "estimate_failed",
       .expected = internal::ExpectedFailures::file_type_and_value,
       .prefix = "Cannot estimate the graph: "},
      [&] {
        executor::EstimateOptions options;
        options.stop_at = target;
        // Passed as text, so the decimal amount is not rounded through a floating-point number.
        options.budget_ceiling = core::Value(budget.to_string());
        try {
          return price(options);
        } catch (const FileNotFoundError& error) {
          // Handled inside the step, so a missing source gets its own code in place of
          // "estimate_failed", and the message shows the file's name without its folders.
          throw APIError(422, "source_unavailable", "A source is unavailable: " + missing_file_name(error));
        }
      });
  Json body = public_json(estimate);
  body["minimum_spend_threshold_usd"] = std::string(shown_threshold);
  // Strictly greater: with a threshold of 0.50, a total of 0.50 needs no confirmation and 0.51
  // does. The total is kept as a decimal beside the body for later sums and comparisons.
  body["paid_confirmation_required"] = estimate.total_usd > threshold;
  return PricedEstimate{std::move(body), estimate.total_usd};
}

}  // namespace

PricedEstimate priced_estimate(const executor::GraphExecutor& executor, const graph::GraphPayload& graph,
                               const Decimal& budget, const std::optional<std::string>& target,
                               const Decimal& threshold) {
  return priced_estimate(executor, graph, budget, target, threshold, threshold.to_string());
}

PricedEstimate priced_estimate(const executor::GraphExecutor& executor, const graph::GraphPayload& graph,
                               const Decimal& budget, const std::optional<std::string>& target,
                               const Decimal& threshold, std::string_view shown_threshold) {
  return estimate_body([&](const executor::EstimateOptions& options) { return executor.estimate(graph, options); },
                       budget, target, threshold, shown_threshold);
}

PricedEstimate priced_estimate(const executor::GraphExecutor& executor, const executor::AcceptedGraph& accepted,
                               const Decimal& budget, const std::optional<std::string>& target,
                               const Decimal& threshold, std::string_view shown_threshold) {
  return estimate_body([&](const executor::EstimateOptions& options) { return executor.estimate(accepted, options); },
                       budget, target, threshold, shown_threshold);
}

PricedEstimate ensure_paid_target_estimate(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                                           const std::optional<std::string>& target, const PricedEstimate& estimate,
                                           const Decimal& threshold) {
  return ensure_paid_target_estimate(definitions_of(registry, graph), graph, target, estimate, threshold);
}

// Makes sure that a paid target has a price in the estimate before it is submitted. The estimate
// comes back unchanged when there is no target, the target is not in the graph, its type is
// unknown or not paid, or it is already listed as paid.
PricedEstimate ensure_paid_target_estimate(const AdmittedDefinitions& definitions, const graph::GraphPayload& graph,
                                           const std::optional<std::string>& target, const PricedEstimate& estimate,
                                           const Decimal& threshold) {
  if (!target) return estimate;
  const graph::GraphNode* node = nullptr;
  for (const auto& candidate : graph.nodes()) {
    if (candidate.node_id() == *target) node = &candidate;
  }
  if (node == nullptr) return estimate;
  const graph::NodeDefinition* definition = definitions.of(*node);
  if (definition == nullptr || !definition->is_paid()) return estimate;
  if (const Json* paid = array_member(estimate.body, "paid_nodes")) {
    for (const auto& entry : *paid) {
      if (text_or_empty(entry, "node_id") == *target) return estimate;
    }
  }
  Decimal price;
  try {
    // Priced from the node's resolved parameters, as a single item. A failure here becomes a zero
    // price, so it ends in the refusal below and a paid node is not passed on as free.
    price = definition->estimate_cost(definition->resolve_params(node->params()));
  } catch (const Error&) {
    price = Decimal();
  }
  if (price.sign() <= 0) {
    throw APIError(422, "paid_estimate_unavailable",
                   "The paid provider price could not be verified, so nothing was submitted");
  }
  // Changes are made to a copy; the caller's estimate stays as it was.
  Json out = estimate.body;
  const std::string shown = price.to_fixed(6);
  Json paid_nodes = out.contains("paid_nodes") && out["paid_nodes"].is_array() ? out["paid_nodes"] : Json::array();
  paid_nodes.push_back(object_with({{"node_id", *target},
                                    {"node_type", node->type_id()},
                                    {"label", definition->label()},
                                    {"item_count", 1},
                                    {"cached_items", 0},
                                    {"billable_items", 1},
                                    {"estimated_usd", shown},
                                    {"potential_usd", shown},
                                    {"exact", false}}));
  // With an estimate of 0.10, a price of 0.04 and a threshold of 0.12, the new total is 0.14 and a
  // confirmation becomes required. The flag has to be worked out again because the old one was
  // based on 0.10.
  const Decimal total = estimate.total + price;
  out["exact"] = false;
  out["total_usd"] = total.to_fixed(6);
  out["paid_nodes"] = std::move(paid_nodes);
  out["paid_confirmation_required"] = total > threshold;
  return PricedEstimate{std::move(out), total};
}

// Returns the budget that the run may use. An estimate within budget keeps the given one, and one
// that exceeds it needs the user's confirmation, answered with 409 and the estimate to show.
core::Decimal confirmed_budget(const PricedEstimate& estimate, const Decimal& budget, bool budget_confirmed,
                               std::string_view message) {
  if (!is_true_member(estimate.body, "exceeds_budget")) return budget;
  if (!budget_confirmed) {
    throw APIError(409, "budget_confirmation_required", std::string(message),
                   object_with({{"estimate", estimate.body}}));
  }
  // A confirmation raises the budget just far enough to cover the estimate: 5 becomes 7.50 for a
  // total of 7.50. It does not lower the budget when the total is the smaller of the two.
  return estimate.total > budget ? estimate.total : budget;
}

// Throws 402 only when a payment confirmation is required and the header does not give it. In
// every other case the returned value is true.
bool paid_confirmed_or_error(const Json& estimate, bool paid_header, std::string_view message) {
  const bool required = is_true_member(estimate, "paid_confirmation_required");
  if (required && !paid_header) {
    throw APIError(402, "paid_confirmation_required", std::string(message), object_with({{"estimate", estimate}}));
  }
  return paid_header || !required;
}

// ---- headers ---------------------------------------------------------------

std::optional<std::string> header_text(const HttpRequest& request, std::string_view name) {
  // An absent header stays distinct from an empty one: the first gives no value, the second an
  // empty string.
  auto value = request.header(name);
  if (!value) return std::nullopt;
  return latin1_to_utf8(*value);
}

bool header_confirmed(const HttpRequest& request, std::string_view name) {
  auto value = header_text(request, name);
  // Only the word "true" confirms, in any ASCII letter case and with surrounding space ignored. An
  // absent header, "1" and "yes" all count as no.
  return value && core::ascii_lower(core::strip_text(*value)) == "true";
}

std::optional<std::string> stop_at_header(const HttpRequest& request) {
  auto value = header_text(request, STOP_AT_HEADER);
  if (!value) return std::nullopt;
  std::string trimmed = core::strip_text(*value);
  // A blank header means no target, so it is not taken for a node with an empty id.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool automatic_run(const HttpRequest& request) { return header_confirmed(request, AUTOMATIC_HEADER); }
bool silent_run(const HttpRequest& request) { return header_confirmed(request, SILENT_HEADER); }

// ---- plans, lanes, public forms -------------------------------------------

namespace {

// Whether a key name speaks of a credential: "apikey", "api_key", "api-key",
// "secret", "credential", "authorization" or "token" anywhere in it, in any
// ASCII letter case.
bool names_credential(std::string_view key) {
  // Words match anywhere in the key, so the test errs towards refusal: "my_Token_id" matches, and
  // so does the harmless "max_output_tokens", which the plan check has to exempt by hand.
  static constexpr std::string_view WORDS[] = {"apikey",     "api_key",       "api-key", "secret",
                                               "credential", "authorization", "token"};
  const std::string lower = core::ascii_lower(key);
  for (const std::string_view word : WORDS) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Checks a plan sent by the client and returns a copy of it, or a null value when there is none.
// The plan must belong to the targeted node, hold no credential-like keys and have the expected
// shape; otherwise the answer is 422.
Json validated_execution_plan(const Json* plan, const std::optional<std::string>& target) {
  if (plan == nullptr || plan->is_null()) return Json();
  // Each call throws, and the code below relies on it: after a refusal no later line runs, so the
  // checks can take what earlier ones proved for granted.
  auto refuse = [](const char* message) { throw APIError(422, "invalid_execution_plan", message); };
  if (!plan->is_object() || !target) refuse("An execution plan requires one targeted node");
  static const std::set<std::string> keys = {"node_id",           "node_type",           "operation",
                                             "input_assets",      "schema_version",      "provider_inputs",
                                             "billable_settings", "expected_output_type"};
  std::set<std::string> present;
  for (const auto& [key, value] : plan->items()) present.insert(key);
  std::set<std::string> expected = keys;
  // The two key sets must be equal, so an unknown key is refused as well as a missing one. This
  // one key is optional: it is expected only when it is present.
  if (present.contains("fal_profile")) expected.insert("fal_profile");
  const Json& version = (*plan)["schema_version"];
  // Accepts 1 and 1.0. The text "1" and the boolean true are not numbers in this JSON library and
  // are refused.
  const bool version_one = version.is_number() && !version.is_boolean() && version.get<double>() == 1.0;
  if (present != expected || !version_one || core::text_form((*plan)["node_id"]) != *target) {
    refuse("The execution plan does not match the targeted node");
  }
  // Key names at every depth, inside objects and objects within arrays. A
  // Text Agent's output-token budget is a setting, not a credential: that
  // one key of the creative settings is exempt.
  const Json* creative_settings = nullptr;
  if (const Json* inputs = find_member(*plan, "provider_inputs"); inputs != nullptr && inputs->is_object()) {
    creative_settings = find_member(*inputs, "creative_settings");
  }
  // An explicit stack replaces recursion, so a deeply nested plan cannot exhaust the call stack.
  // It holds pointers into the plan, which is not changed during the walk.
  std::vector<const Json*> stack{plan};
  while (!stack.empty()) {
    const Json* current = stack.back();
    stack.pop_back();
    if (current->is_object()) {
      for (const auto& [key, value] : current->items()) {
        // Compares the object's address, so the exemption holds in that one place. The same key in
        // another object, or deeper inside the creative settings, is still refused because it
        // contains "token".
        const bool exempt = current == creative_settings && key == "max_output_tokens";
        if (!exempt && names_credential(key)) refuse("Execution plans cannot contain provider credentials");
        stack.push_back(&value);
      }
    } else if (current->is_array()) {
      for (const auto& element : *current) stack.push_back(&element);
    }
  }
  const Json& operation = (*plan)["operation"];
  // A size of two together with both names means exactly these members and no others.
  if (!operation.is_object() || operation.size() != 2 || !operation.contains("id") ||
      !operation.contains("schema_version")) {
    refuse("The execution plan operation is invalid");
  }
  if (!(*plan)["node_type"].is_string() || !(*plan)["provider_inputs"].is_object() ||
      !(*plan)["billable_settings"].is_object() || !(*plan)["input_assets"].is_array() ||
      !(*plan)["expected_output_type"].is_string()) {
    refuse("The execution plan shape is invalid");
  }
  return *plan;
}

std::string job_lane(const graph::NodeRegistry& registry, const graph::GraphPayload& graph, const Json* estimate) {
  return job_lane(definitions_of(registry, graph), graph, estimate);
}

// Chooses the accelerator lane as soon as one slow node is expected to execute, and the general
// lane otherwise.
std::string job_lane(const AdmittedDefinitions& definitions, const graph::GraphPayload& graph, const Json* estimate) {
  std::map<std::string, bool> will_execute;
  if (estimate != nullptr) {
    if (const Json* nodes = array_member(*estimate, "execution_nodes")) {
      for (const auto& entry : *nodes) {
        const Json* id = find_member(entry, "node_id");
        if (id == nullptr) continue;
        // If a node id is listed twice, the later entry decides. A missing or non-true
        // `will_execute` counts as false.
        will_execute[core::text_form(*id)] = is_true_member(entry, "will_execute");
      }
    }
  }
  for (const auto& node : graph.nodes()) {
    const graph::NodeDefinition* definition = definitions.of(node);
    if (definition == nullptr || !definition->slow()) continue;
    auto it = will_execute.find(node.node_id());
    // A slow node that the estimate does not mention is assumed to execute, so without an estimate
    // any slow node selects the accelerator lane.
    if (it == will_execute.end() || it->second) return std::string(ACCELERATOR_LANE);
  }
  return std::string(GENERAL_LANE);
}

namespace {

// Refuses a value the public JSON cannot carry: no object, or a float that is
// not finite anywhere inside.
void check_public(const Json& value) {
  if (!value.is_object()) throw TypeError(std::string(value.type_name()) + " has no public representation");
  std::vector<const Json*> stack{&value};
  while (!stack.empty()) {
    const Json* current = stack.back();
    stack.pop_back();
    // The JSON library writes NaN and infinity as null, so without this check a bad amount would
    // reach the client as a missing one.
    if (current->is_number_float() && !std::isfinite(current->get<double>())) {
      throw ValueError("Out of range float values are not JSON compliant");
    }
    if (current->is_structured()) {
      for (const auto& element : *current) stack.push_back(&element);
    }
  }
}

// The value written for the public, checked, without a copy.
Json checked_public(Json value) {
  check_public(value);
  return value;
}

}  // namespace

Json public_json(const Json& value) {
  check_public(value);
  return value;
}

Json public_json(const executor::GraphEstimate& value) { return checked_public(value.to_public_dict()); }
Json public_json(const graph::ValidationResult& value) { return checked_public(value.to_public_dict()); }

}  // namespace tessary::server
