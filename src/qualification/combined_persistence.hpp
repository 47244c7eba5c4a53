// combined_persistence.hpp — one phase of combined persistence, run by the
// visible probe of a combined launch ("draw", "queued-restart",
// "preference-restart", one launch each, in one private profile).
//
// The phase drives the real interface through its window: the
// optional-report notice ("draw"), reopening the seeded workflow through the
// Library, six strokes of trusted native pointer input on its two Scribble
// nodes with a save over the workflow ("draw"), the privacy switch in
// Settings and a manual error report from the Queue (the restarts). It reads
// the service's state directly where the user cannot see it: the saved
// drawing in the graphs folder, the outbox database, the diagnostics
// runtime (one delivery tick at a time) and the settings store. What passed
// is written as `combined-<phase>.json` in the mode folder (created
// exclusively, 0600), which the next launch requires; a failed phase raises
// with its step's message and writes nothing.
//
// The manual report needs a run that fails locally: for that moment the job
// queue's body is replaced through its `SwappableJobBody` by a synthetic
// failure, under the holder's lock, and put back by a scope guard on every
// path, also when the phase fails.
//
// Runs on the probe's thread; every wait ends at the launch's deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/json_text.hpp"
#include "qualification/native_drag.hpp"
#include "qualification/probe_window.hpp"

namespace tessary::settings {
class ConfigStore;
}  // namespace tessary::settings
namespace tessary::diagnostics {
class AutomaticDiagnosticRuntime;
}  // namespace tessary::diagnostics
namespace tessary::server {
struct AppState;
}  // namespace tessary::server

namespace tessary::qualification {

struct QualificationRecord;
class SwappableJobBody;

// What a phase reaches of the running application and its window.
struct CombinedServices {
  std::filesystem::path graphs;
  std::shared_ptr<settings::ConfigStore> config_store;
  std::shared_ptr<diagnostics::AutomaticDiagnosticRuntime> diagnostics;
  // The queue's own job body, swapped for the manual report.
  std::shared_ptr<SwappableJobBody> job_body;
  // The window's own pointer input.
  NativePointerWindow* pointer = nullptr;
};
// RuntimeError when a service the phases need is missing.
CombinedServices combined_services_of(server::AppState& state, std::shared_ptr<SwappableJobBody> job_body,
                                      NativePointerWindow* pointer);

// Runs the record's phase; returns the phase record (as written).
core::Json check_combined_persistence(ProbeWindow& window, const CombinedServices& services,
                                      QualificationRecord& record, std::chrono::steady_clock::time_point deadline);

// The phase's start (before any page step): the record is a connected
// combined launch, the fixture file and the synthetic source are bounded
// regular files of the seeded identity. Returns the fixture's digest.
std::string check_combined_fixture(const QualificationRecord& record);

}  // namespace tessary::qualification
