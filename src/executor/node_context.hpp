// node_context.hpp — `NodeContext`, the first argument of every node handler.
//
// A handler never sees the executor. It sees a node context: which node and
// which item it serves, a way to report (events with `emit`, text with `log`,
// progress with `progress`), cancellation questions (`cancelled`,
// `check_cancelled`), and every other member of the run's job context
// forwarded (the stores, settings, paths, work folder, workflow, side-effect
// switch, export provenance and provider observations, see
// execution_context.hpp). Without a job context those reads fail with
// `AttributeError`.
//
// Emitting the kind "submitted" — what a paid provider handler does just
// before it sends the paid request — first calls the paid-submission callback
// the executor gave the context, so the item's spend is on record before the
// provider is reached.
//
// The executor builds one node context per invocation of one item and hands
// it to the handler (or to a cache-hit hook); it does not own the job
// context, which outlives it. A node context is used by the one thread that
// runs its invocation, but its emitter, its job context and its callback are
// shared by the item threads of a run and must be safe for that. It never
// swallows their errors: they reach the handler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "graph/node_context_fwd.hpp"
#include "core/value.hpp"
#include "executor/execution_context.hpp"
#include "executor/execution_records.hpp"

namespace tessary::executor {

class NodeContext {
 public:
  using Emitter = std::function<void(const ExecutionEvent&)>;
  using PaidSubmission = std::function<void()>;

  NodeContext(const ExecutionContext* job_context, Emitter emitter, std::string node_id, std::int64_t item_index,
              std::int64_t item_count, std::optional<std::string> item_key,
              PaidSubmission on_paid_submission = {});

  const std::string& node_id() const noexcept { return node_id_; }
  std::int64_t item_index() const noexcept { return item_index_; }
  std::int64_t item_count() const noexcept { return item_count_; }
  const std::optional<std::string>& item_key() const noexcept { return item_key_; }

  // The run's job context itself, or null; handlers that pass the context on
  // use this, and the node context itself when it is null.
  const ExecutionContext* job_context() const noexcept { return job_context_; }
  // The queued job that owns the run: null without a job context or when the
  // run has no job.
  jobs::JobContext* job() const noexcept;

  bool cancelled() const;
  // Raises the job context's cancellation error, or ExecutionCancelled when
  // the context only answers `cancelled`.
  void check_cancelled() const;

  // Emits one event of this item: `data` with `details` laid over it; an
  // entry "message" is taken out and becomes the event message (its text,
  // empty when null). The kind "submitted" calls the paid-submission callback
  // first.
  void emit(std::string_view kind, const core::Mapping& data = {}, const core::Mapping& details = {}) const;
  // Emits "log" with the message.
  void log(std::string_view message) const;
  // Emits "node_progress" {"completed", "total", "fraction", "item"?, "phase"?,
  // "indeterminate"?}. TypeError "Progress counts must be integers" for a count
  // that is not an integer (booleans included); ValueError "Progress counts
  // are invalid" unless total > 0 and 0 <= completed <= total.
  void progress(const core::Value& completed, const core::Value& total,
                const std::optional<std::string>& item = std::nullopt,
                const std::optional<std::string>& phase = std::nullopt, bool indeterminate = false) const;
  void progress(std::int64_t completed, std::int64_t total, const std::optional<std::string>& item = std::nullopt,
                const std::optional<std::string>& phase = std::nullopt, bool indeterminate = false) const;

  // Forwarded members of the job context (AttributeError without one).
  image_io::ImageStore& image_store() const;
  const storage::CacheStore& upload_store() const;
  settings::TessaryConfig config() const;
  const storage::TessaryPaths& paths() const;
  const std::filesystem::path& work_dir() const;
  std::optional<core::Json> workflow_graph() const;
  bool allow_side_effects() const;
  exports::ExportProvenanceStore& export_provenance() const;
  void observe_provider(std::string_view event, const core::Json& details) const;
  bool add_spend(double amount_usd) const;
  const core::Json* execution_plan() const;
  core::Json spending_context() const;

 private:
  const ExecutionContext& forwarded(std::string_view member) const;

  const ExecutionContext* job_context_;
  Emitter emitter_;
  PaidSubmission on_paid_submission_;
  std::string node_id_;
  std::int64_t item_index_;
  std::int64_t item_count_;
  std::optional<std::string> item_key_;
};

// Hands one event of a run to its receivers: first the caller's callback,
// when given, then the job context's `emit` with the event's kind and flat
// job fields, when the context takes events. Errors of either receiver are
// not caught.
void forward_event(const ExecutionEvent& event, const ExecutionContext* context, const EventCallback& callback);

}  // namespace tessary::executor
