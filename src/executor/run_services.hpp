// run_services.hpp — what a node handler may use of the world outside the
// graph during one run.
//
// A handler that loads, stores or exports anything needs the profile's
// folders, the pixel store, the upload store, the settings, the run's private
// work folder and the export register; some also read the saved workflow
// being run, ask whether the run may write files at all, or report what a
// provider did. They reach the handler as one `RunServices`, handed once to
// the run's context when it is made and passed unchanged through every node
// context (`NodeContext::services()`).
//
// The services every run needs are references: a `RunServices` that lacks
// one does not compile, and nothing a handler reads can be missing at run
// time. The optional ones say what their absence means. The run context
// checks the struct once, when it is given one (the work folder must be an
// absolute path).
//
// Who builds it: `ImageRuntime` builds it from the job and the profile for
// every job, preview and tool run; a route or a test that needs a lighter
// context builds a small one over stores of its own.
//
// Ownership: the struct refers to objects it does not own; whoever builds it
// keeps them alive for as long as the context that holds it.
//
// Threads: the executor's item threads read the struct and use the stores it
// names concurrently; every store does its own locking, and the provider
// observer must be safe to call from several threads. Nothing in it changes
// while items run (the owner of the context may replace the saved workflow
// only between runs, see `ExecutionContext`).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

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
class ConfigStore;
}  // namespace tessary::settings

namespace tessary::executor {

// Receives one provider observation: the event name and its details.
using ProviderObserver = std::function<void(std::string_view event, const core::Json& details)>;

struct RunServices {
  // The profile's folders.
  const storage::TessaryPaths& paths;
  // The run's private folder: it exists, is owner-only and absolute with its
  // links resolved. The job worker removes it after the run.
  const std::filesystem::path& work_dir;
  // Decoded pixels and their image records.
  image_io::ImageStore& image_store;
  // The files the user uploaded, by content.
  const storage::CacheStore& upload_store;
  // The settings. `settings.load()` reads them afresh, so a run sees a
  // setting the user changes while it runs.
  settings::ConfigStore& settings;
  // Where each exported file came from.
  exports::ExportProvenanceStore& export_provenance;
  // False: export nodes write no files and results are not published to the
  // workflow's generation history; the run computes values only.
  bool allow_side_effects = true;
  // The saved-graph document of the run; null when it has none.
  std::shared_ptr<const core::Json> workflow_graph = nullptr;
  // Whether the source trust approves reading a file a saved value names;
  // absent: none is approved beyond the profile's own stores.
  std::function<bool(const std::filesystem::path&)> source_authorized = {};
  // Receives what provider handlers observe, for the job's diagnostics;
  // absent: observations are dropped.
  ProviderObserver provider_observer = {};

  // Hands one provider observation to the observer, when there is one.
  void observe_provider(std::string_view event, const core::Json& details) const;
};

}  // namespace tessary::executor
