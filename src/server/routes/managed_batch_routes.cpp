/*
 * Answers two POST routes that work out what Batch Media nodes select before any paid work is
 * confirmed. Both read the JSON body, parse the graph and go through one materialising step, which
 * trust-checks, accepts and runs a branch at zero budget and returns a JSON description beside the
 * raw executor values. The inputs route sends back the description for one node. The plan route
 * checks the chosen paid generations, reduces the graph, materialises every batch node left in it,
 * then feeds the raw values to an executor estimate whose trace becomes the plan.
 */
#include "server/routes/managed_batch_routes.hpp"

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "executor/executor_errors.hpp"
#include "executor/graph_executor.hpp"
#include "executor/image_runtime.hpp"
#include "graph/graph_payload.hpp"
#include "image_io/image_result.hpp"
#include "managed/managed_batch_planning.hpp"
#include "media/clip.hpp"
#include "server/api_error.hpp"
#include "server/image_descriptors.hpp"
#include "server/internal/json_routes.hpp"
#include "server/internal/route_failures.hpp"
#include "server/job_worker.hpp"
#include "server/media_services.hpp"
#include "server/request_body.hpp"
#include "server/run_admission.hpp"

namespace tessary::server {

using core::Json;

namespace {

namespace fs = std::filesystem;
using BatchNodeIds = std::set<std::string, std::less<>>;

constexpr std::string_view BATCH_INPUTS_CODE = "batch_inputs_unavailable";
constexpr std::string_view BATCH_PLAN_CODE = "batch_plan_unavailable";
// Where rendered batch videos are kept, inside the general cache folder.
constexpr std::string_view BATCH_VIDEO_FOLDER = "managed-batch-video";

// Runs `step`; the value, type, key, file and executor errors it raises
// become the route's 422 answer with their own text. Answers the step
// raised itself (the source trust and validation checks) pass unchanged.
template <typename Step>
auto answering_batch_failures(std::string_view code, Step&& step) -> decltype(step()) {
  using internal::ExpectedFailures;
  const internal::FailureAnswer answer{
      .status = 422,
      .code = code,
      .expected = ExpectedFailures::file | ExpectedFailures::value | ExpectedFailures::type | ExpectedFailures::key};
  // The inner wrapper sees a failure first; an executor error it does not translate travels out to
  // this one. Both carry the same status and code, so the client sees one shape either way.
  const internal::FailureAnswer executor_failure{.status = 422, .code = code, .expected = ExpectedFailures::any_error};
  return internal::answer_failures_of<executor::ExecutorError>(
      executor_failure, [&] { return internal::answer_failures_as(answer, step); });
}

// A missing member answers 422 with the quoted key as its text, for example 'graph' in single
// quotes. The returned reference points into `body`, so the caller must keep that object alive
// while using it.
const Json& batch_body_member(const Json& body, const char* key, std::string_view code) {
  const auto* found = core::find_member(body, key);
  if (found == nullptr) throw APIError(422, std::string(code), "'" + std::string(key) + "'");
  return *found;
}

// Counts a materialisation among the active jobs for as long as it runs.
class BatchPreparationCount {
 public:
  // Counting up here and down in the destructor keeps the total right on every exit, including a
  // throw. Copying is deleted because a second destructor would count the same materialisation
  // down twice.
  explicit BatchPreparationCount(std::atomic<std::int64_t>& count) : count_(count) { ++count_; }
  ~BatchPreparationCount() { --count_; }
  BatchPreparationCount(const BatchPreparationCount&) = delete;
  BatchPreparationCount& operator=(const BatchPreparationCount&) = delete;

 private:
  std::atomic<std::int64_t>& count_;
};

struct MaterialisedBatch {
  Json prepared;      // {"node_id", "identity", "outputs"}
  core::Mapping raw;  // {"image": [...], "video": [...]} as the executor made them
};

Json batch_video_item(const ManagedBatchRouteServices& s, const media::Clip& clip,
                      const executor::ImageRuntime& runtime) {
  // The callback hands the request's cancellation check to the renderer, so a long render need not
  // finish before a cancellation is noticed.
  const VideoArtifact artifact =
      s.media.render_clip(clip, s.paths.cache / BATCH_VIDEO_FOLDER, [&runtime] { runtime.check_cancelled(); });
  Json item = Json::object();
  item["path"] = artifact.path.string();
  item["content_sha256"] = artifact.content_sha256;
  item["width"] = clip.width();
  item["height"] = clip.height();
  item["duration"] = clip.duration_seconds().convert_to<double>();
  item["name"] = clip.name();
  item["content_type"] = "video/mp4";
  // This overload throws when the file cannot be measured, so an item is never returned without
  // its size.
  item["source_size"] = static_cast<std::int64_t>(fs::file_size(artifact.path));
  return item;
}

// Runs the unpaid branch above one Batch Media node and describes what it
// selected.
MaterialisedBatch materialise_batch(const ManagedBatchRouteServices& s, HttpRequest& request,
                                    const graph::GraphPayload& graph, const std::string& node_id) {
  // Trust and acceptance are checked on this derived branch, the graph that really runs, and both
  // come before execution.
  const graph::GraphPayload branch = managed::batch_preparation_graph(graph, node_id, s.registry);
  source_trust_or_error(branch, s.paths, s.config_store, s.source_trust);
  const executor::AcceptedGraph accepted = accepted_or_error(s.registry, branch);

  // Declared after the checks, so a refused branch is never counted, and alive until the return,
  // so rendering the videos below counts as well as the graph run.
  BatchPreparationCount counted(s.batch_preparations);
  // The lambda holds the request by reference, which is sound because the runtime is a local and
  // ends before the request does. A dropped client connection is what marks the work as abandoned.
  executor::ImageRuntime runtime = internal::request_runtime(
      s, {.allow_side_effects = false, .abandoned = [&request] { return !request.connected(); }});
  executor::ExecuteOptions options;
  options.job_context = &runtime;
  // Paid work is left unconfirmed and the ceiling is 0, so the run carries no permission to spend.
  // Keep both when changing these options, as this happens before the user has agreed to any cost.
  options.paid_confirmed = false;
  options.budget_ceiling = core::Value(std::int64_t{0});
  options.stop_at = node_id;
  const executor::ExecutionResult result = s.executor.execute(accepted, options);
  // Any status other than done is refused, so a partial selection is never described as if it were
  // complete.
  if (result.status != executor::RunStatus::done) {
    throw ValueError("The Batch Media inputs could not be prepared. Check their sources.");
  }

  MaterialisedBatch out;
  Json images = Json::array();
  core::List raw_images;
  // Each value is kept twice, as a descriptor for the client and raw for the estimate. Both lists
  // are filled in the same pass, so entry 2 of one is entry 2 of the other.
  for (const core::Value& value : result.output(node_id, "image")) {
    images.push_back(image_descriptor(image_io::ImageResult::from_value(value)));
    raw_images.push_back(value);
  }
  Json videos = Json::array();
  core::List raw_videos;
  for (const core::Value& value : result.output(node_id, "video")) {
    // Checked before each clip, so a cancelled request does not start the next render.
    runtime.check_cancelled();
    videos.push_back(batch_video_item(s, media::Clip::from_value(value), runtime));
    raw_videos.push_back(value);
  }
  Json outputs = Json::object();
  outputs["image"] = std::move(images);
  outputs["video"] = std::move(videos);
  out.prepared = Json::object();
  out.prepared["node_id"] = node_id;
  // The identity is computed from the outputs alone, without the node id, and must come before the
  // next line moves them away.
  out.prepared["identity"] = managed::prepared_batch_identity(outputs);
  out.prepared["outputs"] = std::move(outputs);
  out.raw.set("image", core::Value(std::move(raw_images)));
  out.raw.set("video", core::Value(std::move(raw_videos)));
  return out;
}

graph::GraphPayload batch_graph_of(const Json& value) { return graph::GraphPayload::from_payload(value); }

Json answer_batch_inputs(const ManagedBatchRouteServices& s, HttpRequest& request) {
  const Json body = json_object_body(request);
  const Json& graph_json = batch_body_member(body, "graph", BATCH_INPUTS_CODE);
  const Json& node_json = batch_body_member(body, "node_id", BATCH_INPUTS_CODE);
  // The graph is parsed before the node id's type is checked, so a bad graph is reported first.
  // Only the description is returned; the raw values are dropped.
  return answering_batch_failures(BATCH_INPUTS_CODE, [&] {
    const graph::GraphPayload graph = batch_graph_of(graph_json);
    if (!node_json.is_string()) throw ValueError("Choose a Batch Media node to prepare.");
    return materialise_batch(s, request, graph, node_json.get<std::string>()).prepared;
  });
}

Json answer_batch_plan(const ManagedBatchRouteServices& s, HttpRequest& request) {
  const Json body = json_object_body(request);
  const Json& graph_json = batch_body_member(body, "graph", BATCH_PLAN_CODE);
  const Json& paid_json = batch_body_member(body, "paid_node_ids", BATCH_PLAN_CODE);
  return answering_batch_failures(BATCH_PLAN_CODE, [&] {
    const graph::GraphPayload graph = batch_graph_of(graph_json);
    // Resolved once from the full graph and used again below to look up the reduced graph's nodes.
    const AdmittedDefinitions definitions = definitions_of(s.registry, graph);
    std::vector<std::string> paid_ids;
    BatchNodeIds paid;
    if (!paid_json.is_array() || paid_json.empty()) throw ValueError("Choose distinct paid generations to plan.");
    for (const Json& id : paid_json) {
      // The set detects repeats while the vector keeps the request's order for the trace. With
      // ["a", "a"] the second insert reports false and the request is refused.
      if (!id.is_string() || !paid.insert(id.get<std::string>()).second)
        throw ValueError("Choose distinct paid generations to plan.");
      paid_ids.push_back(id.get<std::string>());
    }
    for (const std::string& id : paid_ids) {
      const graph::GraphNode* found = nullptr;
      for (const auto& node : graph.nodes()) {
        if (node.node_id() == id) found = &node;
      }
      const graph::NodeDefinition* definition = found != nullptr ? definitions.of(*found) : nullptr;
      // An unknown id leaves `found` null, which makes `definition` null too, so the first test
      // ends the condition before `found` is dereferenced.
      if (definition == nullptr || !definition->is_paid() || found->disabled() || found->run_excluded())
        throw ValueError("Choose runnable paid generations to plan.");
    }

    // From here on trust, validation and materialising use the reduced graph, not everything the
    // client sent.
    const graph::GraphPayload reduced = managed::upstream_closure(graph, paid);
    source_trust_or_error(reduced, s.paths, s.config_store, s.source_trust);
    validation_or_error(s.registry, reduced);

    std::vector<std::string> batches;
    for (const auto& node : reduced.nodes()) {
      const graph::NodeDefinition* definition = definitions.of(node);
      // Batch nodes are recognised by a flag in their definition, not by a type name, and are
      // collected in graph order.
      if (definition != nullptr && definition->fields().collects_media_batch) batches.push_back(node.node_id());
    }
    if (batches.empty()) throw ValueError("Choose a generation connected to Batch Media.");

    Json prepared = Json::object();
    executor::PreparedOutputs outputs;
    // Each node gets its own run, one after another. A failure in any of them ends the request, so
    // no plan is returned with some batches missing.
    for (const std::string& id : batches) {
      MaterialisedBatch materialised = materialise_batch(s, request, reduced, id);
      prepared[id] = std::move(materialised.prepared);
      outputs.emplace(id, std::move(materialised.raw));
    }

    const BatchNodeIds materialised_ids(batches.begin(), batches.end());
    const graph::GraphPayload planning = managed::batch_planning_graph(reduced, materialised_ids);
    // The planning graph differs from the branches accepted earlier, so it needs its own
    // acceptance before the estimate.
    const executor::AcceptedGraph accepted = accepted_or_error(s.registry, planning);
    managed::ManagedBatchTrace trace(planning, paid_ids, materialised_ids, s.registry);
    executor::EstimateOptions options;
    // The options hold plain pointers, so the trace and the prepared outputs must outlive the
    // estimate call.
    options.planning_trace = &trace;
    options.planning_outputs = &outputs;
    // The returned estimate is ignored; what matters is what the trace gathers, so the plan can
    // only be read afterwards.
    s.executor.estimate(accepted, options);
    Json plan = trace.plan();
    plan["prepared"] = std::move(prepared);
    return plan;
  });
}

}  // namespace

ManagedBatchRouteServices managed_batch_route_services_of(AppState& state) {
  return {
      .paths = required_service(state.paths, "profile paths"),
      .registry = required_service(state.registry, "node registry"),
      .executor = required_service(state.executor, "graph executor"),
      .config_store = required_service(state.config_store, "settings store"),
      .source_trust = required_service(state.source_trust, "source trust store"),
      .export_provenance = required_service(state.export_provenance, "export provenance store"),
      .media = required_service(required_service(state.worker_services, "worker services").media, "media services"),
      .batch_preparations = state.batch_preparations,
  };
}

void install_managed_batch_preparation(Router& router, const RouteServicesSlot& route_services_slot) {
  const auto services = route_services_slot.family(&managed_batch_route_services_of);
  router.post("/api/managed-workflow/batch-inputs", [services](HttpRequest& request) {
    // The handle stays in a local until the answer is serialised, because the services passed on
    // by reference belong to what it points to.
    const auto running = services->accepting_work();
    return json_response(200, core::to_compact_json(answer_batch_inputs(*running, request)));
  });
  router.post("/api/managed-workflow/batch-plan", [services](HttpRequest& request) {
    const auto running = services->accepting_work();
    return json_response(200, core::to_compact_json(answer_batch_plan(*running, request)));
  });
}

}  // namespace tessary::server
