// run_admission.hpp — the checks a graph passes before it is priced or run.
//
// Every route that prices, previews or runs a graph calls these small
// functions in its own fixed order; each returns a value (a parsed graph, a
// budget, an estimate body, a lane) or raises `APIError` with a fixed status,
// code, message and extra fields. Nothing is queued, written or spent before
// all of them pass.
//
// - Headers (`header_confirmed`, `stop_at_header`, `automatic_run`, `silent_run`):
//   names match without regard to case, only the first occurrence counts,
//   values are read as Latin-1. A flag is true only when its value, trimmed
//   and lower-cased, is "true"; an empty stop-at means no target.
// - Money is `core::Decimal`; the estimate body publishes it as text with six
//   places (the threshold as the text of the stored setting, "0.1").
// - `run_budget` is the graph's own `budget_ceiling` when it sets one, but never
//   more than the `budget_ceiling` setting: a workflow cannot lift the
//   user's ceiling by itself. A total above the budget needs the budget
//   confirmation (409 before the paid confirmation's 402), and a confirmed
//   budget runs that one job under the priced total.
// - Capability checks, the paid-target guard and the lane read node
//   definitions; a node whose type is not registered (a plug-in that failed
//   to load) is passed over there, and validation refuses the graph with 422
//   "invalid_graph".
// - Definitions: `definitions_of` is the one place of the service that asks
//   the registry for a node definition. A request builds them once over its
//   graph and hands them to every later step and to the job
//   (`AdmittedDefinitions`, `AdmittedRun` in admitted_run.hpp); the forms
//   taking the registry build them for that one call.
// - Capability reports are a mapping "ffmpeg" / "upscayl" -> report; the
//   video-tool report of this platform never says "checking".
//
// Stateless: any number of threads may call them at once; the stores they
// consult do their own locking.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "executor/graph_executor.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_registry.hpp"
#include "models/upscale_models.hpp"
#include "server/admitted_run.hpp"
#include "server/graph_pruning.hpp"
#include "server/http_message.hpp"
#include "settings/config_store.hpp"
#include "sources/source_trust_store.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::server {

inline constexpr std::string_view PAID_CONFIRMED_HEADER = "x-tessary-paid-confirmed";
inline constexpr std::string_view BUDGET_CONFIRMED_HEADER = "x-tessary-budget-confirmed";
inline constexpr std::string_view STOP_AT_HEADER = "x-tessary-stop-at";
inline constexpr std::string_view AUTOMATIC_HEADER = "x-tessary-automatic";
inline constexpr std::string_view SILENT_HEADER = "x-tessary-silent";

using models::REMOVED_MODEL_MESSAGE;
inline constexpr std::string_view DEFAULT_UPSCALE_MODEL = models::DEFAULT_UPSCALE_MODEL_NAME;

using CapabilityReports = std::map<std::string, core::Json, std::less<>>;

// The Local Upscale report for the settings and the model root (the models
// folder of the storage locations when known).
using UpscaleReportSource = std::function<core::Json(const settings::TessaryConfig& config,
                                                     const std::optional<std::filesystem::path>& model_root)>;

// Where the capability checks gather their reports when the caller passes none.
struct CapabilitySources {
  // Absent: the remembered video-tool report of this process.
  std::function<core::Json()> video_tools = {};
  // Absent: the readiness report of the settings' Upscayl paths
  // (`models::capability_report`).
  UpscaleReportSource upscale = {};
  // Absent: `default_checkpoint_reader`.
  CheckpointReader checkpoint_reader = {};
};

// What the capability checks read besides the graph.
struct CapabilityContext {
  const graph::NodeRegistry& registry;
  // The request's definitions, when it looked them up already; absent: the
  // checks look up the graph's own.
  const AdmittedDefinitions* definitions = nullptr;
  settings::ConfigStore& config_store;
  const storage::TessaryPaths* paths = nullptr;  // the storage locations, when known
  const CapabilitySources* sources = nullptr;
};

// The one retired-model test (models/upscale_models.hpp).
using models::model_removed;

// ---- definitions -------------------------------------------------------------

// The definitions of every node type of `graph`, and of the nodes' "type" of
// `workflow` when given (the saved form a run carries beside its graph).
AdmittedDefinitions definitions_of(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                                   const core::Json* workflow = nullptr);
// The definitions of the nodes' "type" of workflows in their JSON form.
AdmittedDefinitions definitions_of_workflows(const graph::NodeRegistry& registry,
                                             const std::vector<core::Json>& workflows);
// The definitions of these node types.
AdmittedDefinitions definitions_of_types(const graph::NodeRegistry& registry, const std::set<std::string>& type_ids);

// ---- parsing, validation, source trust -----------------------------------

graph::GraphPayload graph_from_body(const core::Json& body);
// The same, read with the registry (`NodeRegistry::read_graph`): a node over
// its definition's parameter limits is refused before the graph is built,
// with the 422 "invalid_graph" that `validation_or_error` answers.
graph::GraphPayload graph_from_body(const core::Json& body, const graph::NodeRegistry& registry);
core::Json validation_or_error(const graph::NodeRegistry& registry, const graph::GraphPayload& graph);
// The graph validated once for the whole admission and everything after it
// (the estimate, the queued job, the run), or the same 422 "invalid_graph"
// refusal as `validation_or_error`. Given `validation`, the registry's
// validation of this very graph, it does not validate again.
executor::AcceptedGraph accepted_or_error(const graph::NodeRegistry& registry, const graph::GraphPayload& graph);
executor::AcceptedGraph accepted_or_error(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                                          graph::ValidationResult validation);
// `accepted` when `graph` is the graph it holds (not merely an equal one: a
// step that changed nothing hands back the same graph), else `graph` accepted
// afresh.
executor::AcceptedGraph accepted_again_if_changed(const graph::NodeRegistry& registry, executor::AcceptedGraph accepted,
                                                  const graph::GraphPayload& graph);
void source_trust_or_error(const graph::GraphPayload& graph, const storage::TessaryPaths& paths,
                           settings::ConfigStore& config_store, sources::SourceTrustStore& store);

// ---- capabilities ----------------------------------------------------------

CapabilityReports gather_capability_reports(const CapabilityContext& context, const graph::GraphPayload& graph);
core::Json node_capability_report(const graph::NodeDefinition& definition, const graph::GraphNode& node,
                                  std::string_view capability, const CapabilityReports& reports,
                                  const std::optional<std::set<std::string>>& upscale_required);
std::optional<std::set<std::string>> upscale_required_nodes(const graph::NodeRegistry& registry,
                                                            const graph::GraphPayload& graph,
                                                            const storage::TessaryPaths* paths,
                                                            const CheckpointReader& reader = default_checkpoint_reader);
std::optional<std::set<std::string>> upscale_required_nodes(const AdmittedDefinitions& definitions,
                                                            const graph::GraphPayload& graph,
                                                            const storage::TessaryPaths* paths,
                                                            const CheckpointReader& reader = default_checkpoint_reader);
void capabilities_or_error(const CapabilityContext& context, const graph::GraphPayload& graph,
                           const std::optional<CapabilityReports>& reports = std::nullopt);
graph::GraphPayload exclude_unavailable_capabilities(const CapabilityContext& context, const graph::GraphPayload& graph,
                                                     const std::optional<CapabilityReports>& reports = std::nullopt,
                                                     core::Json* warnings = nullptr);
graph::GraphPayload exclude_removed_upscale_models(const graph::NodeRegistry& registry,
                                                   const graph::GraphPayload& graph, const storage::TessaryPaths* paths,
                                                   bool checkpoint_only = false,
                                                   const CheckpointReader& reader = default_checkpoint_reader);
graph::GraphPayload exclude_removed_upscale_models(const AdmittedDefinitions& definitions,
                                                   const graph::GraphPayload& graph, const storage::TessaryPaths* paths,
                                                   bool checkpoint_only = false,
                                                   const CheckpointReader& reader = default_checkpoint_reader);

// ---- money -----------------------------------------------------------------

core::Decimal run_budget(const graph::GraphPayload& graph, settings::ConfigStore& config_store);
core::Decimal minimum_spend_threshold_setting(settings::ConfigStore& config_store);
// The same read from settings the caller loaded once for its admission.
core::Decimal run_budget(const graph::GraphPayload& graph, const settings::TessaryConfig& config);
core::Decimal minimum_spend_threshold_setting(const settings::TessaryConfig& config);
std::string threshold_text(const settings::TessaryConfig& config);
PricedEstimate priced_estimate(const executor::GraphExecutor& executor, const graph::GraphPayload& graph,
                               const core::Decimal& budget, const std::optional<std::string>& target = std::nullopt,
                               const core::Decimal& threshold = core::Decimal());
// The threshold as the estimate body writes it ("0.1").
std::string threshold_text(settings::ConfigStore& config_store);
PricedEstimate priced_estimate(const executor::GraphExecutor& executor, const graph::GraphPayload& graph,
                               const core::Decimal& budget, const std::optional<std::string>& target,
                               const core::Decimal& threshold, std::string_view threshold_text);
// The same for a graph admission accepted: priced without validating it again.
PricedEstimate priced_estimate(const executor::GraphExecutor& executor, const executor::AcceptedGraph& accepted,
                               const core::Decimal& budget, const std::optional<std::string>& target,
                               const core::Decimal& threshold, std::string_view threshold_text);
PricedEstimate ensure_paid_target_estimate(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                                           const std::optional<std::string>& target, const PricedEstimate& estimate,
                                           const core::Decimal& threshold);
PricedEstimate ensure_paid_target_estimate(const AdmittedDefinitions& definitions, const graph::GraphPayload& graph,
                                           const std::optional<std::string>& target, const PricedEstimate& estimate,
                                           const core::Decimal& threshold);
core::Decimal confirmed_budget(const PricedEstimate& estimate, const core::Decimal& budget, bool budget_confirmed,
                               std::string_view message);
// The paid confirmation after the budget one: 402 "paid_confirmation_required"
// with the route's message and the estimate when the estimate requires it and
// the header did not confirm; else the job's `paid_confirmed`.
bool paid_confirmed_or_error(const core::Json& estimate, bool paid_header, std::string_view message);

// ---- headers ---------------------------------------------------------------

// The first value of the header, decoded as Latin-1 into UTF-8.
std::optional<std::string> header_text(const HttpRequest& request, std::string_view name);
bool header_confirmed(const HttpRequest& request, std::string_view name = PAID_CONFIRMED_HEADER);
std::optional<std::string> stop_at_header(const HttpRequest& request);
bool automatic_run(const HttpRequest& request);
bool silent_run(const HttpRequest& request);

// ---- plans, lanes, public forms -------------------------------------------

// Null (no plan) or a shallow copy of a valid plan. `plan` absent or null:
// no plan.
core::Json validated_execution_plan(const core::Json* plan, const std::optional<std::string>& target);
// "general" or "accelerator".
std::string job_lane(const graph::NodeRegistry& registry, const graph::GraphPayload& graph,
                     const core::Json* estimate = nullptr);
std::string job_lane(const AdmittedDefinitions& definitions, const graph::GraphPayload& graph,
                     const core::Json* estimate = nullptr);

// The plain JSON form of an object value (copied) or of a record with a
// public dictionary; ValueError "Out of range float values are not JSON
// compliant" when it holds NaN or an infinity at any depth.
core::Json public_json(const core::Json& value);
core::Json public_json(const executor::GraphEstimate& value);
core::Json public_json(const graph::ValidationResult& value);

}  // namespace tessary::server
