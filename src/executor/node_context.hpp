// node_context.hpp — `NodeContext`, the first argument of every node handler.
//
// A handler never sees the executor. It sees a node context, which offers:
// - which item it serves: `node_id`, `item_index`, `item_count`, `item_key`;
// - reporting: events (`emit`), text (`log`) and progress (`progress`), each
//   an event of this item that reaches the run's callback and the job's log;
// - cancellation: `cancelled` and `check_cancelled` (call it between long
//   steps; it raises the run's cancellation error), and `publish` for the
//   step that makes a result visible to the user, which never happens once
//   the run was cancelled;
// - exported files: an item that writes files for the user names them
//   (`record_exported_file`), and its node-cache entry serves later runs
//   only while those files exist;
// - the run's services (`services()`, run_services.hpp): stores, settings,
//   folders, the saved workflow, the side-effect switch and the provider
//   observer. A run started without services (tests, value-only
//   computations) raises `RunServicesUnavailable` instead, which fails the
//   item;
// - the local tools: `tool` finds ffmpeg or ffprobe through the lookup the
//   executor was given (the service injects the media library's);
// - the managed-run facts of the run context: the reviewed `execution_plan`,
//   the `spending_context`, extra spend (`add_spend`) and the owning `job`.
// Without a run context a node context is never cancelled and its spend and
// plan are empty; its events still reach the run's callback.
//
// Emitting the kind "submitted" — what a paid provider handler does just
// before it sends the paid request — first calls the paid-submission callback
// the executor gave the context, so the item's spend is on record (or the
// item stopped, when the run was cancelled) before the provider is reached.
// A queue provider says only after the fact that it took a request; its
// handler reports that with `emit_accepted_submission`, whose spend is
// recorded even in a cancelled run, because the money is already committed.
//
// Ownership: the executor builds one node context per invocation of one item
// and hands it to the handler (or to a cache-hit hook) by reference for the
// length of that call; it does not own the run context, which outlives it.
//
// Threads: a node context is used by the one thread that runs its
// invocation, but its emitter, its run context and its callback are shared
// by the item threads of a run and must be safe for that. It never swallows
// their errors: they reach the handler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "executor/execution_context.hpp"
#include "executor/execution_records.hpp"
#include "executor/run_services.hpp"
#include "graph/node_context_fwd.hpp"

namespace tessary::executor {

// A tool lookup: (name, configured path) -> the executable's path; raises
// when the tool is missing. The service injects the media library's.
using ToolResolver = std::function<std::filesystem::path(std::string_view name, std::string_view configured)>;

// What a progress report says besides its counts.
struct ProgressDetails {
  std::optional<std::string> item = std::nullopt;   // what is being worked on, e.g. "tile T001"
  std::optional<std::string> phase = std::nullopt;  // e.g. "upload"
  // The counts only say that work goes on, not how far it is.
  bool indeterminate = false;
};

class NodeContext {
 public:
  using Emitter = std::function<void(const ExecutionEvent&)>;
  // When a paid submission is reported.
  enum class Submission : std::uint8_t {
    // The request goes out next: a cancelled run stops it here, before
    // anything is sent or recorded.
    ABOUT_TO_SEND,
    // The provider already accepted the request: its spend is recorded
    // whatever the run's state.
    ACCEPTED,
  };
  using PaidSubmission = std::function<void(Submission)>;

  // What the executor gives one invocation's context.
  struct Setup {
    // The run's context, or null; not owned.
    const ExecutionContext* job_context = nullptr;
    // Receives this item's events.
    Emitter emitter = {};
    // The item served.
    EventItem item = {};
    // Called when the handler emits "submitted", before the event; absent
    // for items that cost nothing.
    PaidSubmission on_paid_submission = {};
    // Finds the local tools; absent in contexts built without an executor.
    ToolResolver resolve_tool = {};
    // Receives the files the item exported; null where nothing keeps them.
    // Not owned; outlives the context.
    std::vector<std::filesystem::path>* exported_files = nullptr;
  };

  explicit NodeContext(Setup setup);

  const std::string& node_id() const noexcept { return item_.node_id; }
  std::int64_t item_index() const noexcept { return item_.index; }
  std::int64_t item_count() const noexcept { return item_.count; }
  const std::optional<std::string>& item_key() const noexcept { return item_.key; }

  // -- Services

  // The run's services. RunServicesUnavailable "This run has no run
  // services" in a run started without them.
  const RunServices& services() const;
  bool has_services() const noexcept { return services_ != nullptr; }

  // The path of the local tool `name` ("ffmpeg", "ffprobe") by the
  // executor's lookup, which raises when it is missing. RuntimeError "This
  // run has no tool lookup" in a context built without one.
  std::filesystem::path tool(std::string_view name) const;

  // -- Reporting

  // Emits one event of this item: `data` with `details` laid over it; an
  // entry "message" is taken out and becomes the event message (its text,
  // empty when null). The kind "submitted" calls the paid-submission callback
  // first.
  void emit(std::string_view kind, const core::Mapping& data = {}, const core::Mapping& details = {}) const;
  // Records the spend of a request the provider has already accepted (even
  // in a cancelled run), then emits "submitted".
  void emit_accepted_submission() const;
  // Emits "submitted" the first time it is called for this item and does
  // nothing afterwards: a paid request is leaving now (called from the
  // transport once its connection is up), and an item that sends several
  // reports its submission once.
  void emit_submission_once() const;
  // Emits "log" with the message.
  void log(std::string_view message) const;
  // Emits "progress" {"fraction"} with `message` as the event message: how
  // far the handler's own work is, for the person waiting on it.
  void emit_progress(double fraction, std::string_view message = {}) const;
  // Emits "node_progress" {"completed", "total", "fraction", "item"?, "phase"?,
  // "indeterminate"?}. TypeError "Progress counts must be integers" for a count
  // that is not an integer (booleans included); ValueError "Progress counts
  // are invalid" unless total > 0 and 0 <= completed <= total.
  void progress(const core::Value& completed, const core::Value& total, const ProgressDetails& details = {}) const;
  void progress(std::int64_t completed, std::int64_t total, const ProgressDetails& details = {}) const;

  // -- Cancellation

  bool cancelled() const;
  // Raises the run's cancellation error once the run was cancelled.
  void check_cancelled() const;
  // Runs `step` unless the run was cancelled (ExecutionContext::publish);
  // without a run context, simply runs it.
  void publish(const std::function<void()>& step) const;

  // -- Exported files

  // Names a file this item wrote for the user. The executor keeps the names
  // with the item's node-cache entry: once one of those files is gone, the
  // entry no longer serves and the item runs, and writes, again.
  void record_exported_file(const std::filesystem::path& file) const;

  // -- The run context

  // The run's context itself, or null; handlers that pass the context on
  // use this.
  const ExecutionContext* job_context() const noexcept { return job_context_; }
  // The queued job that owns the run, or null.
  jobs::JobContext* job() const noexcept;
  // Adds spend to the owning job (nothing without a run context).
  void add_spend(double amount_usd) const;
  // The reviewed plan of a managed run, or null.
  const core::Json* execution_plan() const noexcept;
  // The run's spend attribution: an object, or null.
  core::Json spending_context() const;

 private:
  const ExecutionContext* job_context_;
  const RunServices* services_;
  Emitter emitter_;
  PaidSubmission on_paid_submission_;
  ToolResolver resolve_tool_;
  std::vector<std::filesystem::path>* exported_files_;
  EventItem item_;
  // Set by `emit_submission_once`; one item thread uses a context.
  mutable bool submission_reported_ = false;
};

// Hands one event of a run to its receivers: first the caller's callback,
// when given, then the run context's `emit` with the event's kind and flat
// job fields. Errors of either receiver are not caught.
void forward_event(const ExecutionEvent& event, const ExecutionContext* context, const EventCallback& callback);

}  // namespace tessary::executor
