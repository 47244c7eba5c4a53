// launch_probe_context.hpp — the private profile and fixtures of a visible
// qualification launch ("ui-fresh", "ui-connected", "ui-existing-starter").
//
// A visible qualification starts the real launcher, window, service and web
// interface, but inside a synthetic profile under the smoke root, with an
// in-memory credential store (`FixtureSecrets`) and, for the fresh and
// connected modes, a fixture account service in place of the real one: no
// credential of the user, no remote service and no paid call is touched.
//
// `packaged_launch_context` builds the profile on entry and hands the
// launcher everything that differs from an ordinary launch as values: the
// locations pointer, the credential store, the account client's HTTP session
// (pointed at the fixture server), the legacy folder the start-up migration
// reads (one that never exists) and the environment values the run needs.
// Nothing here changes the process environment: the launcher sets those
// values itself in `main`, before the display opens (GTK starts threads),
// and never restores them, and passes them on to the application factory as
// its environment.
//
// The fixture account service is an HTTP server inside this process on an
// ephemeral 127.0.0.1 port (an IP literal: nothing is ever looked up). It
// answers by path alone and remembers every path it was asked for. It stops
// when the context goes.
//
// Every refusal is raised before anything of the service starts, with the
// user-facing message; the launcher then writes its failed-start receipt.
// Called on the launcher's main thread; the record is then shared with the
// service's request threads and the probe's threads (its lists are locked).
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "settings/secret_store.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::net {
class HttpClient;
}  // namespace tessary::net

namespace tessary::qualification {

class FixtureRequestTrace;

inline constexpr std::array<std::string_view, 3> UI_MODES = {"ui-fresh", "ui-connected", "ui-existing-starter"};
inline constexpr std::array<std::string_view, 3> COMBINED_PHASES = {"draw", "queued-restart", "preference-restart"};
inline constexpr std::string_view COMBINED_ACCOUNT = "22345678-1234-4234-9234-123456789abc";
inline constexpr std::string_view COMBINED_OCCURRENCE = "12345678-1234-4234-9234-123456789abc";
inline constexpr std::string_view COMBINED_GRAPH = "packaged-scribble-workflow";
inline constexpr std::array<std::string_view, 18> COMBINED_REOPEN_FIELDS = {"ready",
                                                                            "root_present",
                                                                            "root_not_inert",
                                                                            "presentation_clear",
                                                                            "retained_view_clear",
                                                                            "white_node",
                                                                            "white_canvas",
                                                                            "white_brush",
                                                                            "white_paint",
                                                                            "white_eraser",
                                                                            "connected_node",
                                                                            "connected_canvas",
                                                                            "connected_brush",
                                                                            "connected_paint",
                                                                            "connected_eraser",
                                                                            "opening_glow_clear",
                                                                            "unsaved_modal_clear",
                                                                            "library_unmounted"};

inline constexpr std::string_view COMBINED_PHASE_VARIABLE = "KIV_UI_COMBINED_ACCEPTANCE_PHASE";
inline constexpr std::string_view ACCOUNT_REFRESH_SECRET = "kiv_account_refresh_token";
inline constexpr std::string_view ISOLATED_FIXTURE_STORE = "isolated-fixture";
// The access token the fixture service hands out outside combined phases.
inline constexpr std::string_view FIXTURE_ACCESS_TOKEN = "harbour.ticket.value";
inline constexpr std::string_view MANAGED_FIXTURE_BODY = "Packaged managed transport fixture.";
// The largest previous-phase receipt a restart reads, in bytes.
inline constexpr std::uintmax_t PRIOR_RECEIPT_MAX_BYTES = 65'536;

// The one fixture refresh token: the account service's refresh-token prefix
// of `endpoints` (a fixed stand-in when the build has none) and 43 characters.
std::string fixture_refresh_token();

// An in-memory credential store; nothing is persisted. Safe from any thread.
class FixtureSecrets final : public settings::SecretStore {
 public:
  // Connected: starts with the fixture refresh token; otherwise empty.
  explicit FixtureSecrets(bool connected);
  std::optional<std::string> get(std::string_view name) override;
  void set(std::string_view name, std::string_view value) override;
  void delete_secret(std::string_view name) override;
  bool available() override { return true; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

std::shared_ptr<settings::SecretStore> fixture_secret_store(const std::filesystem::path& mode_folder, bool connected);

// The fixture account service on 127.0.0.1 (see above). Stops on
// destruction. `requests` may be read from any thread.
class FixtureAccountTransport {
 public:
  // `combined`: the combined phases' answers (their account id, the
  // diagnostics capability and the offline report service).
  explicit FixtureAccountTransport(bool combined);
  ~FixtureAccountTransport();
  FixtureAccountTransport(const FixtureAccountTransport&) = delete;
  FixtureAccountTransport& operator=(const FixtureAccountTransport&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& origin() const noexcept { return origin_; }
  // Every path asked for, in order, answered or not.
  std::vector<std::string> requests() const;
  // An HTTP session whose account service and website are this server.
  std::shared_ptr<const net::HttpClient> client() const;

  struct Server;

 private:
  std::unique_ptr<Server> server_;
  std::string origin_;
};

// What every check of a visible launch receives and the receipt reports.
struct QualificationRecord {
  std::filesystem::path pointer;  // the mode folder's locations.json
  std::filesystem::path root;     // the mode folder
  std::string mode;
  std::string credential_store = std::string(ISOLATED_FIXTURE_STORE);
  std::optional<std::string> combined_phase;
  // Absent for "ui-existing-starter", which keeps the real account service.
  std::shared_ptr<FixtureAccountTransport> transport;
  // Filled by the request trace once installed.
  std::shared_ptr<FixtureRequestTrace> trace;

  // Values the checks add for the receipt (`combined_reopen_wait`,
  // `creative_timing`); any thread.
  void set_extra(std::string_view name, core::Json value);
  core::Json extras() const;
  std::vector<std::string> requests() const;
  core::Json local_requests() const;

 private:
  mutable std::mutex mutex_;
  core::Json extras_ = core::Json::object();
};

// What the launcher uses in place of an ordinary launch's services.
struct LaunchReplacements {
  // The settings' and the account's credential store; absent: the ordinary one.
  std::shared_ptr<settings::SecretStore> secret_store;
  // The account client's HTTP session; absent: the ordinary one.
  std::shared_ptr<const net::HttpClient> account_client;
  // The folder the legacy-scaffold migration reads (never created).
  std::filesystem::path legacy_source;
  // Set in `main` before any thread starts, and handed to the factory.
  storage::EnvironmentMap environment;
};

class PackagedLaunchContext {
 public:
  std::shared_ptr<QualificationRecord> record;
  LaunchReplacements replacements;
};

// The context of `mode` under `smoke_root`; nothing for a mode outside
// UI_MODES (a normal launch). `environment` is the launch's environment
// (the combined phase and the ordinary profile's folders are read from it).
// ValueError with the refusal's message.
std::optional<PackagedLaunchContext> packaged_launch_context(std::string_view mode,
                                                             const std::optional<std::filesystem::path>& smoke_root,
                                                             const storage::EnvironmentMap& environment);

// The existing-starter profile `<smoke root>/ui-existing-starter`, built fresh.
PackagedLaunchContext existing_starter_context(const std::optional<std::filesystem::path>& smoke_root,
                                               const storage::EnvironmentMap& environment);

// Validates a combined launch's profile and returns its mode folder, created
// 0700. ValueError with the refusal's message.
std::filesystem::path combined_fixture_profile(std::string_view mode, const std::optional<std::filesystem::path>& root,
                                               std::string_view phase);

}  // namespace tessary::qualification
