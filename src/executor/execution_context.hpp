// execution_context.hpp — the job context of a run, as the executor and the
// node handlers see it.
//
// A run is given one job context: normally the per-run runtime context that
// the job worker builds around the queued job, or a lighter object made by a
// route or a test. The executor uses only a few of its operations, each of
// them optional — cancellation (`check_cancelled`, `cancelled`), events
// (`emit`), spend (`add_spend`, `job_id`) and the reviewed plan and spend
// attribution of a managed run (`execution_plan`, `spending_context`). An
// operation a context does not offer answers "not offered" (false, nothing or
// null, as documented per operation), and the executor then behaves as if the
// operation were missing; that is never an error.
//
// Node handlers reach everything else through their node context, which
// forwards to these members: the stores, fresh settings, the profile paths,
// the work folder, the workflow being run, the side-effect switch, export
// provenance and provider observations. A context that does not have such a
// member fails the read with `AttributeError` naming it.
//
// The executor does not own the context; it must outlive the run. Item worker
// threads call it concurrently, so every operation must be safe to call from
// several threads at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"

namespace tessary::storage {
class CacheStore;
struct TessaryPaths;
}  // namespace tessary::storage

namespace tessary::exports {
class ExportProvenanceStore;
}  // namespace tessary::exports

namespace tessary::image_io {
class ImageStore;
}  // namespace tessary::image_io

namespace tessary::settings {
class TessaryConfig;
}  // namespace tessary::settings

namespace tessary::jobs {
class JobContext;
}  // namespace tessary::jobs

namespace tessary::executor {

// A member was read from an object that does not have it.
TESSARY_ERROR_KIND(AttributeError, Error);

class ExecutionContext {
 public:
  virtual ~ExecutionContext() = default;

  // The name used in attribute errors.
  virtual std::string_view context_name() const noexcept { return "ExecutionContext"; }

  // -- Optional operations used by the executor.

  // Runs the context's own cancellation check, which raises the context's
  // cancellation error for a cancelled run, and answers true; answers false
  // when the context has no check of its own.
  virtual bool check_cancelled() const { return false; }
  // Whether the run was cancelled; nothing when the context cannot tell.
  virtual std::optional<bool> cancelled() const { return std::nullopt; }
  // Passes one event (kind and flat fields) to the job and answers true;
  // false when the context takes no events.
  virtual bool emit(std::string_view kind, const core::Json& fields) const;
  // Adds spend to the owning job and answers true; false when not offered.
  virtual bool add_spend(double amount_usd) const;
  // The id of the job that owns the run, when there is one.
  virtual std::optional<std::string> job_id() const { return std::nullopt; }
  // The queued job that owns the run, or null.
  virtual jobs::JobContext* job() const noexcept { return nullptr; }
  // The reviewed execution plan of a managed run, or null.
  virtual const core::Json* execution_plan() const noexcept { return nullptr; }
  // The workflow and project the run's spend is attributed to: an object, or
  // null when the context has none.
  virtual core::Json spending_context() const;

  // -- Members forwarded to handlers; AttributeError unless offered.

  virtual image_io::ImageStore& image_store() const;
  virtual const storage::CacheStore& upload_store() const;
  // The settings, loaded afresh on every read.
  virtual settings::TessaryConfig config() const;
  virtual const storage::TessaryPaths& paths() const;
  virtual const std::filesystem::path& work_dir() const;
  // The saved workflow document of the run, when it has one.
  virtual std::optional<core::Json> workflow_graph() const;
  virtual bool allow_side_effects() const;
  virtual exports::ExportProvenanceStore& export_provenance() const;
  virtual void observe_provider(std::string_view event, const core::Json& details) const;

 protected:
  // Raises AttributeError "'<context name>' object has no attribute '<member>'".
  [[noreturn]] void missing_member(std::string_view member) const;
};

// The cancellation rules shared by the executor and the node contexts:
// `check_cancelled` does nothing without a context, lets the context's own
// check decide when it has one, and otherwise raises ExecutionCancelled
// "Execution was cancelled" when `cancelled` answers true. `is_cancelled`
// answers false without a context or an answer, and never raises on its own
// account.
void check_cancelled(const ExecutionContext* context);
bool is_cancelled(const ExecutionContext* context);

}  // namespace tessary::executor
