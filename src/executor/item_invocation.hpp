// item_invocation.hpp — one row of one node, from the cancellation check to
// the cache write, with paid confirmation, budget and spend.
//
// One row of a node is one invocation. `ItemInvoker::invoke` resolves the
// item's parameters (the node's, its per-item override and the values that
// arrive on exposed-parameter ports), binds and checks the reviewed plan of a
// managed run, forms the item's cache keys and looks them up. A hit is
// returned as it is: no confirmation, no reservation, no spend. On a miss a
// paid item must be confirmed and is reserved against the run's budget
// ceiling before its handler is called; the handler's outputs are shaped,
// named after the tile they were made from, checked against their ports and
// only then written to the node cache, so an ill-typed result never reaches
// the cache. An item of a type that exports files is not written when the run
// does not allow side effects, since its handler wrote nothing then.
//
// Money. Each run has a `SpendHolder` (the sum of its reservations); the
// executor-wide `SpendBook` guards every holder with one budget lock, so the
// check against the ceiling and the update are atomic across all runs, and
// keeps the session spend under its own lock. The two locks are never held
// together, and neither is held while the job, the spending recorder or a
// handler is called.
//
// A paid item's spend is recorded exactly once: when its handler emits
// "submitted" (just before the paid request goes out) or, failing that, when
// the handler returns. Recording adds to the session spend, to the job (after
// which the job can no longer be cancelled) and, when the executor has one,
// hands a spend record to the spending recorder under an event id unique per
// job, node, item index and item key. A cancel that arrived before the
// submission stops it there: the request is never sent and nothing is
// recorded. A handler that fails before its submission gives its reservation
// back; one that fails after keeps it, as the request may have been billed.
// A paid result whose cache write fails is still delivered, uncached, with a
// logged warning and a "cache_write_failed" event for the diagnostics: the
// user paid for it.
//
// Threads: invocations of one node run concurrently on its item threads and
// invocations of different runs on different job threads. `ItemInvoker` is
// immutable apart from the `SpendBook` it shares; the event sink, the job
// context and the spending recorder must be safe to call from several
// threads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/decimal.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"
#include "executor/execution_context.hpp"
#include "executor/execution_records.hpp"
#include "executor/graph_estimate.hpp"
#include "executor/item_rows.hpp"
#include "executor/node_cache.hpp"
#include "executor/node_context.hpp"
#include "executor/recent_cache_entries.hpp"
#include "executor/reviewed_plan.hpp"
#include "executor/spending_recorder.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_definition.hpp"

namespace tessary::executor {

// ---------------------------------------------------------------------------
// Money

// The reservations of one run's paid items that were not given back. Read
// and changed only through the executor's `SpendBook`.
struct SpendHolder {
  core::Decimal reserved;
};

class SpendBook {
 public:
  // Under the budget lock: BudgetExceededError (ceiling, attempted) when
  // holder + amount would pass the ceiling (equal is allowed); otherwise the
  // holder grows by the amount.
  void reserve(SpendHolder& holder, const core::Decimal& amount, const core::Decimal& ceiling);
  // Under the budget lock: the holder shrinks by the amount.
  void give_back(SpendHolder& holder, const core::Decimal& amount);
  core::Decimal reserved(const SpendHolder& holder) const;

  // Under the spend lock.
  void add_session_spend(const core::Decimal& amount);
  core::Decimal session_spend_usd() const;

 private:
  mutable std::mutex budget_mutex_;
  mutable std::mutex spend_mutex_;
  core::Decimal session_spend_;
};

// SHA-256 (lowercase hex) of "{job id}|{node id}|{item index}|{item key or
// empty}".
std::string spend_event_id(std::string_view job_id, std::string_view node_id, std::int64_t item_index,
                           const std::optional<std::string>& item_key);

// "FAL", "OpenAI", "Gemini", "Anthropic", "Krea", "Recraft", "Magnific" or
// "BytePlus" for their provider key names ("fal_api_key", ...), else "Other".
std::string provider_label(std::string_view provider_key_name);

// The provider key the item needs: the definition's `required_secret`, or,
// with a `required_secret_param`, the entry of `required_secret_values`
// under the text of that parameter's value (empty when absent).
std::string provider_key_name(const graph::NodeDefinition& definition, const core::Mapping& params);

// The first of the parameters "model", "engine", "endpoint" that is neither
// null nor empty, as text; else the definition's label.
std::string spend_model(const graph::NodeDefinition& definition, const core::Mapping& params);

// ---------------------------------------------------------------------------
// Tile names

// Which image outputs take the name of the tile they were made from.
enum class TileNaming {
  unnamed_images,  // only images without a name of their own
  every_image,     // every image: a generative node's provider names mean nothing to the user
};

// Names the image handles among the outputs after the first tile name
// (T001, T002, ...) found among the row's input values, as `naming` says.
// The outputs unchanged when there is no tile name or nothing would change.
core::Mapping carry_tile_reference(const Row<RuntimeItem>& row, const core::Mapping& named_outputs,
                                   TileNaming naming = TileNaming::unnamed_images);

// ---------------------------------------------------------------------------
// Invocation

// The prompt a managed run's plan is bound to when an upstream node produced
// it during the run: (plan, inputs, parameters, node type) -> prompt text.
using PlanPromptResolver = std::function<std::string(const core::Json& plan, const core::Mapping& inputs,
                                                     const core::Mapping& params, std::string_view node_type)>;

// The default prompt of a plan: the item's "prompt" input, else its
// "prompt" parameter, as text and trimmed (empty when neither is text).
std::string default_plan_prompt(const core::Json& plan, const core::Mapping& inputs, const core::Mapping& params,
                                std::string_view node_type);

struct InvocationResult {
  core::Mapping outputs;  // output port name -> value (one, or a list)
  std::string key;
  std::array<std::string, 2> compatibility_keys;
  bool cached = false;
  // False when the item's compatibility keys were not computed (see
  // `compatibility_nodes`); they then repeat the key.
  bool compatibility = true;
  // The planned items of the row when the outputs are the entry the run's
  // estimate found: their hashes are the ones publishing would compute.
  const PortPackets<PlanItem>* planned_items = nullptr;
  // The remembered node-cache entry the outputs are stored under, when
  // there is one: it digests the items' state hashes once.
  SharedOutputs entry;
};

// One invocation's inputs. References must outlive the call.
struct InvocationRequest {
  const graph::NodeDefinition& definition;
  const graph::GraphNode& node;
  const Row<RuntimeItem>& row;
  std::int64_t item_index = 0;
  std::int64_t item_count = 0;
  std::optional<std::string> item_key;
  const ExecutionContext* job_context = nullptr;
  const NodeContext::Emitter& sink;
  bool paid_confirmed = false;
  core::Decimal ceiling;
  SpendHolder& holder;
  bool runtime_prompt_binding = false;
  // What the run's estimate learned about this row, or null. Used only when
  // the row turns out to have the same hashes and parameters.
  const PlannedInvocation* planned = nullptr;
  // The planned items of that row when `planned->outputs` does not hold
  // them (a node of one row), else null.
  const PortPackets<PlanItem>* planned_items = nullptr;
  // The row was formed from exactly the planned inputs (every node feeding
  // it published its planned items), so it is the planned row: `planned` is
  // taken without comparing its hashes and parameters to the row's.
  bool row_as_planned = false;
  // Whether the item's compatibility keys are needed (see
  // `compatibility_nodes`); always for paid definitions.
  bool compatibility = true;
};

class ItemInvoker {
 public:
  struct Services {
    const RecentCacheEntries* entries = nullptr;       // required
    SpendBook* book = nullptr;                         // required
    std::shared_ptr<SpendingRecorder> recorder;        // may be null
    std::shared_ptr<const ReviewedPlanChecker> plans;  // required
    ToolResolver resolve_tool;                         // required
    PlanPromptResolver resolve_prompt;                 // required
  };

  explicit ItemInvoker(Services services);

  // The invocation (see the header comment). Raises the job's cancellation
  // error, PaidConfirmationRequired, BudgetExceededError, and every error of
  // the plan check, key building, the handler, output shaping and checking,
  // and (for a free item) the cache write.
  InvocationResult invoke(const InvocationRequest& request) const;

  // Records one paid spend: session total, job, spending recorder. A
  // recorder failure is reported as a "log" event on the job context and
  // never raised.
  void record_spend(const ExecutionContext* job_context, const core::Decimal& amount,
                    const graph::NodeDefinition& definition, const core::Mapping& params, std::string_view node_id,
                    std::int64_t item_index, const std::optional<std::string>& item_key) const;

  const NodeCache& cache() const noexcept { return services_.entries->cache(); }

 private:
  Services services_;
};

}  // namespace tessary::executor
