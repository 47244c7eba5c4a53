#include "server/job_worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/heap_memory.hpp"
#include "core/logging.hpp"
#include "executor/executor_errors.hpp"
#include "executor/node_cache_ownership.hpp"
#include "graph/node_definition.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "nodes/export_node.hpp"
#include "server/image_descriptors.hpp"
#include "server/media_publication.hpp"
#include "server/media_services.hpp"
#include "server/request_body.hpp"
#include "server/run_admission.hpp"
#include "sources/source_trust_store.hpp"

namespace tessary::server {

namespace fs = std::filesystem;
using core::Json;

void WorkerPublication::publish_target_preview(const PublicationScope&, const std::string&, Json&) {}

void WorkerPublication::publish_node_previews(const PublicationScope&, const std::optional<std::set<std::string>>&) {}

void WorkerPublication::prepare_source_preview(executor::ImageRuntime&, const image_io::ImageResult&) {}

namespace {

// The growth of the resident memory since the heap's last return from which
// a run counts as large work for the heap (`core::HeapWork`).
constexpr std::size_t LARGE_RUN_GROWTH_BYTES = std::size_t{32} << 20;

// The previews a publication writes ahead of its walk, one source at a
// time on one thread, while the run goes on. The image store's listener
// only queues the handle (it is called on the store's record thread).
// `finish`, before the walk, stops the listening and waits for the queue to
// be done; the destructor, on a run that ends otherwise, drops what has not
// started and waits for what has. The listener may outlive this object
// inside the store's threads, so what it reaches is shared.
class SourcePreviewsAhead {
 public:
  SourcePreviewsAhead(executor::ImageRuntime& runtime, WorkerPublication& publication)
      : store_(runtime.services()->image_store), state_(std::make_shared<State>(runtime, publication)) {
    store_.set_decoded_source_listener([state = state_](const image_io::ImageResult& source) { state->offer(source); });
  }
  SourcePreviewsAhead(const SourcePreviewsAhead&) = delete;
  SourcePreviewsAhead& operator=(const SourcePreviewsAhead&) = delete;
  ~SourcePreviewsAhead() { end(false); }

  void finish() noexcept { end(true); }

 private:
  void end(bool do_queued) noexcept {
    store_.set_decoded_source_listener(nullptr);
    state_->end(do_queued);
  }

  struct State {
    State(executor::ImageRuntime& runtime, WorkerPublication& publication)
        : runtime(runtime), publication(publication) {}

    void offer(const image_io::ImageResult& source) {
      std::lock_guard lock(mutex);
      if (ended) return;
      queue.push_back(source);
      if (!thread.joinable()) {
        try {
          thread = std::thread([this] { drain(); });
        } catch (const std::system_error&) {
          // No thread to spare: the walk writes the previews as it would.
          queue.clear();
          ended = true;
        }
      }
      changed.notify_all();
    }

    void drain() {
      ::pthread_setname_np(::pthread_self(), "kiv-preview");
      while (true) {
        std::optional<image_io::ImageResult> source;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return ended || !queue.empty(); });
          if (queue.empty()) return;
          source = std::move(queue.front());
          queue.pop_front();
        }
        try {
          publication.prepare_source_preview(runtime, *source);
        } catch (...) {
          // The walk writes this preview again and reports what fails.
        }
      }
    }

    void end(bool do_queued) noexcept {
      std::thread ending;
      {
        std::lock_guard lock(mutex);
        ended = true;
        if (!do_queued) queue.clear();
        ending = std::move(thread);
        changed.notify_all();
      }
      if (ending.joinable()) ending.join();
    }

    executor::ImageRuntime& runtime;
    WorkerPublication& publication;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<image_io::ImageResult> queue;
    // No more sources are taken.
    bool ended = false;
    std::thread thread;
  };

  image_io::ImageStore& store_;
  std::shared_ptr<State> state_;
};

// The payload as the worker reads it.
struct JobPayload {
  // The admitted run's own graph when the job carries one (never copied).
  std::shared_ptr<const graph::GraphPayload> graph;
  AdmittedDefinitions definitions = {};
  std::optional<std::string> budget_ceiling = std::nullopt;
  bool paid_confirmed = false;
  std::optional<core::Decimal> paid_confirmed_total = std::nullopt;
  std::optional<std::string> stop_at = std::nullopt;
  std::string kind = "run";
  std::optional<std::set<std::string>> preview_node_ids = std::nullopt;
  std::optional<std::string> auto_export_node_id = std::nullopt;
  bool auto_export = true;
  bool reactive_auto_export = false;
  // Shared with the run's image runtime, which embeds it in exports.
  std::shared_ptr<const Json> workflow = nullptr;
  std::optional<Json> spending_context = std::nullopt;
  std::optional<Json> execution_plan = std::nullopt;
  executor::UnavailableNodes unavailable = {};
};

std::optional<std::string> decimal_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number()) return core::Decimal::from_double(value.get<double>()).to_string();
  return std::nullopt;
}

graph::GraphPayload parsed_graph(const Json& graph) {
  try {
    return graph::GraphPayload::from_payload(graph);
  } catch (const std::exception&) {
    throw RuntimeError("Queued graph payload is invalid");
  }
}

// The payload's graph, budget and admitted total are read from its JSON
// unless admission attached the run it admitted, which holds them typed.
JobPayload read_payload(const graph::NodeRegistry& registry, const Json& payload, const AdmittedRunPtr& admitted) {
  if (!payload.is_object()) throw RuntimeError("Queued graph payload is invalid");
  const auto graph = payload.find("graph");
  if (graph == payload.end() || !graph->is_object()) throw RuntimeError("Queued graph payload is invalid");
  JobPayload read{.graph = admitted ? std::shared_ptr<const graph::GraphPayload>(admitted, &admitted->accepted.graph)
                                    : std::make_shared<const graph::GraphPayload>(parsed_graph(*graph))};
#ifndef NDEBUG
  TESSARY_ASSERT(!admitted || parsed_graph(*graph) == admitted->accepted.graph,
                 "the attached graph is the payload's graph");
#endif
  if (admitted) {
    read.budget_ceiling = admitted->budget.to_string();
    read.paid_confirmed_total = admitted->estimate.total;
  } else {
    if (const auto budget = payload.find("budget_ceiling_usd"); budget != payload.end()) {
      read.budget_ceiling = decimal_text(*budget);
    }
    if (const auto total = payload.find(ADMITTED_TOTAL_KEY); total != payload.end()) {
      if (const auto text = decimal_text(*total)) read.paid_confirmed_total = core::Decimal::parse(*text);
    }
  }
  read.paid_confirmed = is_true_member(payload, "paid_confirmed");
  if (const std::string* stop_at = text_member(payload, "stop_at")) read.stop_at = *stop_at;
  if (const Json* unavailable = object_member(payload, std::string(UNAVAILABLE_NODES_KEY))) {
    for (const auto& [node_id, why] : unavailable->items()) {
      if (why.is_string()) read.unavailable.emplace(node_id, why.get<std::string>());
    }
  }
  if (const std::string* kind = nonempty_text_member(payload, "kind")) read.kind = *kind;
  if (const Json* ids = array_member(payload, "preview_node_ids")) {
    std::set<std::string> chosen;
    for (const auto& id : *ids) {
      if (id.is_string() && !id.get<std::string>().empty()) chosen.insert(id.get<std::string>());
    }
    read.preview_node_ids = std::move(chosen);
  }
  if (const std::string* id = nonempty_text_member(payload, "auto_export_node_id")) read.auto_export_node_id = *id;
  read.auto_export = boolean_member(payload, "auto_export") != false;
  read.reactive_auto_export = is_true_member(payload, "reactive_auto_export");
  const Json* workflow = object_member(payload, "workflow");
  read.workflow = std::make_shared<const Json>(workflow != nullptr ? *workflow : read.graph->to_public_dict());
  read.definitions = admitted ? admitted->definitions : definitions_of(registry, *read.graph, read.workflow.get());
  if (const Json* context = object_member(payload, "spending_context")) {
    read.spending_context = *context;
  }
  if (admitted) {
    if (admitted->plan.is_object()) read.execution_plan = admitted->plan;
  } else if (const Json* plan = object_member(payload, "execution_plan")) {
    read.execution_plan = *plan;
  }
  return read;
}

// The nodes that keep their cache entries as the last of their type on
// their branch, over the workflow's nodes and edges joined with the run's.
std::set<std::string> cache_terminal_node_ids(const JobPayload& payload) {
  std::map<std::string, std::string> types;
  const Json& workflow = *payload.workflow;
  const auto nodes = workflow.find("nodes");
  if (nodes != workflow.end() && nodes->is_array()) {
    for (const auto& node : *nodes) {
      if (!node.is_object()) continue;
      const std::string id = text_or_empty(node, "id");
      const std::string type = text_or_empty(node, "type");
      if (!id.empty() && !type.empty()) types[id] = type;
    }
  } else {
    for (const auto& node : payload.graph->nodes()) types[node.node_id()] = node.type_id();
  }
  std::vector<std::pair<std::string, std::string>> edges;
  const auto workflow_edges = workflow.find("edges");
  if (workflow_edges != workflow.end() && workflow_edges->is_array()) {
    for (const auto& edge : *workflow_edges) {
      if (!edge.is_object()) continue;
      const std::string source = text_or_empty(edge, "source");
      const std::string target = text_or_empty(edge, "target");
      if (!source.empty() && !target.empty()) edges.emplace_back(source, target);
    }
  }
  for (const auto& edge : payload.graph->edges()) edges.emplace_back(edge.source(), edge.target());
  std::set<std::string> terminal_types;
  for (const auto& [id, type] : types) {
    const auto* definition = payload.definitions.of_type(type);
    if (definition && definition->cache_retention() == graph::CacheRetention::LATEST_TERMINAL_PER_NODE) {
      terminal_types.insert(type);
    }
  }
  return executor::latest_terminal_type_node_ids(types, edges, terminal_types);
}

std::string error_type_name(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return ours->kind();
  return "Exception";
}

// Refuses a run whose fresh price is above what its paid confirmation was
// given for, once that price is above the minimum-spend threshold.
void check_confirmed_total(const WorkerServices& services, const JobPayload& payload,
                           const executor::AcceptedGraph& accepted) {
  if (!payload.paid_confirmed || !payload.paid_confirmed_total) return;
  // A graph without a priced node type costs nothing, whatever its cache holds.
  const bool priced = std::any_of(payload.graph->nodes().begin(), payload.graph->nodes().end(), [&](const auto& node) {
    const auto* definition = payload.definitions.of(node);
    return definition == nullptr || definition->is_paid();
  });
  if (!priced) return;
  executor::EstimateOptions options;
  options.stop_at = payload.stop_at;
  if (payload.budget_ceiling) options.budget_ceiling = core::Value(*payload.budget_ceiling);
  auto estimate = std::make_shared<executor::GraphEstimate>(services.executor->estimate(accepted, options));
  if (estimate->total_usd <= *payload.paid_confirmed_total) return;
  const core::Decimal threshold =
      services.config_store ? minimum_spend_threshold_setting(*services.config_store) : core::Decimal(0);
  if (estimate->total_usd > threshold) throw executor::PaidConfirmationRequired(std::move(estimate));
}

const std::vector<core::Value>* output_values(const executor::ExecutionResult& result, const std::string& node_id,
                                              const std::string& port) {
  const auto* node = result.node(node_id);
  if (!node) return nullptr;
  try {
    return &result.output(node_id, port);
  } catch (const KeyError&) {
    return nullptr;  // an output the result does not have counts as empty
  }
}

bool allows_side_effects(const executor::ImageRuntime& runtime) {
  return runtime.services() != nullptr && runtime.services()->allow_side_effects;
}

bool has_model_output(const graph::NodeDefinition& definition) {
  for (const auto& port : definition.outputs()) {
    if (port.port_type() == graph::PortType::MODEL_3D) return true;
  }
  return false;
}

// One file the automatic export writes: a node's 3D model or image.
struct AutoExport {
  std::string node_id;
  std::optional<image_io::Model3DResult> model = std::nullopt;
  std::optional<image_io::ImageResult> image = std::nullopt;
};

// The automatic exports of a finished run, in the graph's node order (each
// node's 3D models before its images), leaving out the images a tool run
// exported already.
std::vector<AutoExport> planned_auto_exports(const WorkerServices& services, const JobPayload& payload,
                                             const executor::ExecutionResult& result, const ExportedImages& exported) {
  const graph::NodeRegistry& registry = *services.registry;
  std::vector<AutoExport> planned;
  std::set<std::string> sources;
  for (const auto& edge : payload.graph->edges()) sources.insert(edge.source());
  for (const auto& node : payload.graph->nodes()) {
    const std::string& id = node.node_id();
    if (payload.auto_export_node_id && *payload.auto_export_node_id != id) continue;
    if (!payload.auto_export_node_id && sources.contains(id)) continue;
    const auto* definition = payload.definitions.of(node);
    if (!definition || definition->fields().exports_files) continue;
    if (payload.kind == "run" && definition->generative() && !has_model_output(*definition)) continue;
    for (const auto& output : definition->outputs()) {
      if (output.port_type() != graph::PortType::MODEL_3D) continue;
      const auto* models = output_values(result, id, output.name());
      if (!models) continue;
      for (const auto& value : *models) {
        if (image_io::is_model3d_result(value)) {
          planned.push_back(AutoExport{.node_id = id, .model = image_io::Model3DResult::from_value(value)});
        }
      }
    }
    const auto port = first_image_output(registry, node.type_id());
    if (!port) continue;
    const auto* values = output_values(result, id, *port);
    if (!values) continue;
    for (const auto& value : *values) {
      auto image = as_image_result(value);
      if (!image || exported.contains({id, image->content_sha256})) continue;
      planned.push_back(AutoExport{.node_id = id, .image = std::move(image)});
    }
  }
  return planned;
}

void auto_export(const WorkerServices& services, executor::ImageRuntime& runtime,
                 const std::vector<AutoExport>& planned) {
  UnavailableMediaServices stand_in;
  MediaServices& media = services.media ? *services.media : stand_in;
  for (const auto& file : planned) {
    if (file.model) {
      export_model(runtime, *file.model, file.node_id, media);
      continue;
    }
    nodes::ExportParams params;
    params.quality = AUTO_EXPORT_QUALITY;
    params.filename_pattern = std::string(AUTO_EXPORT_FILENAME_PATTERN);
    params.node_id = file.node_id;
    nodes::export_image(runtime, *file.image, params);
  }
}

// Where the run may stop for a cancel. A job that published files already
// and writes nothing more has done its work: a cancel that came after its
// last file is too late, and the job ends with its result.
void stop_if_cancelled(jobs::JobContext& context, bool writes_more) {
  if (!writes_more && context.has_published()) {
    context.finish_work();
  } else {
    context.check_cancelled();
  }
}

}  // namespace

bool targeted_auto_export_allowed(const AdmittedDefinitions& definitions, const graph::GraphPayload& graph,
                                  const std::optional<std::string>& node_id) {
  if (!node_id) return true;
  for (const auto& node : graph.nodes()) {
    if (node.node_id() != *node_id) continue;
    const auto* definition = definitions.of(node);
    return definition && definition->fields().targeted_auto_export;
  }
  return true;
}

Json execute_worker(const WorkerServices& services, const Json& payload_json, jobs::JobContext& context) {
  const auto* attached = std::any_cast<AdmittedRunPtr>(&context.attachment());
  const AdmittedRunPtr admitted = attached != nullptr ? *attached : nullptr;
  const JobPayload payload = read_payload(*services.registry, payload_json, admitted);
  const std::set<std::string> terminal_ids = cache_terminal_node_ids(payload);

  executor::ImageRuntimeOptions runtime_options;
  runtime_options.job = context;
  runtime_options.work_dir = services.paths.work / context.job_id();
  runtime_options.config_store = services.config_store;
  runtime_options.export_provenance = services.export_provenance;
  runtime_options.allow_side_effects = payload.kind == "run" || payload.kind == "tool";
  runtime_options.workflow_graph = payload.workflow;
  if (services.source_trust && services.config_store) {
    runtime_options.source_authorized = [trust = services.source_trust, paths = services.paths,
                                         config = services.config_store](const std::filesystem::path& file) {
      return trust->is_authorized(file, paths, config->load());
    };
  }
  if (payload.spending_context)
    runtime_options.spending_context = std::make_shared<const Json>(*payload.spending_context);
  if (payload.execution_plan) runtime_options.execution_plan = std::make_shared<const Json>(*payload.execution_plan);
  executor::ImageRuntime runtime(services.paths, std::move(runtime_options));
  // Node previews of every node: the sources the run decodes have their
  // previews written beside the rest of the run.
  std::optional<SourcePreviewsAhead> previews_ahead;
  if (payload.kind != "preview" && payload.kind != "tool" && !payload.preview_node_ids && services.publication &&
      services.proxies && runtime.services() != nullptr) {
    previews_ahead.emplace(runtime, *services.publication);
  }

  // Validated once for the estimate and the run, unless admission did (its
  // graph is then run as admission holds it, not copied).
  std::optional<executor::AcceptedGraph> validated;
  if (!admitted) validated = executor::accept_graph(*services.registry, *payload.graph);
  const executor::AcceptedGraph& accepted = admitted ? admitted->accepted : *validated;
  check_confirmed_total(services, payload, accepted);

  executor::ExecuteOptions options;
  options.job_context = &runtime;
  options.paid_confirmed = payload.paid_confirmed;
  if (payload.budget_ceiling) options.budget_ceiling = core::Value(*payload.budget_ceiling);
  options.stop_at = payload.stop_at;
  options.cache_terminal_node_ids = terminal_ids;
  options.unavailable = payload.unavailable;
  const executor::ExecutionResult result = services.executor->execute(accepted, options);

  const bool wanted = payload.kind == "run" || payload.kind == "tool" || payload.reactive_auto_export;
  const bool exporting = wanted && payload.auto_export &&
                         targeted_auto_export_allowed(payload.definitions, *payload.graph, payload.auto_export_node_id);
  ExportedImages exported;
  // A tool run exports its result while its preview is published.
  const bool exports_tool_result = payload.kind == "tool" && payload.stop_at && allows_side_effects(runtime);
  stop_if_cancelled(context, exports_tool_result ||
                                 (exporting && !planned_auto_exports(services, payload, result, exported).empty()));
  Json result_json = public_json(result.to_public_dict());

  WorkerPublication fallback;
  WorkerPublication& publication = services.publication ? *services.publication : fallback;
  const PublicationScope scope{*payload.graph,   payload.definitions, result,  runtime,
                               services.proxies, payload.kind,        exported};
  if (payload.kind == "preview" || payload.kind == "tool") {
    if (payload.stop_at) {
      try {
        publication.publish_target_preview(scope, *payload.stop_at, result_json);
      } catch (const std::exception& error) {
        context.emit("node_preview_error",
                     Json{{"node_id", *payload.stop_at}, {"message", error_type_name(error) + ": " + error.what()}});
      }
    }
  } else {
    if (previews_ahead) previews_ahead->finish();
    publication.publish_node_previews(scope, payload.preview_node_ids);
  }

  if (exporting) {
    // A job cancelled while its results were being published ends cancelled
    // and exports nothing.
    const std::vector<AutoExport> planned = planned_auto_exports(services, payload, result, exported);
    stop_if_cancelled(context, !planned.empty());
    auto_export(services, runtime, planned);
  }
  // Nothing is left to stop: a cancel that came after the last export is too
  // late (a cancel that came before it stopped it).
  context.finish_work();
  return result_json;
}

void remove_job_scratch(const fs::path& work_root, const std::string& job_id) noexcept {
  try {
    if (job_id.empty() || job_id == "." || job_id == ".." || job_id.find('/') != std::string::npos) return;
    std::error_code error;
    const fs::path root = fs::canonical(work_root, error);
    if (error) return;
    const fs::path folder = root / job_id;
    const auto status = fs::symlink_status(folder, error);
    if (error || fs::is_symlink(status) || !fs::is_directory(status)) return;
    const fs::path resolved = fs::canonical(folder, error);
    if (error || resolved.parent_path() != root || resolved.filename() != job_id) return;
    fs::remove_all(resolved, error);  // links inside are removed, never followed
  } catch (...) {
    // Removal is best effort; the start-up sweep clears what is left.
  }
}

Json worker(const WorkerServices& services, const Json& payload, jobs::JobContext& context) {
  // A run after which the process holds much more memory than after the
  // last return is large work: what it freed goes back once no other work
  // runs. Less is kept for the next runs, which would otherwise fault every
  // page of it in again.
  core::HeapWork work;
  struct LargeIfGrown {
    core::HeapWork& work;
    ~LargeIfGrown() {
      if (core::resident_grew_since_return(LARGE_RUN_GROWTH_BYTES)) work.mark_large();
    }
  } measure{work};
  struct ScratchGuard {
    const fs::path& root;
    const std::string& job_id;
    ~ScratchGuard() { remove_job_scratch(root, job_id); }
  } guard{services.paths.work, context.job_id()};
  return execute_worker(services, payload, context);
}

jobs::JobWorker make_job_worker(std::function<std::shared_ptr<const WorkerServices>()> services) {
  return [services = std::move(services)](const Json& payload, jobs::JobContext& context) -> Json {
    const auto held = services ? services() : nullptr;
    if (!held) throw RuntimeError("The service is not running");
    return worker(*held, payload, context);
  };
}

}  // namespace tessary::server
