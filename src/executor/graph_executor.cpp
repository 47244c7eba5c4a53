#include "executor/graph_executor.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/decimal.hpp"
#include "core/durability_batch.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "core/value_shapes.hpp"
#include "diagnostics/error_context.hpp"
#include "executor/executor_errors.hpp"
#include "executor/input_wiring.hpp"
#include "executor/internal/graph_walk.hpp"
#include "executor/output_shaping.hpp"
#include "executor/run_graph.hpp"
#include "graph/graph_analyses.hpp"

namespace tessary::executor {

using core::Decimal;
using core::Mapping;
using core::Value;

namespace {

// ---------------------------------------------------------------------------
// Item threads

// A fixed set of named threads that take the submitted tasks first in, first
// out. `close` waits for every submitted task and joins the threads; tasks
// never throw (the caller keeps their outcomes).
class ItemPool {
 public:
  ItemPool(std::size_t threads, const std::string& name) {
    const std::string thread_name = name.substr(0, 15);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this, thread_name] {
        ::pthread_setname_np(::pthread_self(), thread_name.c_str());
        work();
      });
    }
  }
  ItemPool(const ItemPool&) = delete;
  ItemPool& operator=(const ItemPool&) = delete;
  ~ItemPool() { close(); }

  void submit(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      TESSARY_ASSERT(!closing_, "no task is submitted to a closing pool");
      tasks_.push_back(std::move(task));
    }
    changed_.notify_one();
  }

  void close() noexcept {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------
// Small helpers

using RuntimeSelection = RowSelection<RuntimeItem>;

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  return core::round_half_even(elapsed.count(), 1);
}

Mapping data_of(std::initializer_list<std::pair<const char*, Value>> entries) {
  Mapping data;
  data.items.reserve(entries.size() + 2);  // room for what a node's completion adds
  // The names are distinct literals: no search for an earlier entry.
  for (const auto& [key, value] : entries) data.items.push_back(core::Member{key, value});
  return data;
}

std::vector<std::pair<std::string, PortValues>> port_values(const graph::NodeDefinition& definition,
                                                            const PortPackets<RuntimeItem>& packets) {
  std::vector<std::pair<std::string, PortValues>> outputs;
  for (const auto& port : definition.outputs()) {
    std::vector<Value> values;
    std::vector<std::string> hashes;
    std::vector<bool> cached;
    if (const auto found = packets.find(port.name()); found != packets.end()) {
      for (const auto& item : found->second) {
        values.push_back(item.value);
        hashes.push_back(item.state_hash);
        cached.push_back(item.cached);
      }
    }
    outputs.emplace_back(port.name(), PortValues(std::move(values), std::move(hashes), std::move(cached)));
  }
  return outputs;
}

bool has_causes(const Value* context) {
  if (context == nullptr || !core::is_mapping_value(*context)) return false;
  const Value* causes = core::mapping_entry(*context, "causes");
  return causes != nullptr && core::truth_value(*causes);
}

}  // namespace

// ---------------------------------------------------------------------------
// One run

class RunLoop {
 public:
  RunLoop(const GraphExecutor& executor, const graph::GraphPayload& graph, const GraphMaps& maps,
          const ExecuteOptions& options, std::vector<std::string> order, Decimal ceiling, RunPlan plan)
      : executor_(executor),
        registry_(executor.registry_),
        graph_(graph),
        options_(options),
        context_(options.job_context),
        order_(std::move(order)),
        ceiling_(std::move(ceiling)),
        maps_(maps),
        nodes_(maps.nodes),
        incoming_(maps.incoming),
        planned_(std::move(plan.invocations)),
        planned_outputs_(std::move(plan.outputs)),
        compatibility_(maps.compatibility),
        sink_([this](const ExecutionEvent& event) { deliver(event); }),
        listening_(static_cast<bool>(options.on_event) || options.job_context != nullptr),
        // A node the run walks records its own edges' counts over these; a
        // node served from its plan has exactly the planned ones.
        counts_(std::move(plan.counts)) {
    for (const auto& node : graph.nodes()) {
      if (node.disabled()) disabled_.insert(node.node_id());
      if (node.run_excluded()) excluded_.insert(node.node_id());
    }
  }

  ExecutionResult run() {
    if (executor_.options_.cache_owners) terminal_ids_ = terminal_node_ids();
    results_.reserve(order_.size());
    outputs_.resize(graph_.nodes().size());
    planned_outputs_.resize(graph_.nodes().size());
    served_as_run_.assign(graph_.nodes().size(), false);
    const core::DurabilityBatchScope durability(&results_batch_);
    sink_(ExecutionEvent::for_graph("graph_started", data_of({{"graph_id", Value(graph_.graph_id())}})));
    report_left_out();
    try {
      walk_run_order<RuntimeItem>(registry_, graph_, maps_, maps_.positions(order_), *this);
    } catch (const ExecutionShapeError& error) {
      if (error.what() == UPSTREAM_UNAVAILABLE_MESSAGE) raise_first_cause(error);
      throw;
    }
    // Whatever the caller records about this run (its job done, its history,
    // its exports) finds the run's results on disk.
    results_batch_.commit();

    TESSARY_ASSERT(results_.size() == order_.size(), "every node of the run order has exactly one result");
    ExecutionResult result;
    result.graph_id = graph_.graph_id();
    result.status = failures_.empty() ? RunStatus::done : RunStatus::partial;
    result.order = order_;
    for (const auto& node : results_) result.cached_items += node.cached_items;
    result.nodes = std::move(results_);
    result.spend_usd = executor_.book_.reserved(holder_);
    result.failures = failures_;
    result.stop_at = options_.stop_at;
    result.not_run = std::move(not_run_);
    sink_(ExecutionEvent::for_graph("graph_completed",
                                    data_of({{"graph_id", Value(result.graph_id)},
                                             {"status", Value(run_status_text(result.status))},
                                             {"spend_usd", Value(money(result.spend_usd))},
                                             {"cached_items", Value(result.cached_items)},
                                             {"failures", Value(static_cast<std::int64_t>(result.failures.size()))}})));
    return result;
  }

 private:
  using Outcome = std::variant<InvocationResult, std::exception_ptr>;

  // ---- events

  void deliver(const ExecutionEvent& event) {
    if (event.kind() == "item_failed" && event.node_id()) note_failure_context(event);
    forward_event(event, context_, options_.on_event);
  }

  void note_failure_context(const ExecutionEvent& event) {
    const Value* given = event.data().find("diagnostic_context");
    Mapping context;
    Mapping failure_context;
    const auto copy = [&](const char* key, bool list) {
      const Value* value =
          given != nullptr && core::is_mapping_value(*given) ? core::mapping_entry(*given, key) : nullptr;
      if (value != nullptr) {
        context.set(key, *value);
      } else if (list) {
        context.set(key, Value(core::List{}));
      }
    };
    copy("causes", true);
    copy("frames", true);
    for (const char* key : {"code", "category", "operation", "validation_category"}) copy(key, false);
    const Value* error_type = event.data().find("error_type");
    failure_context.set("error_type", error_type != nullptr ? *error_type : Value());
    failure_context.set("diagnostic_context", Value(std::move(context)));

    std::lock_guard lock(failure_mutex_);
    auto found = failure_contexts_.find(*event.node_id());
    if (found == failure_contexts_.end()) {
      failure_contexts_.emplace(*event.node_id(), std::move(failure_context));
    } else if (!has_causes(found->second.find("diagnostic_context")) &&
               has_causes(failure_context.find("diagnostic_context"))) {
      found->second = std::move(failure_context);
    }
  }

  void node_event(const char* kind, const std::string& node_id, std::string message, Mapping data) {
    if (!listening_) return;
    sink_(ExecutionEvent::for_node(kind, node_id, std::move(data), std::move(message)));
  }

  // ---- the walk's policy (internal/graph_walk.hpp)

  template <typename Item, typename Policy>
  friend void executor::walk_run_order(const graph::NodeRegistry&, const graph::GraphPayload&, const GraphMaps&,
                                       const std::vector<std::size_t>&, Policy&);

  void at(std::size_t position) noexcept { at_ = position; }

  // A node the estimate's plan settled wholly is served from it, before
  // anything is gathered.
  bool settle(const graph::GraphNode& saved, const graph::NodeDefinition& definition) {
    walking_ = &saved.node_id();
    check_cancelled(context_);
    const auto* slots = servable_plan(saved, definition);
    if (slots == nullptr) return false;
    serve_planned(saved, definition, *slots);
    return true;
  }
  const PositionOutputs<RuntimeItem>& published() const noexcept { return outputs_; }
  const NodeIdSet& unchecked() const noexcept { return excluded_; }
  EdgePacketCounts& counts() noexcept { return counts_; }
  const EdgeObserver<RuntimeItem>& observer() const noexcept { return NO_OBSERVER; }

  void walked(std::size_t done, std::size_t total) {
    if (!listening_) return;
    const auto completed = static_cast<std::int64_t>(done);
    const auto all = static_cast<std::int64_t>(total);
    sink_(ExecutionEvent::for_graph(
        "progress", data_of({{"completed", Value(completed)},
                             {"total", Value(all)},
                             {"fraction", Value(static_cast<double>(completed) / static_cast<double>(all))}})));
  }

  void node(const graph::GraphNode& node, const graph::NodeDefinition& definition,
            const NodeInputs<RuntimeItem>& inputs) {
    const std::string& node_id = node.node_id();
    node_event("node_started", node_id, {}, data_of({{"node_type", Value(definition.type_id())}}));
    const auto start = std::chrono::steady_clock::now();
    const bool binding = runtime_prompt_binding(node_id);
    auto [result, packets] = run_node(definition, node, inputs, binding);
    settle_results(definition);
    claim_ownership(node, definition, result);
    const double duration = elapsed_ms(start);

    note_outputs(std::move(packets));
    failures_.insert(failures_.end(), result.failures.begin(), result.failures.end());
    Mapping data = data_of({{"node_type", Value(definition.type_id())},
                            {"status", Value(node_status_text(result.status))},
                            {"item_count", Value(result.item_count)},
                            {"cached_items", Value(result.cached_items)},
                            {"failures", Value(static_cast<std::int64_t>(result.failures.size()))},
                            {"duration_ms", Value(duration)}});
    std::string message;
    std::optional<Mapping> failure_context;
    {
      std::lock_guard lock(failure_mutex_);
      if (auto found = failure_contexts_.find(node_id); found != failure_contexts_.end()) {
        failure_context = std::move(found->second);
        failure_contexts_.erase(found);
      }
    }
    if (result.status == NodeStatus::failed && failure_context) {
      for (const char* key : {"error_type", "diagnostic_context"}) {
        if (const Value* value = failure_context->find(key)) data.set(key, *value);
      }
    }
    results_.push_back(std::move(result));
    if (results_.back().status == NodeStatus::skipped) {
      const SkipReason reason =
          skip_reason(registry_, node_id, incoming_, outputs_, results_, disabled_, excluded_, options_.unavailable);
      data.set("skip_reason", Value(reason.message));
      data.set("blocked_by", reason.blocked_by ? Value(*reason.blocked_by) : Value());
      message = reason.message;
      not_run_.push_back(NodeNotRun{.node_id = node_id,
                                    .node_type = definition.type_id(),
                                    .reason = NotRunReason::skipped,
                                    .message = reason.message,
                                    .blocked_by = reason.blocked_by});
    }
    node_event("node_completed", node_id, std::move(message), std::move(data));
  }

  inline static const EdgeObserver<RuntimeItem> NO_OBSERVER{};

  // A node found nothing on a connection because items above it failed:
  // the run ends with the first failure among the nodes it depends on, the
  // real cause, rather than the wiring message that followed from it.
  // Returns (and the caller raises the wiring error) when no such failure
  // was recorded.
  void raise_first_cause(const ExecutionShapeError& wiring) const {
    if (walking_ == nullptr || failures_.empty()) return;
    std::unordered_set<std::string_view> above;
    std::vector<std::string_view> pending{*walking_};
    while (!pending.empty()) {
      const std::string_view current = pending.back();
      pending.pop_back();
      const auto ports = incoming_.find(current);
      if (ports == incoming_.end()) continue;
      for (const auto& port : ports->second) {
        for (const auto& edge : port.edges) {
          if (above.insert(edge.source()).second) pending.push_back(edge.source());
        }
      }
    }
    for (const ItemFailure& failure : failures_) {
      if (above.count(failure.node_id) == 0) continue;
      throw UpstreamFailedError(failure.error_type, failure.message, failure.node_id, wiring.operation());
    }
  }

  // ---- nodes the estimate already walked

  // The planned rows of a node the run can take as they are, or null. That
  // is when the estimate found every row of the node in the node cache under
  // exact keys, the node is not disabled, nothing is asked of it on a cache
  // hit beyond its entry (a hit hook, a tool, a reviewed plan naming it), and
  // every node feeding it was served from its plan with the very items a run
  // publishes. Its inputs are then the planned inputs, so its rows, item
  // keys, parameters and keys are the planned ones, and walking it again
  // would only repeat the estimate. An unchecked node is served so too: the
  // estimate's lookup of its rows is the only one.
  const std::vector<std::optional<PlannedInvocation>>* servable_plan(const graph::GraphNode& node,
                                                                     const graph::NodeDefinition& definition) const {
    if (node.disabled() || !definition.cacheable()) return nullptr;
    const auto& fields = definition.fields();
    if (fields.on_cache_hit || fields.renders_video_for_plan || fields.collects_media_batch) return nullptr;
    const auto& slots = planned_slots();
    if (slots.empty()) return nullptr;
    for (const auto& slot : slots) {
      if (!slot || !slot->cached_outputs || slot->driven_params) return nullptr;
    }
    if (plan_targets_node(context_ != nullptr ? context_->execution_plan() : nullptr, node.node_id())) return nullptr;
    if (!inputs_as_planned()) return nullptr;
    return &slots;
  }

  // The planned rows of the node walked now (none when its estimate
  // recorded none).
  const std::vector<std::optional<PlannedInvocation>>& planned_slots() const noexcept {
    static const std::vector<std::optional<PlannedInvocation>> NONE;
    return at_ < planned_.size() ? planned_[at_] : NONE;
  }

  // Whether every node feeding the one walked now published exactly its
  // planned items: the node's inputs, and so its rows, are then the planned
  // ones.
  bool inputs_as_planned() const {
    for (const auto& port : *maps_.incoming_of[at_]) {
      for (const std::size_t source : port.sources) {
        if (source == NO_NODE || !served_as_run_[source]) return false;
      }
    }
    return true;
  }

  // Keeps what a walked node published for the nodes below, and notes when
  // it is exactly what the estimate planned for it: known, exact items with
  // the same values, hashes and file names, port by port. The plan of every
  // node below was made from those very items.
  void note_outputs(PortPackets<RuntimeItem> packets) {
    PortPackets<PlanItem>& planned = planned_outputs_[at_];
    bool as_planned = planned.size() == packets.size();
    for (const auto& [port, packet] : packets) {
      if (!as_planned) break;
      const auto found = planned.find(port);
      as_planned = found != planned.end() && found->second.size() == packet.size();
      for (std::size_t i = 0; as_planned && i < packet.size(); ++i) {
        const PlanItem& expected = found->second[i];
        const RuntimeItem& item = packet[i];
        as_planned = expected.exact && !is_unknown(expected.value) && expected.state_hash == item.state_hash &&
                     expected.compatibility_hashes == item.compatibility_hashes &&
                     expected.source_filename == item.source_filename && expected.value == item.value;
      }
    }
    if (as_planned) served_as_run_[at_] = true;
    planned.clear();
    outputs_[at_] = std::move(packets);
  }

  // Emits and publishes what invoking each planned row would: every row a
  // cache hit under its planned key.
  void serve_planned(const graph::GraphNode& node, const graph::NodeDefinition& definition,
                     const std::vector<std::optional<PlannedInvocation>>& slots) {
    const std::string& node_id = node.node_id();
    // An unchecked node reuses its cached outputs, as `excluded` reports.
    const bool unchecked = node.run_excluded();
    if (listening_) {
      node_event("node_started", node_id, {},
                 unchecked ? data_of({{"node_type", Value(definition.type_id())}, {"run_excluded", Value(true)}})
                           : data_of({{"node_type", Value(definition.type_id())}}));
    }
    const auto start = std::chrono::steady_clock::now();
    const auto count = static_cast<std::int64_t>(slots.size());
    NodeExecutionResult result;
    result.node_id = node_id;
    result.node_type = definition.type_id();
    result.item_count = count;
    PortPackets<RuntimeItem> packets = empty_packets<RuntimeItem>(definition);
    bool as_run = true;
    const bool compatibility = compatibility_.count(node_id) != 0 || definition.is_paid();
    // A node of one row keeps its row's planned items as its planned outputs.
    const PortPackets<PlanItem>* single_row_items = nullptr;
    if (count == 1) {
      single_row_items = &planned_outputs_[at_];
    }
    for (std::int64_t i = 0; i < count; ++i) {
      check_cancelled(context_);
      const PlannedInvocation& planned = *slots[static_cast<std::size_t>(i)];
      if (listening_) {
        const EventItem item{.node_id = node_id, .index = i, .count = count, .key = planned.item_key};
        sink_(ExecutionEvent::for_item("item_started", item));
        sink_(ExecutionEvent::for_item("item_cached", item, data_of({{"cache_key", Value(planned.key)}})));
      }
      // The entry's outputs are published from where it holds them, with
      // the keys and items the plan holds.
      const Published hit{.key = planned.key,
                          .compatibility_keys = planned.compatibility_keys,
                          .cached = true,
                          .compatibility = compatibility,
                          .planned_items = count == 1 ? single_row_items : &planned.outputs,
                          .entry = planned.cached_outputs.get()};
      publish(definition, hit, planned.cached_outputs->outputs(), planned.mode, packets);
      if (std::find(result.cache_keys.begin(), result.cache_keys.end(), planned.key) == result.cache_keys.end()) {
        result.cache_keys.push_back(planned.key);
      }
      ++result.cached_items;
      as_run = as_run && planned.outputs_as_run;
    }
    bool has_values = false;
    for (const auto& [port, packet] : packets) has_values = has_values || !packet.empty();
    result.status = node_status(ItemTally{
        .items = result.item_count, .cached = result.cached_items, .failures = 0, .has_output_values = has_values});
    result.outputs = port_values(definition, packets);
    if (!unchecked) {
      settle_results(definition);
      claim_ownership(node, definition, result);
    }
    outputs_[at_] = std::move(packets);
    if (as_run) served_as_run_[at_] = true;
    if (listening_) {
      node_event("node_completed", node_id, unchecked ? "Reused cached output" : std::string(),
                 served_data(definition, result, unchecked, elapsed_ms(start)));
    }
    results_.push_back(std::move(result));
  }

  // What "node_completed" tells of a node whose every row came from the
  // node cache; an unchecked one is marked as reusing its cached output.
  static Mapping served_data(const graph::NodeDefinition& definition, const NodeExecutionResult& result, bool unchecked,
                             double duration) {
    Mapping data = data_of({{"node_type", Value(definition.type_id())},
                            {"status", Value(node_status_text(result.status))},
                            {"item_count", Value(result.item_count)},
                            {"cached_items", Value(result.cached_items)},
                            {"failures", Value(std::int64_t{0})}});
    if (unchecked) {
      data.items.push_back(core::Member{"run_excluded", Value(true)});
      data.items.push_back(core::Member{"reused_cached_output", Value(true)});
    }
    data.items.push_back(core::Member{"duration_ms", Value(duration)});
    return data;
  }

  // An unchecked node the plan could not serve: its inputs are not the
  // planned ones (a node above it ran and published something else), so its
  // rows are looked up again here.
  void excluded(const graph::GraphNode& node, const graph::NodeDefinition& definition,
                const NodeInputs<RuntimeItem>& inputs) {
    const std::string& node_id = node.node_id();
    node_event("node_started", node_id, {},
               data_of({{"node_type", Value(definition.type_id())}, {"run_excluded", Value(true)}}));
    const auto start = std::chrono::steady_clock::now();
    auto reused = run_cached_node(definition, node, inputs);
    const double duration = elapsed_ms(start);
    if (reused) {
      auto& [result, packets] = *reused;
      note_outputs(std::move(packets));
      Mapping data = served_data(definition, result, true, duration);
      results_.push_back(std::move(result));
      node_event("node_completed", node_id, "Reused cached output", std::move(data));
      return;
    }
    outputs_[at_] = empty_packets<RuntimeItem>(definition);
    NodeExecutionResult result;
    result.node_id = node_id;
    result.node_type = definition.type_id();
    result.status = NodeStatus::excluded;
    result.outputs = port_values(definition, outputs_[at_]);
    results_.push_back(std::move(result));
    // A node the service unchecked because it cannot run here says why;
    // only one the user unchecked is "unchecked".
    const auto why = options_.unavailable.find(node_id);
    const bool unavailable = why != options_.unavailable.end();
    std::string message = unavailable ? why->second : std::string("Unchecked for this run");
    not_run_.push_back(NodeNotRun{.node_id = node_id,
                                  .node_type = definition.type_id(),
                                  .reason = unavailable ? NotRunReason::unavailable : NotRunReason::unchecked,
                                  .message = message});
    Mapping data = data_of({{"node_type", Value(definition.type_id())},
                            {"status", Value(node_status_text(NodeStatus::excluded))},
                            {"item_count", Value(std::int64_t{0})},
                            {"cached_items", Value(std::int64_t{0})},
                            {"failures", Value(std::int64_t{0})},
                            {"run_excluded", Value(true)},
                            {"duration_ms", Value(0.0)}});
    if (unavailable) data.set("unavailable", Value(true));
    node_event("node_completed", node_id, std::move(message), std::move(data));
  }

  // The nodes a run without a target leaves out (manual-only nodes and
  // everything below them) get one "node_not_run" event each, saying so, and
  // an entry in the result's `not_run`: a whole-graph run never drops a node
  // the user placed without a word.
  void report_left_out() {
    if (options_.stop_at || order_.size() == graph_.nodes().size()) return;
    const std::unordered_set<std::string_view> ordered(order_.begin(), order_.end());
    const auto manual = [this](const graph::GraphNode& node) {
      const graph::NodeDefinition* definition = registry_.find(node.type_id());
      return definition != nullptr && definition->manual_only();
    };
    const auto label_of = [this](const graph::GraphNode& node) {
      const graph::NodeDefinition* definition = registry_.find(node.type_id());
      return definition != nullptr ? definition->label() : node.type_id();
    };
    for (const auto& node : graph_.nodes()) {
      if (ordered.count(node.node_id()) != 0) continue;
      NodeNotRun entry{.node_id = node.node_id(), .node_type = node.type_id()};
      if (manual(node)) {
        entry.reason = NotRunReason::manual_only;
        entry.message = "Not run: " + label_of(node) + " runs only when you run it on its own";
      } else {
        // The nearest manual-only node above it is the one to name.
        const graph::GraphNode* blocker = nullptr;
        std::unordered_set<std::string_view> seen{node.node_id()};
        std::deque<std::string_view> pending{node.node_id()};
        while (blocker == nullptr && !pending.empty()) {
          const auto ports = incoming_.find(pending.front());
          pending.pop_front();
          if (ports == incoming_.end()) continue;
          for (const auto& port : ports->second) {
            for (const auto& edge : port.edges) {
              if (blocker != nullptr || !seen.insert(edge.source()).second) continue;
              const auto source = nodes_.find(edge.source());
              if (source == nodes_.end()) continue;
              if (manual(source->second)) blocker = &source->second;
              pending.push_back(edge.source());
            }
          }
        }
        entry.reason = NotRunReason::below_manual_only;
        if (blocker != nullptr) {
          entry.blocked_by = blocker->node_id();
          entry.message = "Not run: upstream " + label_of(*blocker) + " (" + blocker->node_id() +
                          ") runs only when you run it on its own";
        } else {
          entry.message = "Not run: it is below a node that runs only when you run it on its own";
        }
      }
      node_event("node_not_run", entry.node_id, entry.message,
                 data_of({{"node_type", Value(entry.node_type)},
                          {"reason", Value(std::string(not_run_reason_text(entry.reason)))},
                          {"blocked_by", entry.blocked_by ? Value(*entry.blocked_by) : Value()}}));
      not_run_.push_back(std::move(entry));
    }
  }

  void disabled(const graph::GraphNode& node, const graph::NodeDefinition& definition,
                PortPackets<RuntimeItem> packets) {
    const std::string& node_id = node.node_id();
    std::int64_t item_count = 0;
    for (const auto& [port, packet] : packets) {
      item_count = std::max(item_count, static_cast<std::int64_t>(packet.size()));
    }
    NodeExecutionResult result;
    result.node_id = node_id;
    result.node_type = definition.type_id();
    result.status = NodeStatus::disabled;
    result.item_count = item_count;
    result.outputs = port_values(definition, packets);
    note_outputs(std::move(packets));
    results_.push_back(std::move(result));
    not_run_.push_back(NodeNotRun{.node_id = node_id,
                                  .node_type = definition.type_id(),
                                  .reason = NotRunReason::disabled,
                                  .message = "Disabled: its inputs were passed on unchanged"});
    node_event("node_completed", node_id, {},
               data_of({{"node_type", Value(definition.type_id())},
                        {"status", Value(node_status_text(NodeStatus::disabled))},
                        {"item_count", Value(item_count)},
                        {"cached_items", Value(std::int64_t{0})},
                        {"failures", Value(std::int64_t{0})},
                        {"disabled", Value(true)},
                        {"duration_ms", Value(0.0)}}));
  }

  bool runtime_prompt_binding(const std::string& node_id) const {
    const core::Json* plan = context_ != nullptr ? context_->execution_plan() : nullptr;
    if (!plan_targets_node(plan, node_id)) return false;
    return graph::prompt_requires_runtime_binding(registry_, graph_, node_id,
                                                  graph::EdgeItemCounts(counts_.begin(), counts_.end()));
  }

  // ---- rows

  // The planned row `index` of the node walked now (read by its item
  // threads too, while the walk waits for them).
  const PlannedInvocation* planned_row(std::int64_t index) const {
    const auto& slots = planned_slots();
    if (index < 0 || static_cast<std::size_t>(index) >= slots.size()) return nullptr;
    const auto& slot = slots[static_cast<std::size_t>(index)];
    return slot ? &*slot : nullptr;
  }

  // The planned items of a node's planned row: a node of one row has them
  // as its planned outputs, kept until the node is done.
  const PortPackets<PlanItem>* planned_items(const PlannedInvocation& planned) const {
    if (planned_slots().size() != 1) return &planned.outputs;
    return &planned_outputs_[at_];
  }

  InvocationResult invoke(const graph::NodeDefinition& definition, const graph::GraphNode& node,
                          const Row<RuntimeItem>& row, std::int64_t index, std::int64_t count,
                          const std::optional<std::string>& item_key, bool binding, bool as_planned) {
    const PlannedInvocation* planned = planned_row(index);
    const InvocationRequest request{.definition = definition,
                                    .node = node,
                                    .row = row,
                                    .item_index = index,
                                    .item_count = count,
                                    .item_key = item_key,
                                    .job_context = context_,
                                    .sink = sink_,
                                    .paid_confirmed = options_.paid_confirmed,
                                    .ceiling = ceiling_,
                                    .holder = holder_,
                                    .runtime_prompt_binding = binding,
                                    .planned = planned,
                                    .planned_items = planned != nullptr ? planned_items(*planned) : nullptr,
                                    .row_as_planned = as_planned,
                                    .compatibility = compatibility_.count(node.node_id()) != 0};
    return executor_.invoker_->invoke(request);
  }

  std::size_t worker_count(const graph::NodeDefinition& definition, std::size_t rows) const {
    const std::int64_t parallel = std::max<std::int64_t>(1, definition.fields().parallel_items);
    std::int64_t limit = parallel;
    // The setting can only lower a node's own parallelism; it is read (from
    // the settings file) only for a node that declares some.
    const auto& configured = executor_.options_.item_parallelism_limit;
    if (configured && parallel > 1) {
      limit = std::clamp<std::int64_t>(configured(), 1, MAX_ITEM_THREADS);
    }
    return static_cast<std::size_t>(std::min({parallel, limit, static_cast<std::int64_t>(rows)}));
  }

  std::pair<NodeExecutionResult, PortPackets<RuntimeItem>> run_node(const graph::NodeDefinition& definition,
                                                                    const graph::GraphNode& node,
                                                                    const NodeInputs<RuntimeItem>& inputs,
                                                                    bool binding) {
    const RuntimeSelection selection = select_rows(definition, node, inputs);
    const auto& rows = selection.rows;
    const auto count = static_cast<std::int64_t>(rows.size());
    // Rows formed from exactly the planned inputs are the planned rows: their
    // invocations take the plan's keys without comparing them again.
    const bool as_planned = inputs_as_planned();
    std::vector<std::optional<std::string>> keys;
    keys.reserve(rows.size());
    for (const auto& row : rows) keys.push_back(item_key(definition, row));

    std::vector<std::optional<Outcome>> outcomes(rows.size());
    const std::size_t workers = worker_count(definition, rows.size());
    if (workers > 1) {
      ItemPool pool(workers, "kiv_items_" + node.node_id());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (is_cancelled(context_)) break;
        pool.submit([&, i] {
          const core::DurabilityBatchScope durability(&results_batch_);
          try {
            outcomes[i].emplace(
                invoke(definition, node, rows[i], static_cast<std::int64_t>(i), count, keys[i], binding, as_planned));
          } catch (...) {
            outcomes[i].emplace(std::current_exception());
          }
        });
      }
      pool.close();
    }

    NodeExecutionResult result;
    result.node_id = node.node_id();
    result.node_type = definition.type_id();
    result.item_count = count;
    PortPackets<RuntimeItem> packets = empty_packets<RuntimeItem>(definition);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      check_cancelled(context_);
      const auto index = static_cast<std::int64_t>(i);
      try {
        InvocationResult invoked;
        if (outcomes[i]) {
          if (auto* error = std::get_if<std::exception_ptr>(&*outcomes[i])) std::rethrow_exception(*error);
          invoked = std::move(std::get<InvocationResult>(*outcomes[i]));
        } else {
          invoked = invoke(definition, node, rows[i], index, count, keys[i], binding, as_planned);
        }
        publish(definition, invoked, selection.mode, packets);
        if (std::find(result.cache_keys.begin(), result.cache_keys.end(), invoked.key) == result.cache_keys.end()) {
          result.cache_keys.push_back(invoked.key);
        }
        if (invoked.cached) ++result.cached_items;
      } catch (const BudgetExceededError&) {
        throw;
      } catch (const PaidConfirmationRequired&) {
        throw;
      } catch (const ExecutionCancelled&) {
        throw;
      } catch (const std::exception& error) {
        if (is_cancelled(context_)) check_cancelled(context_);
        fail_item(definition, node.node_id(), index, count, keys[i], error, result);
      }
    }
    bool has_values = false;
    for (const auto& [port, packet] : packets) has_values = has_values || !packet.empty();
    result.status = node_status(ItemTally{.items = result.item_count,
                                          .cached = result.cached_items,
                                          .failures = result.failures.size(),
                                          .has_output_values = has_values});
    result.outputs = port_values(definition, packets);
    return {std::move(result), std::move(packets)};
  }

  void fail_item(const graph::NodeDefinition& definition, const std::string& node_id, std::int64_t index,
                 std::int64_t count, const std::optional<std::string>& item_key, const std::exception& error,
                 NodeExecutionResult& result) {
    const std::string kind = error_kind_of(error);
    result.failures.push_back(ItemFailure{
        .node_id = node_id, .item_index = index, .item_key = item_key, .error_type = kind, .message = error.what()});
    Value context = Value(Mapping{});
    try {
      context = core::value_from_json(diagnostics::automatic_exception_context(std::current_exception()));
    } catch (...) {
      context = Value(Mapping{});
    }
    const EventItem item{.node_id = node_id, .index = index, .count = count, .key = item_key};
    sink_(ExecutionEvent::for_item("item_failed", item,
                                   data_of({{"error_type", Value(kind)},
                                            {"node_type", Value(definition.type_id())},
                                            {"node_label", Value(definition.label())},
                                            {"diagnostic_context", std::move(context)}}),
                                   error.what()));
  }

  // What the items of a row's outputs are made of, borrowed from an
  // invocation or from a planned row (see `InvocationResult`).
  struct Published {
    const std::string& key;
    const std::array<std::string, 2>& compatibility_keys;
    bool cached = false;
    bool compatibility = true;
    const PortPackets<PlanItem>* planned_items = nullptr;
    const CachedOutputs* entry = nullptr;
  };

  // Shapes and checks the outputs, then appends them in row order. Nothing
  // is appended when a value does not fit its port.
  void publish(const graph::NodeDefinition& definition, const InvocationResult& invoked, RowMode mode,
               PortPackets<RuntimeItem>& packets) const {
    const Published row{.key = invoked.key,
                        .compatibility_keys = invoked.compatibility_keys,
                        .cached = invoked.cached,
                        .compatibility = invoked.compatibility,
                        .planned_items = invoked.planned_items,
                        .entry = invoked.entry.get()};
    publish(definition, row, invoked.outputs, mode, packets);
  }

  // The same for outputs held apart from the invocation (a served entry's).
  void publish(const graph::NodeDefinition& definition, const Published& invoked, const Mapping& outputs, RowMode mode,
               PortPackets<RuntimeItem>& packets) const {
    OutputValues values = output_values(definition, outputs);
    std::vector<std::pair<Packet<RuntimeItem>*, RuntimeItem>> items;
    for (auto& [port, port_values] : values) {
      Packet<RuntimeItem>& packet = packets[port];
      // Items the estimate planned from this very entry already carry the
      // hashes publishing would compute.
      const Packet<PlanItem>* planned = nullptr;
      if (invoked.planned_items != nullptr) {
        const auto found = invoked.planned_items->find(port);
        if (found != invoked.planned_items->end() && found->second.size() == port_values.size()) {
          planned = &found->second;
        }
      }
      for (std::size_t j = 0; j < port_values.size(); ++j) {
        Value& value = port_values[j];
        // The shaped values are this call's own copies: each is moved into
        // its item once its file name is read.
        std::optional<std::string> filename = source_filename(value);
        if (planned != nullptr) {
          const PlanItem& item = (*planned)[j];
          items.emplace_back(&packet, RuntimeItem{.value = std::move(value),
                                                  .state_hash = item.state_hash,
                                                  .compatibility_hashes = item.compatibility_hashes,
                                                  .source_filename = std::move(filename),
                                                  .cached = invoked.cached});
          continue;
        }
        const std::optional<std::string> digest = mode == RowMode::source ? content_digest(value) : std::nullopt;
        const auto index = static_cast<std::int64_t>(j);
        ItemHash hash = invoked.entry != nullptr && invoked.entry->key() == invoked.key
                            ? invoked.entry->state_hash(definition, port, index, digest)
                            : ItemHash(state_hash(invoked.key, port, index, digest, definition));
        std::array<ItemHash, 2> compatible =
            invoked.compatibility
                ? std::array<ItemHash, 2>{legacy_state_hash(invoked.compatibility_keys[0], port, index, digest),
                                          legacy_state_hash(invoked.compatibility_keys[1], port, index, digest)}
                : std::array<ItemHash, 2>{hash, hash};
        items.emplace_back(&packet, RuntimeItem{.value = std::move(value),
                                                .state_hash = std::move(hash),
                                                .compatibility_hashes = std::move(compatible),
                                                .source_filename = std::move(filename),
                                                .cached = invoked.cached});
      }
    }
    for (auto& [packet, item] : items) packet->push_back(std::move(item));
  }

  std::optional<std::pair<NodeExecutionResult, PortPackets<RuntimeItem>>> run_cached_node(
      const graph::NodeDefinition& definition, const graph::GraphNode& node, const NodeInputs<RuntimeItem>& inputs) {
    if (retired_upscale_selection(definition, node)) return std::nullopt;
    const RuntimeSelection selection = select_rows(definition, node, inputs);
    if (selection.rows.empty()) return std::nullopt;
    std::vector<std::pair<InvocationResult, std::optional<std::string>>> hits;
    for (const auto& row : selection.rows) {
      check_cancelled(context_);
      const InvocationKeys keys = invocation_keys(definition, node, row);
      SharedOutputs entry;
      CacheLookup lookup =
          executor_.recent_.lookup(definition, keys.key, keys.compatibility_keys, {.promote = true}, &entry);
      if (!lookup.outputs) return std::nullopt;
      InvocationResult hit{.outputs = std::move(*lookup.outputs),
                           .key = keys.key,
                           .compatibility_keys = keys.compatibility_keys,
                           .cached = true,
                           .entry = std::move(entry)};
      hits.emplace_back(std::move(hit), lookup.promoted_from);
    }
    const auto count = static_cast<std::int64_t>(selection.rows.size());
    NodeExecutionResult result;
    result.node_id = node.node_id();
    result.node_type = definition.type_id();
    result.status = NodeStatus::cached;
    result.item_count = count;
    result.cached_items = count;
    PortPackets<RuntimeItem> packets = empty_packets<RuntimeItem>(definition);
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const auto& [hit, promoted_from] = hits[i];
      const std::optional<std::string> key = item_key(definition, selection.rows[i]);
      const auto index = static_cast<std::int64_t>(i);
      const EventItem item{.node_id = node.node_id(), .index = index, .count = count, .key = key};
      sink_(ExecutionEvent::for_item("item_started", item));
      Mapping data = data_of({{"cache_key", Value(hit.key)}});
      if (promoted_from) data.set("promoted_from_cache_key", Value(*promoted_from));
      sink_(ExecutionEvent::for_item("item_cached", item, std::move(data)));
      publish(definition, hit, selection.mode, packets);
      if (std::find(result.cache_keys.begin(), result.cache_keys.end(), hit.key) == result.cache_keys.end()) {
        result.cache_keys.push_back(hit.key);
      }
    }
    result.outputs = port_values(definition, packets);
    return std::make_pair(std::move(result), std::move(packets));
  }

  // ---- durability

  // The results the run publishes (node cache entries, stored images) are
  // renamed into place unsynced and join `results_batch_`, which makes them
  // durable together (core/durability_batch.hpp) instead of two syncs each:
  // at the end of the run, right after a paid node (money spent is never
  // lost to a crash once its node is done), and after any node once the
  // oldest waiting result is older than MAX_UNSYNCED_AGE, so that a crash
  // loses little work and a long run syncs about once a second. Until then
  // a stored image is provisional: only this process trusts it, and a crash
  // before the commit leaves one that every later run writes again.
  static constexpr std::chrono::seconds MAX_UNSYNCED_AGE{1};

  void settle_results(const graph::NodeDefinition& definition) {
    const auto oldest = results_batch_.oldest();
    if (!oldest) return;
    if (definition.is_paid() || std::chrono::steady_clock::now() - *oldest >= MAX_UNSYNCED_AGE) results_batch_.commit();
  }

  // ---- ownership

  std::set<std::string> terminal_node_ids() const {
    if (options_.cache_terminal_node_ids) return *options_.cache_terminal_node_ids;
    std::map<std::string, std::string> types;
    std::set<std::string> terminal_types;
    for (const auto& node : graph_.nodes()) {
      types[node.node_id()] = node.type_id();
      const graph::NodeDefinition* definition = registry_.find(node.type_id());
      if (definition != nullptr && definition->cache_retention() == graph::CacheRetention::LATEST_TERMINAL_PER_NODE) {
        terminal_types.insert(node.type_id());
      }
    }
    if (terminal_types.empty()) return {};
    std::vector<std::pair<std::string, std::string>> edges;
    for (const auto& edge : graph_.edges()) edges.emplace_back(edge.source(), edge.target());
    return latest_terminal_type_node_ids(types, edges, terminal_types);
  }

  void claim_ownership(const graph::GraphNode& node, const graph::NodeDefinition& definition,
                       const NodeExecutionResult& result) const {
    const auto& owners = executor_.options_.cache_owners;
    if (!owners || result.cache_keys.empty()) return;
    using graph::CacheRetention;
    const CacheRetention retention = definition.cache_retention();
    try {
      if (retention == CacheRetention::LATEST_PER_NODE ||
          (retention == CacheRetention::LATEST_TERMINAL_PER_NODE && terminal_ids_.count(node.node_id()) != 0)) {
        owners->claim(graph_.graph_id(), node.node_id(), definition.type_id(), result.cache_keys);
      } else if (retention == CacheRetention::LATEST_TERMINAL_PER_NODE) {
        owners->release(graph_.graph_id(), node.node_id());
        owners->retire(result.cache_keys);
      }
    } catch (...) {
      // The ledger only steers storage cleanup; a run never fails on it.
    }
  }

  const GraphExecutor& executor_;
  const graph::NodeRegistry& registry_;
  const graph::GraphPayload& graph_;
  const ExecuteOptions& options_;
  const ExecutionContext* context_;
  std::vector<std::string> order_;
  Decimal ceiling_;
  const GraphMaps& maps_;
  const NodeMap& nodes_;
  const IncomingMap& incoming_;
  PlannedInvocations planned_;
  PositionOutputs<PlanItem> planned_outputs_;
  const NodeIdSet& compatibility_;
  NodeContext::Emitter sink_;
  // Someone receives the run's events (a callback or a job context); when
  // nobody does, the walk builds none of its own.
  bool listening_;
  NodeIdSet disabled_;
  NodeIdSet excluded_;
  // By node position: whether the node's published items are its planned
  // items (served from its plan, or walked and found to publish exactly
  // what was planned).
  std::vector<bool> served_as_run_;
  // The position of the node walked now.
  std::size_t at_ = NO_NODE;
  std::set<std::string> terminal_ids_;
  PositionOutputs<RuntimeItem> outputs_;
  std::vector<NodeExecutionResult> results_;
  std::vector<ItemFailure> failures_;
  // The node the walk is at (set before its inputs are gathered).
  const std::string* walking_ = nullptr;
  std::vector<NodeNotRun> not_run_;
  EdgePacketCounts counts_;
  SpendHolder holder_;
  std::mutex failure_mutex_;
  std::map<std::string, Mapping, std::less<>> failure_contexts_;
  // Commits what is left when the run ends early (a failure, a cancellation).
  core::DurabilityBatch results_batch_;
};

// ---------------------------------------------------------------------------
// The executor

GraphExecutor::GraphExecutor(const graph::NodeRegistry& registry, const storage::CacheStore& cache_store,
                             GraphExecutorOptions options)
    : registry_(registry),
      cache_(cache_store),
      recent_(cache_),
      options_(std::move(options)),
      default_ceiling_(executor::default_budget_ceiling(options_.default_budget_ceiling)) {
  TESSARY_ASSERT(static_cast<bool>(options_.tool_resolver), "the builder of an executor gives it a tool lookup");
  if (!options_.plan_checker) options_.plan_checker = std::make_shared<UnverifiableReviewedPlans>();
  if (!options_.prompt_resolver) options_.prompt_resolver = default_plan_prompt;
  if (!options_.batch_media_selection) options_.batch_media_selection = default_batch_media_selection;
  invoker_ = std::make_unique<ItemInvoker>(ItemInvoker::Services{&recent_, &book_, options_.spending_recorder,
                                                                 options_.plan_checker, options_.tool_resolver,
                                                                 options_.prompt_resolver});
}

ExecutionResult GraphExecutor::execute(const graph::GraphPayload& graph, const ExecuteOptions& options) const {
  return execute(accept_graph(registry_, graph), options);
}

ExecutionResult GraphExecutor::execute(const AcceptedGraph& accepted, const ExecuteOptions& options) const {
  TESSARY_ASSERT(accepted.registry == &registry_, "an executor runs only graphs its own registry accepted");
  std::vector<std::string> order = run_order(registry_, accepted, options.stop_at);
  Decimal ceiling = budget_ceiling(accepted.graph, options.budget_ceiling, default_ceiling_);

  const GraphMaps maps = graph_maps(registry_, accepted.graph);
  RunPlan plan;
  const GraphEstimate priced = estimate_accepted(accepted.graph, order, ceiling, nullptr, nullptr, &plan, &maps);
  if (priced.exceeds_budget()) throw BudgetExceededError(ceiling, priced.total_usd);
  if (priced.total_usd.sign() > 0 && !options.paid_confirmed) {
    throw PaidConfirmationRequired(std::make_shared<const GraphEstimate>(priced));
  }

  RunLoop loop(*this, accepted.graph, maps, options, std::move(order), std::move(ceiling), std::move(plan));
  return loop.run();
}

ExecutionResult GraphExecutor::execute(const core::Json& graph, const ExecuteOptions& options) const {
  return execute(graph::GraphPayload::from_payload(graph), options);
}

GraphEstimate GraphExecutor::estimate(const graph::GraphPayload& graph, const EstimateOptions& options) const {
  return estimate(accept_graph(registry_, graph), options);
}

GraphEstimate GraphExecutor::estimate(const AcceptedGraph& accepted, const EstimateOptions& options) const {
  TESSARY_ASSERT(accepted.registry == &registry_, "an executor prices only graphs its own registry accepted");
  const std::vector<std::string> order = run_order(registry_, accepted, options.stop_at);
  const Decimal ceiling = budget_ceiling(accepted.graph, options.budget_ceiling, default_ceiling_);
  return estimate_accepted(accepted.graph, order, ceiling, options.planning_trace, options.planning_outputs);
}

GraphEstimate GraphExecutor::estimate(const core::Json& graph, const EstimateOptions& options) const {
  return estimate(graph::GraphPayload::from_payload(graph), options);
}

GraphEstimate GraphExecutor::estimate_accepted(const graph::GraphPayload& graph, const std::vector<std::string>& order,
                                               const Decimal& ceiling, ManagedBatchShape* trace,
                                               const PreparedOutputs* prepared, RunPlan* plan,
                                               const GraphMaps* maps) const {
  const EstimateEnvironment environment{registry_, recent_, options_.batch_media_selection, *this};
  return estimate_graph(environment, graph, order, ceiling, trace, prepared, plan, maps);
}

}  // namespace tessary::executor
