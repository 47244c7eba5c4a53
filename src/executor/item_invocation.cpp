/*
 * Takes one row of a node from its cache keys to its outputs. `invoke` first has `key_item` settle
 * the parameters, the plan check and the keys, then asks `find_entry` for stored outputs, and
 * calls `run_handler` only on a miss. The steps hand their findings on through one
 * `InvocationResult`, so their order is fixed: the lookup needs the keys, and the write needs the
 * same key again. Money runs alongside: an amount is reserved before the handler, then either
 * recorded as spent or given back. The spend book's sums are the state shared between threads, and
 * its methods lock them.
 */
#include "executor/item_invocation.hpp"

#include <exception>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/digest.hpp"
#include "core/logging.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "core/value_shapes.hpp"
#include "diagnostics/error_context.hpp"
#include "executor/executor_errors.hpp"
#include "executor/output_shaping.hpp"
#include "graph/graph_analyses.hpp"

namespace tessary::executor {

using core::Decimal;
using core::Json;
using core::Mapping;
using core::Value;

// ---------------------------------------------------------------------------
// Money

void SpendBook::reserve(SpendHolder& holder, const Decimal& amount, const Decimal& ceiling) {
  TESSARY_ASSERT(amount.sign() >= 0, "a reservation is never negative");
  std::lock_guard lock(budget_mutex_);
  // The sum is formed aside and stored only once it passes, so a refusal leaves the holder as it
  // was. With 0.80 reserved and a ceiling of 1.00, an amount of 0.20 gives 1.00 and is accepted;
  // 0.21 gives 1.01 and throws.
  Decimal attempted = holder.reserved + amount;
  if (attempted > ceiling) throw BudgetExceededError(ceiling, std::move(attempted));
  holder.reserved = std::move(attempted);
}

void SpendBook::give_back(SpendHolder& holder, const Decimal& amount) {
  std::lock_guard lock(budget_mutex_);
  holder.reserved -= amount;
  // Callers must hand back exactly what they reserved, and once: a second return of the same
  // amount would trip this check, or silently use up the reservation of another item of the run.
  TESSARY_ASSERT(holder.reserved.sign() >= 0, "a run gives back only what it reserved");
}

Decimal SpendBook::reserved(const SpendHolder& holder) const {
  std::lock_guard lock(budget_mutex_);
  return holder.reserved;
}

// This total only grows. It counts recorded spends, not reservations, so `give_back` has nothing
// to undo here.
void SpendBook::add_session_spend(const Decimal& amount) {
  std::lock_guard lock(spend_mutex_);
  session_spend_ += amount;
}

Decimal SpendBook::session_spend_usd() const {
  std::lock_guard lock(spend_mutex_);
  return session_spend_;
}

std::string spend_event_id(std::string_view job_id, std::string_view node_id, std::int64_t item_index,
                           const std::optional<std::string>& item_key) {
  std::string text;
  // The separator after the index is written even without an item key: job "j1", node "n2", index
  // 3 and no key give "j1|n2|3|". The text holds no time or counter, so the same item of the same
  // job gets the same id again.
  text.append(job_id).append("|").append(node_id).append("|").append(std::to_string(item_index)).append("|");
  if (item_key) text.append(*item_key);
  return core::sha256_hex(text);
}

std::string provider_label(std::string_view provider_key_name) {
  static constexpr std::pair<std::string_view, std::string_view> LABELS[] = {
      {"fal_api_key", "FAL"},           {"openai_api_key", "OpenAI"},
      {"gemini_api_key", "Gemini"},     {"anthropic_api_key", "Anthropic"},
      {"krea_api_key", "Krea"},         {"recraft_api_key", "Recraft"},
      {"magnific_api_key", "Magnific"}, {"byteplus_api_key", "BytePlus"},
  };
  // Names are compared exactly, case included; an empty name, which `provider_key_name` may
  // return, also ends at "Other".
  for (const auto& [key, label] : LABELS) {
    if (key == provider_key_name) return std::string(label);
  }
  return "Other";
}

std::string provider_key_name(const graph::NodeDefinition& definition, const Mapping& params) {
  const auto& fields = definition.fields();
  if (fields.required_secret_param.empty()) return fields.required_secret;
  const Value* selector = params.find(fields.required_secret_param);
  // An absent parameter does not end the search: it is looked up as empty text, and the
  // definition's table decides whether that leads to a key.
  const std::string choice = selector != nullptr ? core::text_form(*selector) : std::string();
  const Value* key = fields.required_secret_values.find(choice);
  return key != nullptr && key->is_text() ? key->as_text() : std::string();
}

std::string spend_model(const graph::NodeDefinition& definition, const Mapping& params) {
  // The order is the priority. A null "model" with "engine" set to "v2" gives "v2"; a value that
  // is not text, such as a number, counts as present and is turned into text.
  for (const char* name : {"model", "engine", "endpoint"}) {
    const Value* value = params.find(name);
    if (value == nullptr || value->is_null()) continue;
    if (value->is_text() && value->as_text().empty()) continue;
    return core::text_form(*value);
  }
  return definition.label();
}

// ---------------------------------------------------------------------------
// Tile names

namespace {

// A name counts only when it is text and has the form of a tile reference, so an ordinary file
// name on an input is passed over.
std::optional<std::string> tile_name_of(const Value& value) {
  const Value* name = core::member_of(value, "name");
  if (name != nullptr && name->is_text() && is_tile_reference(name->as_text())) return name->as_text();
  return std::nullopt;
}

// Searches in row order, going through a packet's items before moving to the next entry. A row of
// the packet ["photo.png", "T003"] followed by the item "T001" therefore gives T003.
std::optional<std::string> source_tile_name(const Row<RuntimeItem>& row) {
  for (const auto& entry : row) {
    if (entry.is_packet()) {
      for (const auto& item : entry.packet()) {
        if (auto name = tile_name_of(item.value)) return name;
      }
    } else if (auto name = tile_name_of(entry.item().value)) {
      return name;
    }
  }
  return std::nullopt;
}

// The image handle renamed when it should be; nothing when it keeps its name.
std::optional<Value> renamed_image(const Value& value, const std::string& tile, bool authoritative) {
  if (!core::has_members(value, {"content_sha256", "path", "name"})) return std::nullopt;
  // Works on a copy, so the caller's value stays as it was and fields other than the name are
  // carried over unchanged.
  core::Record record = value.as_record();
  for (auto& field : record.fields) {
    if (field.first != "name") continue;
    const bool unnamed = field.second.is_null() || (field.second.is_text() && field.second.as_text().empty());
    // For tile T002, an image named "sunset.png" keeps its name here unless `authoritative` is
    // set, in which case it becomes T002. A null or empty name is replaced either way.
    if (!authoritative && !unnamed) return std::nullopt;
    // An image that already has the tile's name is reported as not renamed, which lets the caller
    // tell that nothing changed.
    if (field.second.is_text() && field.second.as_text() == tile) return std::nullopt;
    field.second = Value(tile);
    return Value(std::move(record));
  }
  return std::nullopt;
}

}  // namespace

// Rebuilds the outputs port by port in their old order and notes whether any image was renamed;
// without a rename the given outputs are returned.
Mapping carry_tile_reference(const Row<RuntimeItem>& row, const Mapping& named_outputs, TileNaming naming) {
  const bool authoritative = naming == TileNaming::every_image;
  const std::optional<std::string> tile = source_tile_name(row);
  if (!tile) return named_outputs;
  Mapping rebuilt;
  bool changed = false;
  for (const auto& [port, value] : named_outputs.items) {
    // Looks one level deep: the direct elements of a list are candidates, while a list inside a
    // list is kept as it is.
    if (value.kind() == Value::Kind::List) {
      core::List items = value.as_list();
      for (auto& element : items) {
        if (auto renamed = renamed_image(element, *tile, authoritative)) {
          element = std::move(*renamed);
          changed = true;
        }
      }
      rebuilt.items.push_back(core::Member{port, Value(std::move(items))});
    } else if (auto renamed = renamed_image(value, *tile, authoritative)) {
      rebuilt.items.push_back(core::Member{port, std::move(*renamed)});
      changed = true;
    } else {
      rebuilt.items.push_back(core::Member{port, value});
    }
  }
  return changed ? rebuilt : named_outputs;
}

// ---------------------------------------------------------------------------
// Invocation

std::string default_plan_prompt(const Json&, const Mapping& inputs, const Mapping& params, std::string_view) {
  // Inputs come before parameters. A "prompt" input that is not text falls through to the
  // parameter, but an empty text input is taken and hides it.
  for (const Mapping* source : {&inputs, &params}) {
    const Value* prompt = source->find("prompt");
    if (prompt != nullptr && prompt->is_text()) return core::strip_text(prompt->as_text());
  }
  return std::string();
}

ItemInvoker::ItemInvoker(Services services) : services_(std::move(services)) {
  // The recorder is not checked here because it may be null; `record_spend` tests for it before
  // use.
  TESSARY_ASSERT(services_.entries != nullptr && services_.book != nullptr && services_.plans != nullptr,
                 "an item invoker has its cache entries, spend book and plan check");
  TESSARY_ASSERT(static_cast<bool>(services_.resolve_tool) && static_cast<bool>(services_.resolve_prompt),
                 "an item invoker has its tool lookup and prompt resolver");
}

namespace {

// What one invocation knows about its own money; touched only by the thread
// running the invocation (handlers emit "submitted" from that thread).
struct Reservation {
  // The estimated cost, which serves both as the amount reserved and as the amount recorded as
  // spent.
  Decimal amount;
  // The two flags decide what a failing handler leaves behind: reserved but not recorded is given
  // back, while reserved and recorded stays with the run.
  bool reserved = false;
  bool recorded = false;
  std::thread::id owner = std::this_thread::get_id();
};

// Used for the events sent here and for the handler's context alike, so both identify the item in
// the same way.
EventItem event_item(const InvocationRequest& request) {
  return EventItem{.node_id = request.node.node_id(),
                   .index = request.item_index,
                   .count = request.item_count,
                   .key = request.item_key};
}

ExecutionEvent item_event(std::string kind, const InvocationRequest& request, Mapping data = {},
                          std::string message = {}) {
  return ExecutionEvent::for_item(std::move(kind), event_item(request), std::move(data), std::move(message));
}

// An item of a type that exports files, run where side effects are off (or
// without run services, where its handler cannot have written either).
bool exported_nothing(const graph::NodeDefinition& definition, const ExecutionContext* job_context) {
  if (!definition.fields().exports_files) return false;
  const RunServices* services = job_context != nullptr ? job_context->services() : nullptr;
  return services == nullptr || !services->allow_side_effects;
}

}  // namespace

namespace {

// What identifies one invocation: its inputs and parameters, the plan it
// is checked against, and its keys, taken over from the estimate's planned
// row when that row was made of exactly the same things.
struct KeyedItem {
  // The row's inputs without the values that drive parameters; those are split off and go into the
  // parameters instead.
  core::Mapping inputs;
  // Empty when the estimate's parameters are taken over. The pointers below then refer to the
  // planned row, which has to outlive this item.
  std::optional<ItemParameters> resolved;
  const Mapping* params = nullptr;
  const std::optional<Value>* override_entry = nullptr;
  // The planned row still valid for this invocation, or null.
  const PlannedInvocation* planned = nullptr;
};

KeyedItem key_item(const InvocationRequest& request, const ItemInvoker::Services& services, InvocationResult& result) {
  const graph::NodeDefinition& definition = request.definition;
  const std::string& node_id = request.node.node_id();
  const ExecutionContext* job_context = request.job_context;
  KeyedItem keyed;
  auto [inputs, driven] = split_driven_inputs(raw_inputs(request.row));
  keyed.inputs = std::move(inputs);
  // The parameters the estimate resolved for this row are these very ones
  // when it saw the same node, the same item key and no driven values.
  const PlannedInvocation* planned = request.planned;
  // The two nodes' fields are compared by address, not by content. Equal fields held in separate
  // places fail the test, which only means that the parameters are resolved anew.
  const bool same_parameters = planned != nullptr && driven.items.empty() && !planned->driven_params && planned->node &&
                               &planned->node->fields() == &request.node.fields() &&
                               planned->item_key == request.item_key;
  if (!same_parameters) keyed.resolved = item_override(definition, request.node, request.item_key, driven);
  keyed.params = same_parameters ? &planned->params : &keyed.resolved->params;
  keyed.override_entry = same_parameters ? &planned->override_entry : &keyed.resolved->override_entry;
  const Mapping& params = *keyed.params;
  const std::optional<Value>& entry = *keyed.override_entry;

  const Json* plan = job_context != nullptr ? job_context->execution_plan() : nullptr;
  // Keeps the bound plan alive until the check below has used it, since `plan` is redirected to
  // it. The job's own plan is read but not changed.
  std::optional<Json> bound_plan;
  if (request.runtime_prompt_binding && plan != nullptr && plan->is_object()) {
    const std::string prompt = services.resolve_prompt(*plan, keyed.inputs, params, definition.type_id());
    bound_plan = graph::bind_runtime_prompt(*plan, node_id, prompt);
    plan = &*bound_plan;
  }

  // The clip renderer of these node types needs ffmpeg; a missing tool fails
  // the item before the cache is consulted.
  if (job_context != nullptr && definition.fields().renders_video_for_plan) services.resolve_tool("ffmpeg", "");

  // Comes before the cache lookup, so an item the check refuses fails even when a stored result
  // exists. It is also called without a plan, with a null pointer.
  services.plans->validate_canonical_execution_inputs(plan, node_id, keyed.inputs, params, definition.type_id());

  // A paid item gets compatibility keys even when the request does not ask for them.
  const bool compatibility = request.compatibility || definition.is_paid();
  // The planned row itself, with the parameters resolved for it: its keys
  // hold as they are.
  const bool planned_row =
      planned != nullptr && request.row_as_planned && same_parameters && !definition.fields().asset_hasher;
  // One list of input hashes per compatibility key, in the order of `compatibility_keys`. Both
  // stay empty when no such keys are needed, so the comparison below then accepts only a planned
  // row that has none either.
  std::array<std::vector<std::string>, 2> compatible_upstream;
  if (compatibility && !planned_row) {
    compatible_upstream = {compatibility_input_hashes(definition, request.row, 0),
                           compatibility_input_hashes(definition, request.row, 1)};
  }
  const std::string& nonce = request.node.generation_nonce();
  // Otherwise the estimate's keys hold when they were made of exactly the
  // same things: same hashes, same parameters and override, no values
  // driving parameters and no outside files hashed from the values.
  if (planned != nullptr && !planned_row &&
      (!driven.items.empty() || definition.fields().asset_hasher ||
       !input_hashes_equal(definition, request.row, planned->upstream) ||
       planned->compatibility_upstream != compatible_upstream ||
       (!same_parameters && (planned->params != params || planned->override_entry != entry)))) {
    // Gives up the planned keys and the planned entry together. The parameters may still be the
    // planned row's, as `same_parameters` was settled separately and still holds.
    planned = nullptr;
  }
  keyed.planned = planned;
  result.compatibility = compatibility;
  if (planned != nullptr) {
    result.key = planned->key;
    result.compatibility_keys = planned->compatibility_keys;
    return keyed;
  }
  const std::vector<std::string> upstream = input_hashes(definition, request.row);
  result.key = cache_key(definition, params, entry, upstream, keyed.inputs, {.generation_nonce = nonce}).key;
  if (!compatibility) {
    result.compatibility_keys = {result.key, result.key};
    return keyed;
  }
  // The first key differs from the main one only in its upstream hashes; the second also uses the
  // legacy schema version.
  result.compatibility_keys = {
      cache_key(definition, params, entry, compatible_upstream[0], keyed.inputs, {.generation_nonce = nonce}).key,
      cache_key(definition, params, entry, compatible_upstream[1], keyed.inputs,
                {.schema_version = LEGACY_NODE_CACHE_SCHEMA_VERSION, .generation_nonce = nonce})
          .key};
  return keyed;
}

// The entry of the item: the one the estimate found moments ago under the
// same key, used as it is, else whatever a lookup finds now.
CacheLookup find_entry(const InvocationRequest& request, const ItemInvoker::Services& services, const KeyedItem& keyed,
                       InvocationResult& result) {
  CacheLookup lookup;
  const PlannedInvocation* planned = keyed.planned;
  if (planned != nullptr && planned->cached_outputs && request.definition.cacheable()) {
    lookup.outputs = planned->cached_outputs->outputs();
    // Set on this path alone: the planned hashes describe the outputs only when those come from
    // the estimate's own entry, not when a lookup or the handler supplied them.
    result.planned_items = request.planned_items != nullptr ? request.planned_items : &planned->outputs;
    result.entry = planned->cached_outputs;
    return lookup;
  }
  return services.entries->lookup(request.definition, result.key, result.compatibility_keys, {.promote = true},
                                  &result.entry);
}

// A miss: confirms and reserves a paid item, calls the handler, records the
// spend once, shapes and checks the outputs, then caches them.
void run_handler(const ItemInvoker& invoker, const ItemInvoker::Services& services, const InvocationRequest& request,
                 const Mapping& inputs, const Mapping& params, InvocationResult& result) {
  const graph::NodeDefinition& definition = request.definition;
  const std::string& node_id = request.node.node_id();
  const ExecutionContext* job_context = request.job_context;
  const bool paid = definition.is_paid();
  Reservation reservation;
  if (paid) {
    reservation.amount = definition.estimate_cost(params, &inputs);
    // A paid type whose estimate is zero needs no confirmation, yet still goes through the
    // reservation and gets a spend record of zero. Throwing here, before the reservation, leaves
    // nothing to give back.
    if (reservation.amount.sign() > 0 && !request.paid_confirmed) throw PaidConfirmationRequired();
    // Stands outside the try block below, so an item refused by the ceiling does not give back an
    // amount it never held.
    services.book->reserve(request.holder, reservation.amount, request.ceiling);
    reservation.reserved = true;
  }

  const auto record = [&] {
    invoker.record_spend(job_context, reservation.amount, definition, params, node_id, request.item_index,
                         request.item_key);
    reservation.recorded = true;
  };
  NodeContext::PaidSubmission on_submission;
  if (paid) {
    on_submission = [&](NodeContext::Submission when) {
      TESSARY_ASSERT(std::this_thread::get_id() == reservation.owner,
                     "a handler emits \"submitted\" from the thread that runs its item");
      // A handler may report several submissions for one item. The first records the whole amount;
      // later ones return here, before the cancellation check as well.
      if (reservation.recorded) return;
      // A cancel that arrived before the submission stops the paid request
      // here, before anything is sent or recorded; a request the provider
      // already accepted is paid for whatever the run's state.
      if (when == NodeContext::Submission::ABOUT_TO_SEND) check_cancelled(job_context);
      record();
    };
  }
  // Declared before the context that holds its address, so it outlives the context. What it
  // contains after the call decides whether a cancel may still discard the result.
  std::vector<std::filesystem::path> exported;
  NodeContext context(NodeContext::Setup{.job_context = job_context,
                                         .emitter = request.sink,
                                         .item = event_item(request),
                                         .on_paid_submission = std::move(on_submission),
                                         .resolve_tool = services.resolve_tool,
                                         .exported_files = &exported});

  Value returned;
  try {
    returned = definition.handler()(context, params, inputs);
  } catch (...) {
    // Take a ceiling of 1.00 and two items of 0.40, so 0.80 is held. If one fails before its
    // submission the holder drops to 0.40 and a third item fits; if it fails afterwards the 0.80
    // stays, and a third would reach 1.20 and be refused.
    if (reservation.reserved && !reservation.recorded) services.book->give_back(request.holder, reservation.amount);
    throw;
  }
  // Covers a handler that returned without reporting a submission. It must precede the
  // cancellation check and the output checks, as either may throw and the spend would then go
  // unrecorded.
  if (paid && !reservation.recorded) record();

  // A handler that published files for the user has done its work, and its
  // result is kept: the run stops at its next check instead.
  if (exported.empty()) context.check_cancelled();
  std::vector<std::string> exported_files;
  for (const auto& file : exported) exported_files.push_back(file.string());

  // Renaming happens before the write, so the stored entry already has the tile names and the hit
  // path in `invoke` does not rename anything.
  result.outputs = carry_tile_reference(request.row, named_output(definition, returned),
                                        definition.generative() ? TileNaming::every_image : TileNaming::unnamed_images);
  // Shape and port types are checked before anything is cached, so an
  // ill-typed result never poisons the entry for later runs.
  (void)output_values(definition, result.outputs);

  if (exported_nothing(definition, job_context)) {
    // Not stored: see `exports_files`.
  } else if (paid) {
    try {
      result.entry = services.entries->write(definition, result.key, result.outputs);
    } catch (const std::exception& error) {
      // The provider delivered and the spend is recorded: hand the result on
      // uncached rather than fail an item the user paid for.
      const std::string kind = error_kind_of(error);
      core::log_warning(fmt::format("the paid result of node {} item {} could not be cached ({}: {})", node_id,
                                    request.item_index, kind, error.what()));
      Mapping data;
      data.set("cache_key", Value(result.key));
      data.set("error_type", Value(kind));
      data.set("node_type", Value(definition.type_id()));
      data.set("diagnostic_context",
               core::value_from_json(diagnostics::automatic_exception_context(std::current_exception())));
      request.sink(item_event("cache_write_failed", request, std::move(data),
                              "The paid result could not be stored in the node cache; it will not be reused."));
    }
  } else {
    // Unlike the paid branch, a failed write is not caught: it ends the invocation, and no
    // "item_completed" follows.
    result.entry = services.entries->write(definition, result.key, result.outputs, exported_files);
  }

  // Sent after the write has been tried, and also after a "cache_write_failed", so the key in it
  // does not prove that an entry exists.
  Mapping data;
  data.set("cache_key", Value(result.key));
  request.sink(item_event("item_completed", request, std::move(data)));
}

}  // namespace

InvocationResult ItemInvoker::invoke(const InvocationRequest& request) const {
  const graph::NodeDefinition& definition = request.definition;
  const ExecutionContext* job_context = request.job_context;

  // Checked before anything else, so a job that is already cancelled sends no event for this item.
  check_cancelled(job_context);
  InvocationResult result;
  const KeyedItem keyed = key_item(request, services_, result);
  const Mapping& params = *keyed.params;

  // Sent after `key_item`, so an item that fails on its parameters, a missing tool or the plan
  // check ends without having been announced as started.
  request.sink(item_event("item_started", request));

  CacheLookup lookup = find_entry(request, services_, keyed, result);
  if (lookup.outputs) {
    result.outputs = std::move(*lookup.outputs);
    // The hook runs in place of the handler. Its context has no submission callback and no list of
    // exported files, so nothing is reserved or recorded on a hit. An error it raises ends the
    // invocation before "item_cached" is sent.
    if (const auto& hook = definition.fields().on_cache_hit) {
      NodeContext context(NodeContext::Setup{.job_context = job_context,
                                             .emitter = request.sink,
                                             .item = event_item(request),
                                             .resolve_tool = services_.resolve_tool});
      hook(context, params, result.outputs);
    }
    Mapping data;
    data.set("cache_key", Value(result.key));
    // Present when the lookup reports that the entry came from another key, so a listener can tell
    // such a hit from one under the item's own key.
    if (lookup.promoted_from) data.set("promoted_from_cache_key", Value(*lookup.promoted_from));
    request.sink(item_event("item_cached", request, std::move(data)));
    result.cached = true;
    return result;
  }
  run_handler(*this, services_, request, keyed.inputs, params, result);
  return result;
}

void ItemInvoker::record_spend(const ExecutionContext* job_context, const Decimal& amount,
                               const graph::NodeDefinition& definition, const Mapping& params, std::string_view node_id,
                               std::int64_t item_index, const std::optional<std::string>& item_key) const {
  services_.book->add_session_spend(amount);
  // The session total keeps the exact decimal; the job and the spend record get this rounded
  // floating-point form.
  const double amount_usd = amount.to_double();
  if (job_context != nullptr) job_context->add_spend(amount_usd);
  // Without a recorder the session and the job have still been charged; just the detailed record
  // is left out.
  if (!services_.recorder) return;

  // Stands in for the job id when there is none, so spends outside a job get event ids built from
  // "session|...".
  std::string job_id = "session";
  if (job_context != nullptr) {
    if (auto own = job_context->job_id()) job_id = std::move(*own);
  }
  const Json spending = job_context != nullptr ? job_context->spending_context() : Json(nullptr);
  // The fallback is applied field by field: a context with a project but no workflow keeps its
  // project. A field that is present is taken as it is, even when it holds null.
  const auto attributed = [&](const char* key, const char* fallback) {
    if (spending.is_object()) {
      if (auto found = spending.find(key); found != spending.end()) return *found;
    }
    return Json(fallback);
  };

  Json record = Json::object();
  record["event_id"] = spend_event_id(job_id, node_id, item_index, item_key);
  record["provider"] = provider_label(provider_key_name(definition, params));
  record["model"] = spend_model(definition, params);
  record["node_type"] = definition.type_id();
  record["amount_usd"] = amount_usd;
  record["workflow_id"] = attributed("workflow_id", "");
  record["workflow_name"] = attributed("workflow_name", "Unsaved Workflow");
  record["project_id"] = attributed("project_id", "");
  record["project_name"] = attributed("project_name", "No Project");
  // Both totals are already updated, so a recorder that throws costs the record but not the count,
  // and the paid item goes on.
  try {
    services_.recorder->record(record);
  } catch (const std::exception& error) {
    if (job_context != nullptr) {
      Json fields = Json::object();
      fields["message"] = std::string("Spending Check could not record this estimate: ") + error.what();
      job_context->emit("log", fields);
    }
  }
}

}  // namespace tessary::executor
