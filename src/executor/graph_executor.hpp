// graph_executor.hpp — `GraphExecutor`, the one object that runs and prices
// saved graphs.
//
// The service builds a single executor at start-up and every job, preview,
// tool run, estimate and managed batch preparation goes through it, from
// several threads at once.
//
// `execute` runs one graph once. It prices the graph first (`estimate`) and
// refuses to start when the price passes the budget ceiling or is above zero
// without paid confirmation. Then it walks the run order node by node: it
// gathers each node's inputs, reuses the cached outputs of a node the user
// unchecked for this run, passes a disabled node's inputs through, or runs
// the node's rows (item_invocation.hpp) — several at a time on a small pool
// of named item threads ("kiv_items_<node>", at most 8, bounded by the
// node's `parallel_items` and the `item_parallelism_limit` setting read at
// every node) — and publishes every output value as a `RuntimeItem` for the
// nodes below, always in row order. Every step is reported as an
// `ExecutionEvent` to the caller's callback and then to the job context's
// event log; an item's failure is collected instead of ending the run; node
// types that keep only their latest cache entries claim or release them in
// the node-cache ownership ledger. The run ends with an `ExecutionResult`
// whose status is `RunStatus::done` or `RunStatus::partial`, or with the
// error that stopped it (invalid graph, budget, confirmation, wiring and row
// shape errors, cancellation; a node that finds nothing on a connection
// because items above it failed ends the run with the first of those
// failures, `UpstreamFailedError`). Every node of the graph that does not
// run is named with its reason in the result's `not_run` and in an event: a
// node a whole-graph run leaves out (manual-only, or below one) in
// "node_not_run", a node unchecked, unavailable here, skipped or disabled in
// its "node_completed". The graph is validated once, or not at all
// when the caller hands in an `AcceptedGraph`: the order its validation found
// is the order the estimate and the run walk (run_graph.hpp), over maps of
// its nodes and edges built once for both (`GraphMaps`).
//
// What a run stores (node cache entries, images) is published unsynced into
// the run's durability batch (core/durability_batch.hpp), current on the run's
// thread and its item threads, and made durable together: before `execute`
// returns, however the run ends, right after a paid node, and at a node's end
// once the oldest waiting result is a second old. A run therefore syncs a few
// times, not twice for every result.
//
// The executor's builder injects what the engine cannot know: the tool
// lookup (required), the spending recorder, the ownership ledger, the local
// model services and the reviewed-plan check.
//
// `estimate` prices a graph without running anything (graph_estimate.hpp).
// A run's own estimate is not thrown away: it is the run's plan. A node whose
// rows the estimate all found in the node cache, and whose inputs all come
// from nodes served so, is served from that plan as it stands: the run emits
// and publishes what invoking its rows would, without gathering, forming rows
// or looking anything up again, so a cached re-run walks each node once. An
// unchecked node whose rows the estimate all found is served so as well: the
// estimate's lookup is its only one, and the run looks its rows up again
// only when its inputs are not the planned ones. A node the run has to walk
// (a source whose file is hashed again, a node with a cache-hit hook) counts
// as served so when it publishes exactly the items the plan holds for it, so
// the nodes below it are served too. The run also takes over the estimate's
// edge counts. For the other nodes' exact rows the plan hands the invocation
// the keys it digested, the parameters it resolved and the entry it found:
// a row formed from exactly the planned inputs (every node feeding it
// published its planned items) is the planned row and takes them as they
// are; any other row takes them over once it proves to have the same hashes
// and parameters. Entries read or written lately are remembered in memory
// with the state hashes of their items and confirmed by one stat of their
// file, spared while a watch of their shard folders sees nothing touch them
// (recent_cache_entries.hpp); compatibility keys of older key schemas are
// made only where a paid node can use them.
//
// Ownership and threads. The executor refers to the registry and the node
// cache store, which must outlive it, and shares the ownership ledger, the
// spending recorder and the other services it is given. Its only mutable
// state is the session spend and the budget and spend locks; everything of a
// run lives in the call. `execute` and `estimate` may be called from any
// number of threads at once; a run's loop runs on the calling thread, its
// items on the loop thread or on the node's item threads, which call the
// event callback, the job context and the handlers concurrently: all of them
// must be safe for that.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"
#include "executor/execution_context.hpp"
#include "executor/execution_records.hpp"
#include "executor/graph_estimate.hpp"
#include "executor/item_invocation.hpp"
#include "executor/item_rows.hpp"
#include "executor/node_cache.hpp"
#include "executor/node_cache_ownership.hpp"
#include "executor/recent_cache_entries.hpp"
#include "executor/reviewed_plan.hpp"
#include "executor/run_graph.hpp"
#include "executor/spending_recorder.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_registry.hpp"
#include "storage/cache_store.hpp"

namespace tessary::executor {

// The most item threads one node ever gets.
inline constexpr std::int64_t MAX_ITEM_THREADS = 8;

struct GraphExecutorOptions {
  // At least 0; the service passes the `budget_ceiling` setting as it is at
  // start-up. TypeError "Default budget ceiling must be numeric", ValueError
  // "... must be finite" / "... cannot be negative".
  core::Value default_budget_ceiling = core::Value(std::int64_t{5});
  // Consulted at every node run (the service reads `provider_item_concurrency`
  // afresh); its answer is clamped to 1..8. Absent: each node's own
  // `parallel_items`.
  std::function<std::int64_t()> item_parallelism_limit = {};
  // Ledger of latest-only cache entries; absent: no ownership is recorded.
  std::shared_ptr<LatestNodeCacheOwners> cache_owners = {};
  // Receives one record per recorded paid spend; absent: none is kept.
  std::shared_ptr<SpendingRecorder> spending_recorder = {};
  // Checks managed items against their reviewed plan; absent: the stand-in
  // that refuses every plan it cannot verify.
  std::shared_ptr<const ReviewedPlanChecker> plan_checker = {};
  // Required: finds ffmpeg for the provider video nodes that render for
  // their reviewed plan. Whoever builds the executor decides where tools come
  // from (the service passes the media library's `resolve_tool`; tests pass
  // stand-ins), so the engine never searches the system on its own.
  ToolResolver tool_resolver = {};
  // The prompt a plan is bound to at run time; absent: `default_plan_prompt`.
  PlanPromptResolver prompt_resolver = {};
  // Counts a Batch Media node's selection in estimates; absent:
  // `default_batch_media_selection`.
  BatchMediaSelector batch_media_selection = {};
};

struct ExecuteOptions {
  // The per-run context (normally an `ImageRuntime`), or null; not owned.
  const ExecutionContext* job_context = nullptr;
  EventCallback on_event = {};
  bool paid_confirmed = false;
  // A number (or numeric text); absent: the graph's setting or the default.
  std::optional<core::Value> budget_ceiling = std::nullopt;
  std::optional<std::string> stop_at = std::nullopt;
  // The nodes that keep their latest entries as the last of their type on
  // their branch; absent: computed over the run graph.
  std::optional<std::set<std::string>> cache_terminal_node_ids = std::nullopt;
  // Nodes the caller unchecked for this run because they cannot run here
  // (a local tool missing), with the sentence that says why: their events,
  // the skip reasons of the nodes below them and the result's `not_run`
  // give it instead of "Unchecked for this run".
  UnavailableNodes unavailable = {};
};

struct EstimateOptions {
  std::optional<std::string> stop_at = std::nullopt;
  std::optional<core::Value> budget_ceiling = std::nullopt;
  ManagedBatchShape* planning_trace = nullptr;        // not owned
  const PreparedOutputs* planning_outputs = nullptr;  // not owned
};

class GraphExecutor {
 public:
  GraphExecutor(const graph::NodeRegistry& registry, const storage::CacheStore& cache_store,
                GraphExecutorOptions options = {});
  GraphExecutor(const GraphExecutor&) = delete;
  GraphExecutor& operator=(const GraphExecutor&) = delete;

  // Runs the graph (see the header comment). A JSON graph is parsed as a
  // saved graph first.
  ExecutionResult execute(const graph::GraphPayload& graph, const ExecuteOptions& options = {}) const;
  ExecutionResult execute(const core::Json& graph, const ExecuteOptions& options = {}) const;
  // Runs a graph this executor's registry accepted, without validating it
  // again (admission hands its accepted graph down to the job).
  ExecutionResult execute(const AcceptedGraph& accepted, const ExecuteOptions& options = {}) const;

  // GraphValidationError, "Preview node does not exist", the ceiling errors,
  // then the estimate's own errors.
  GraphEstimate estimate(const graph::GraphPayload& graph, const EstimateOptions& options = {}) const;
  GraphEstimate estimate(const core::Json& graph, const EstimateOptions& options = {}) const;
  // Prices an accepted graph without validating it again.
  GraphEstimate estimate(const AcceptedGraph& accepted, const EstimateOptions& options = {}) const;

  // Every recorded paid spend of this executor's life.
  core::Decimal session_spend_usd() const { return book_.session_spend_usd(); }
  const core::Decimal& default_budget_ceiling() const noexcept { return default_ceiling_; }
  const graph::NodeRegistry& registry() const noexcept { return registry_; }
  const NodeCache& node_cache() const noexcept { return cache_; }

  // The row rule, for the managed batch planner.
  template <typename Item>
  static RowSelection<Item> select_rows(const graph::NodeDefinition& definition, const graph::GraphNode& node,
                                        const NodeInputs<Item>& inputs) {
    return executor::select_rows(definition, node, inputs);
  }

 private:
  friend class RunLoop;

  GraphEstimate estimate_accepted(const graph::GraphPayload& graph, const std::vector<std::string>& order,
                                  const core::Decimal& ceiling, ManagedBatchShape* trace,
                                  const PreparedOutputs* prepared, RunPlan* plan = nullptr,
                                  const GraphMaps* maps = nullptr) const;

  const graph::NodeRegistry& registry_;
  NodeCache cache_;
  RecentCacheEntries recent_;
  GraphExecutorOptions options_;
  core::Decimal default_ceiling_;
  mutable SpendBook book_;
  std::unique_ptr<ItemInvoker> invoker_;
};

}  // namespace tessary::executor
