// storage_preservation_check.hpp — the acceptance that a packaged build never
// loses or silently replaces a user's file, and the validator release tooling
// runs on the launch receipt that carries its record.
//
// The acceptance drives the page's own same-origin requests (`storage_api`):
// only nine routes of the storage and delivery families are reachable that
// way, and every request answers within the original deadline of the launch
// or fails the acceptance. Error statuses come back to the caller, which
// compares the status and the answer's `code` with the ones it expects: the
// corruption cases expect typed 409 refusals.
//
// `check_storage_preservation` is the acceptance itself, run by a connected
// launch outside the combined phases: it makes a synthetic JPEG in the image
// store, exports it three times through the page (a collision that must
// take a new name, then an explicit overwrite), finalises the second export
// in place through the application's own export code, removes and restores
// the first export through the generation routes, and corrupts two fresh
// delivery inboxes in turn, expecting typed 409 refusals that keep every
// byte. Every write of an export and of its provenance goes through the
// running application's `ExportProvenanceStore`, never beside it; the
// corruption is written into the check's own inbox folders only. The
// application's inbox points at those folders for the duration of each case
// (`ManagedDeliveryInbox::override_root`) and is back at its own root when
// the check returns, also when it fails.
//
// `validate_storage_preservation_report` reads a launch receipt (a regular
// file of 1 to 2,097,152 bytes, never through a link) and checks every
// predicate of its `storage_acceptance` record; the application never calls
// it itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "qualification/page_calls.hpp"

namespace tessary::settings {
class ConfigStore;
}  // namespace tessary::settings
namespace tessary::exports {
class ExportProvenanceStore;
}  // namespace tessary::exports
namespace tessary::managed {
class ManagedDeliveryInbox;
}  // namespace tessary::managed
namespace tessary::storage {
struct TessaryPaths;
}  // namespace tessary::storage
namespace tessary::server {
struct AppState;
}  // namespace tessary::server

namespace tessary::qualification {

struct QualificationRecord;
class ProbeWindow;

using CheckClock = std::chrono::steady_clock;

inline constexpr std::string_view STORAGE_ACCEPTANCE_SCHEMA = "kiv-windows-storage-v1";
inline constexpr std::size_t MAX_STORAGE_REPORT_BYTES = 2'097'152;
// Both corruption places answer four typed refusals each.
inline constexpr int STORAGE_TYPED_REFUSALS = 4;
inline constexpr std::string_view STORAGE_INBOX_RUN = "qualification-storage-run";
inline constexpr std::size_t MAX_STORAGE_ANSWER_BYTES = 262'144;

// What the page answered one request: its status and parsed body.
struct PageAnswer {
  int status = 0;
  core::Json value;
};

// Sends one same-origin POST from the page with a JSON body and waits at
// most until `deadline`; raises with its own message when the page cannot
// complete it. The probe's page helpers provide it.
using PagePost =
    std::function<PageAnswer(std::string_view path, const core::Json& body, CheckClock::time_point deadline)>;

// The page script of one request: an async function body taking `path` and
// `body` that POSTs the body as JSON from the page's own origin (same-origin
// credentials, no caching, redirects refused, aborted after 5 s), reads at
// most 262,144 bytes of the answer and answers {ok true, status, value}
// with the parsed JSON, error statuses included; {ok false} when the
// request could not complete.
std::string storage_request_script();

// `storage_api`'s request through the page: one run of the request script.
// A request that did not complete raises "Storage acceptance page request
// did not complete".
PagePost page_post_through(AsyncPageEvaluation evaluate);

// `storage_api`'s request through the probe's window: the request script
// run by `page_js`, so each request waits at most min(8 s, time left).
PagePost page_post_of(ProbeWindow& window);

// Whether `path` is one of the nine routes the acceptance may call.
bool is_storage_acceptance_route(std::string_view path) noexcept;

// One page request of the acceptance: the route must be one of the nine and
// the deadline still ahead; the answer must carry `expected_status` and,
// when given, the error `code` expected. Returns the parsed answer.
core::Json storage_api(const PagePost& post, std::string_view path, const core::Json& body,
                       CheckClock::time_point deadline, int expected_status = 200,
                       std::optional<std::string_view> expected_code = std::nullopt);

// The acceptance's synthetic inputs. The filler is 90,000 bytes of a
// generator seeded with 13 (mt19937_64, eight bytes a draw, low byte first)
// written as 180,000 lowercase hex characters: too incompressible for a
// JPEG's workflow metadata, so a JPEG export of the workflow falls back to
// PNG.
std::string storage_filler_text();
// The saved-graph workflow holding the filler in its one prompt node.
core::Json storage_filler_workflow(std::string_view name);
// The export request for the source descriptor; `overwrite` adds
// "on_existing": "overwrite".
core::Json storage_export_request(const core::Json& source, const core::Json& workflow, bool overwrite = false);
// The delivery-inbox item of the synthetic run.
core::Json storage_inbox_item(const core::Json& source);

// The profile rule: the mode folder (resolved strictly) is `ui-connected`,
// the record's mode is "ui-connected" outside the combined phases, the
// application's data folder resolves to `Tessary Data` in the mode folder,
// and the deadline is ahead. Otherwise "Storage acceptance requires the
// isolated connected profile and original deadline".
void check_storage_profile(const std::filesystem::path& mode_folder, std::string_view mode,
                           std::string_view combined_phase, const std::filesystem::path& data_folder,
                           CheckClock::time_point deadline);

// The `path` of an export answer, accepted only when it is no link, lies in
// `Exports` of the mode folder once resolved, ends in ".png" and holds at
// most 2,097,152 bytes; otherwise "Storage acceptance export escaped its
// synthetic output".
std::filesystem::path accepted_export_path(const core::Json& answer, const std::filesystem::path& mode_folder);

// What the acceptance reaches of the running application directly.
struct StorageCheckServices {
  const storage::TessaryPaths& paths;
  std::shared_ptr<settings::ConfigStore> config_store;
  std::shared_ptr<exports::ExportProvenanceStore> export_provenance;
  managed::ManagedDeliveryInbox& delivery_inbox;
  // The running program is an installed build.
  bool frozen = false;
};
// RuntimeError when the application has not started its stores.
StorageCheckServices storage_check_services_of(server::AppState& state);

// The acceptance (see above); returns the `storage_acceptance` record or
// raises RuntimeError with the failing step's message.
core::Json check_storage_preservation(const PagePost& post, const StorageCheckServices& services,
                                      const QualificationRecord& record, CheckClock::time_point deadline);

// Checks a launch receipt's storage record; returns {"ok": true,
// "report_sha256": …, "typed_refusals": 8} or raises RuntimeError with the
// failing step's message.
core::Json validate_storage_preservation_report(const std::filesystem::path& receipt);

}  // namespace tessary::qualification
