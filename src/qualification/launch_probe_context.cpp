/*
 * Prepares the profile folder of a visible qualification launch and the replacements the
 * application runs with there. packaged_launch_context chooses the mode folder, fills it with
 * locations, cache folders, settings and presets, and returns a record for the probe beside the
 * replacements. For fixture modes these include an in-memory secret store and an HTTP client whose
 * account origins point at a loopback server started here; the existing-starter mode replaces
 * neither. Combined launches share one folder across phases, so a later phase must find its
 * predecessor's receipt there and keeps the settings already written.
 */
#include "qualification/launch_probe_context.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <utility>

#include <httplib.h>

#include "core/byte_encoding.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "qualification/combined_fixture.hpp"
#include "qualification/request_trace.hpp"
#include "settings/config_store.hpp"
#include "settings/settings_document.hpp"

namespace tessary::qualification {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Used when the build names no refresh-token prefix of its own.
constexpr std::string_view STAND_IN_TOKEN_PREFIX = "kivrt1_";
constexpr std::string_view TOKEN_BODY = "qualificationFixtureRefreshTokenValue000000";  // 43 characters
// Stops the build if an edit changes the length.
static_assert(TOKEN_BODY.size() == 43);

// Feeds both the fixture token and the client's endpoints, so the token carries the prefix the
// client is configured with, whichever of the two values applies.
std::string refresh_token_prefix() {
  const std::string compiled = net::Endpoints::compiled_in().account.refresh_token_prefix;
  return compiled.empty() ? std::string(STAND_IN_TOKEN_PREFIX) : compiled;
}

// Expects lower-case digits, two for a byte: "3f" becomes (3 << 4) | 15 = 63. A last digit without
// a partner is dropped.
std::string bytes_of_hex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
  }
  return out;
}

// The single byte 0xFB encodes as "+w==", loses its padding and comes out as "-w".
std::string base64url_unpadded(std::string_view bytes) {
  std::string text = core::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

bool is_ui_mode(std::string_view mode) { return std::find(UI_MODES.begin(), UI_MODES.end(), mode) != UI_MODES.end(); }

// An empty variable counts as unset, so an empty phase variable gives an ordinary launch rather
// than an unknown phase.
std::optional<std::string> variable(const storage::EnvironmentMap& environment, std::string_view name) {
  const auto found = environment.find(std::string(name));
  if (found == environment.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

// `path` with its links resolved as far as it exists.
fs::path resolved(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

// Compares whole path components after resolving links, so a folder counts as lying within itself,
// while a shared text prefix is not enough: /data/lib2 against /data/lib fails at "lib2".
bool lies_within(const fs::path& inner, const fs::path& outer) {
  const fs::path a = resolved(inner);
  const fs::path b = resolved(outer);
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

// The fixture settings of a launch, through the settings store.
void write_fixture_settings(const fs::path& mode_folder, const std::shared_ptr<settings::SecretStore>& secrets,
                            bool completed) {
  settings::ConfigStore::Options options;
  // Null for the existing-starter launch, which passes no store of its own.
  options.secret_store = secrets;
  settings::ConfigStore store(mode_folder / "Tessary Data" / "config.json", std::move(options));
  // The changes go on top of what the store loads, so settings not named here keep their loaded
  // values.
  store.save(store.load().with_changes([&](settings::SettingValues& values) {
    values.default_output_dir = (mode_folder / "Exports").string();
    values.notify_on_finish = false;
    values.notify_sound = false;
    // A profile that has not completed onboarding records version 0 for both onboarding and terms.
    values.onboarding_version_completed = completed ? settings::CURRENT_ONBOARDING_VERSION : 0;
    values.beta_terms_version_accepted = completed ? settings::CURRENT_BETA_TERMS_VERSION : 0;
  }));
}

// Both roots lie inside the mode folder. The launch record's pointer names this same
// locations.json, so the two paths must change together.
void write_profile_files(const fs::path& mode_folder) {
  storage::write_storage_locations(
      {{"tessary_data", mode_folder / "Tessary Data"}, {"transient", mode_folder / "Cache"}},
      mode_folder / "locations.json");
}

// Runs on every launch, combined restarts included, so presets saved by an earlier phase are
// replaced by an empty object.
void write_presets(const fs::path& mode_folder) {
  core::create_private_directories(mode_folder / "Tessary Data");
  core::write_file_atomic(mode_folder / "Tessary Data" / "presets.json", "{}\n");
}

// The run's model caches, all under the mode folder's Cache.
storage::EnvironmentMap model_cache_overrides(const fs::path& mode_folder) {
  // These paths must match the folders make_cache_folders creates: its "huggingface/hub" provides
  // both the hub home and the hub cache one level below.
  const fs::path cache = mode_folder / "Cache";
  return {{"KIV_MANAGED_REVIEW", "0"},
          {std::string(storage::MODEL_CACHE_VARIABLE), (cache / "models").string()},
          {std::string(storage::MODEL_HUB_HOME_VARIABLE), (cache / "huggingface").string()},
          {std::string(storage::MODEL_HUB_CACHE_VARIABLE), (cache / "huggingface" / "hub").string()},
          {std::string(storage::TENSOR_LIBRARY_HOME_VARIABLE), (cache / "torch").string()}};
}

void make_cache_folders(const fs::path& mode_folder) {
  for (const char* name : {"models", "huggingface/hub", "torch"}) {
    core::create_private_directories(mode_folder / "Cache" / name);
  }
}

// Tests every leading part of the path, the last one included: /a/b/profile is checked as /, /a,
// /a/b and /a/b/profile. symlink_status does not follow links, and a part that does not exist yet
// is no link, so a profile still to be created passes.
bool has_link_on_the_way(const fs::path& path) {
  fs::path walked;
  for (const auto& part : path) {
    walked /= part;
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(walked, error))) return true;
  }
  return false;
}

}  // namespace

// The secret store starts with this value and the refresh answer returns it again, so a refresh
// leaves the stored token unchanged.
std::string fixture_refresh_token() { return refresh_token_prefix() + std::string(TOKEN_BODY); }

FixtureSecrets::FixtureSecrets(bool connected) {
  // Without an account the store starts empty, and a lookup of the refresh token gives nullopt.
  if (connected) values_.emplace(std::string(ACCOUNT_REFRESH_SECRET), fixture_refresh_token());
}

// Returns a copy made under the lock, so the caller keeps a valid value when another thread
// replaces or deletes the entry.
std::optional<std::string> FixtureSecrets::get(std::string_view name) {
  std::lock_guard lock(mutex_);
  const auto found = values_.find(name);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void FixtureSecrets::set(std::string_view name, std::string_view value) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(std::string(name), std::string(value));
}

// Deleting a name that is not stored does nothing.
void FixtureSecrets::delete_secret(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (const auto found = values_.find(name); found != values_.end()) values_.erase(found);
}

// The secrets live in memory and the folder plays no part, so what one launch stores is gone in
// the next, which starts again from the fixture token.
std::shared_ptr<settings::SecretStore> fixture_secret_store(const fs::path&, bool connected) {
  return std::make_shared<FixtureSecrets>(connected);
}

// Shared between the HTTP worker threads and the owning transport. The mutex guards the request
// list; combined is set before listening begins, and the handler does not touch client, which is
// set afterwards.
struct FixtureAccountTransport::Server {
  bool combined = false;
  httplib::Server http;
  std::thread thread;
  std::atomic<bool> ended = false;
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::shared_ptr<const net::HttpClient> client;

  void answer(const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mutex);
      // Recorded before the answer is chosen, so paths that end in 404 are listed too. The query
      // string is not part of path.
      requests.push_back(request.path);
    }
    const std::string& path = request.path;
    if (path == "/v1/device-sessions/refresh") {
      std::string access(FIXTURE_ACCESS_TOKEN);
      if (combined) {
        // Gives the token three dot-separated parts with the account id as encoded JSON in the
        // middle. The summary and capabilities answers name the same COMBINED_ACCOUNT, so the
        // three agree about who is signed in.
        access = "fixture." + base64url_unpadded(core::to_compact_json(Json{{"account_id", COMBINED_ACCOUNT}})) +
                 ".signature";
      }
      response.set_content(
          core::to_compact_json(Json{{"access_token", access}, {"refresh_token", fixture_refresh_token()}}),
          "application/json");
    } else if (path == "/v1/account/summary") {
      const std::string id = combined ? std::string(COMBINED_ACCOUNT) : "packaged-fixture";
      response.set_content(
          core::to_compact_json(
              Json{{"schema_version", 3}, {"data", Json{{"account", Json{{"id", id}, {"status", "active"}}}}}}),
          "application/json");
    } else if (path == "/v1/managed/runs/output") {
      const std::string body(MANAGED_FIXTURE_BODY);
      // The header carries base64 of the 32 raw digest bytes, which is 44 characters, and not of
      // the 64-character hex text, hence the conversion back to bytes.
      response.set_header("digest", "sha-256=" + core::base64_encode(bytes_of_hex(core::sha256_hex(body))));
      response.set_content(body, "text/plain");
    } else if (combined && path == "/v1/diagnostics/capabilities") {
      response.set_header("X-Kiv-Diagnostic-Notice", "alert-context-v2");
      response.set_content(core::to_compact_json(Json{{"schema_version", 1},
                                                      {"enabled", true},
                                                      {"privacy_revision", "2026-10-08-opt-in-v1"},
                                                      {"account_id", COMBINED_ACCOUNT}}),
                           "application/json");
    } else if (combined && path == "/v1/diagnostics/reports") {
      // Capabilities say reporting is enabled while every delivery meets this 503, so a combined
      // launch exercises sending against a service that fails.
      response.status = 503;
      response.set_content(core::to_compact_json(Json{{"code", "synthetic_offline"}}), "application/json");
    } else {
      // The two diagnostics paths also end here when the launch is not combined.
      response.status = 404;
      response.set_content("Unexpected fixture request: " + path, "text/plain");
    }
  }
};

FixtureAccountTransport::FixtureAccountTransport(bool combined) : server_(std::make_unique<Server>()) {
  server_->combined = combined;
  Server* server = server_.get();
  // Returning Handled ends httplib's processing before its own routing, so answer sees every
  // request whatever its method. The raw pointer stays valid because the destructor joins the
  // listening thread before the Server is freed.
  server->http.set_pre_routing_handler([server](const httplib::Request& request, httplib::Response& response) {
    server->answer(request, response);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Limits to one second how long an idle kept-open connection can occupy a worker.
  server->http.set_keep_alive_timeout(1);
  // Binding happens before the thread starts: the chosen port is needed for the origin, and a
  // failure can then throw with no thread to join.
  const int port = server->http.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw RuntimeError("The qualification's fixture account service could not start");
  origin_ = "http://127.0.0.1:" + std::to_string(port);
  server->thread = std::thread([server] {
    pthread_setname_np(pthread_self(), "kiv-fixture-acct");
    server->http.listen_after_bind();
    // Also reached when listening fails at once; without it the wait below would never end, since
    // is_running would stay false.
    server->ended = true;
  });
  // A stop before the loop runs would be lost and the join would wait for ever.
  while (!server->http.is_running() && !server->ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Starts from the compiled-in endpoints and redirects the account origins to the local server.
  // Its address is plain http, so allow_loopback_http is set with it.
  net::Endpoints endpoints = net::Endpoints::compiled_in();
  endpoints.account.origin = origin_;
  endpoints.account.website_origin = origin_;
  endpoints.account.refresh_token_prefix = refresh_token_prefix();
  endpoints.allow_loopback_http = true;
  server->client = std::make_shared<net::HttpClient>(std::move(endpoints));
}

FixtureAccountTransport::~FixtureAccountTransport() {
  // The thread leaves its listen call when the server stops, so joining first would block for
  // ever.
  server_->http.stop();
  if (server_->thread.joinable()) server_->thread.join();
}

std::vector<std::string> FixtureAccountTransport::requests() const {
  std::lock_guard lock(server_->mutex);
  return server_->requests;
}

std::shared_ptr<const net::HttpClient> FixtureAccountTransport::client() const { return server_->client; }

void QualificationRecord::set_extra(std::string_view name, Json value) {
  std::lock_guard lock(mutex_);
  // A repeated name replaces the earlier value.
  extras_[std::string(name)] = std::move(value);
}

Json QualificationRecord::extras() const {
  std::lock_guard lock(mutex_);
  return extras_;
}

std::vector<std::string> QualificationRecord::requests() const {
  // The existing-starter launch has no transport and reports an empty list.
  return transport ? transport->requests() : std::vector<std::string>{};
}

Json QualificationRecord::local_requests() const { return trace ? trace->to_json() : Json::array(); }

// Checks the folder's shape and ownership before creating anything, then returns the mode folder.
// The position of the phase in COMBINED_PHASES decides what must be there: nothing seeded for the
// first, the predecessor's receipt for the others.
fs::path combined_fixture_profile(std::string_view mode, const std::optional<fs::path>& root, std::string_view phase) {
  const auto phase_at = std::find(COMBINED_PHASES.begin(), COMBINED_PHASES.end(), phase);
  if (phase_at == COMBINED_PHASES.end() || mode != "ui-connected" || !root) {
    throw ValueError("Combined acceptance requires its connected fixture phase");
  }
  // Taken as given rather than resolved as for an ordinary launch: resolving would follow the
  // links that has_link_on_the_way has to see.
  const fs::path profile = *root;
  const fs::path parent = profile.parent_path();
  const std::string parent_name = parent.filename().string();
  static const std::regex OWNED_NAME("kiv-combined-persistence-[0-9a-f]{32}");
  std::error_code error;
  if (!profile.is_absolute() || profile.filename() != "profile" || !std::regex_match(parent_name, OWNED_NAME) ||
      has_link_on_the_way(profile) || !fs::is_directory(fs::symlink_status(parent, error))) {
    throw ValueError("Combined acceptance requires its owned private profile");
  }
  struct stat parent_status {};
  // The parent must belong to the effective user and grant nothing to group or others: 0700 & 077
  // is 0 and passes, 0750 & 077 leaves 050 and is refused.
  if (::lstat(parent.c_str(), &parent_status) != 0 || parent_status.st_uid != ::geteuid() ||
      (parent_status.st_mode & 077) != 0) {
    throw ValueError("Combined fixture directory ownership differs");
  }
  // The name has already matched the pattern, so its last 32 characters are the hex digits. They
  // tie a receipt to this one profile.
  const std::string nonce = parent_name.substr(parent_name.size() - 32);
  const fs::path mode_folder = profile / std::string(mode);
  core::create_private_directories(mode_folder);
  // Set explicitly because either folder may already exist with wider permissions.
  fs::permissions(profile, fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(mode_folder, fs::perms::owner_all, fs::perm_options::replace);
  if (phase_at == COMBINED_PHASES.begin()) {
    // Looks at the entry itself, so a dangling link also counts as present.
    if (fs::exists(fs::symlink_status(mode_folder / "combined-fixture.json", error)) ||
        fs::exists(fs::symlink_status(mode_folder / "Tessary Data" / "config.json", error))) {
      throw ValueError("Combined drawing phase requires a fresh fixture");
    }
    return mode_folder;
  }
  // The first phase has returned above, so there is an element before phase_at. With "draw" before
  // "queued-restart", the latter looks for combined-draw.json.
  const std::string previous(*(phase_at - 1));
  const fs::path receipt = mode_folder / ("combined-" + previous + ".json");
  const auto status = fs::symlink_status(receipt, error);
  // Anything but a regular file gets size 0 and is refused below, as is an empty receipt or one
  // above the limit.
  const std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(receipt, error) : 0;
  if (!fs::is_regular_file(status) || error || size < 1 || size > PRIOR_RECEIPT_MAX_BYTES) {
    throw ValueError("Combined restart requires its prior successful native receipt");
  }
  Json prior;
  try {
    // The link and size limits are applied again at the read, because the file may have changed
    // since it was measured. Read and parse failures become the same ValueError.
    prior = core::parse_json(core::read_file(receipt, core::Links::refuse, PRIOR_RECEIPT_MAX_BYTES));
  } catch (const std::exception&) {
    throw ValueError("Combined prior native receipt differs");
  }
  // contains comes before the lookup because operator[] on a mutable object would insert a missing
  // key. A missing key thus counts as a mismatch, and so does a value of another type, such as the
  // text "true" for true.
  const auto is = [&](const char* key, const Json& value) {
    return prior.is_object() && prior.contains(key) && prior[key] == value;
  };
  if (!is("ok", true) || !is("phase", previous) || !is("nonce", nonce)) {
    throw ValueError("Combined prior native receipt differs");
  }
  return mode_folder;
}

PackagedLaunchContext existing_starter_context(const std::optional<fs::path>& smoke_root,
                                               const storage::EnvironmentMap& environment) {
  if (!smoke_root) throw ValueError("Existing-account qualification needs an isolated profile");
  const fs::path profile = resolved(*smoke_root) / "ui-existing-starter";
  const storage::StorageDefaults defaults =
      storage::default_storage_locations(std::nullopt, std::nullopt, &environment);
  // The ordinary folders, and where the user moved them (a relocated
  // Library is just as much the user's).
  std::vector<fs::path> ordinary = {defaults.tessary_data_root, defaults.transient_root};
  try {
    for (const auto& [key, folder] : storage::read_storage_locations(defaults.location_pointer)) {
      ordinary.push_back(folder);
    }
  } catch (const std::exception&) {
    // An unreadable pointer names nothing more to keep out of.
  }
  // Runs before any folder is created, so a refused profile leaves nothing behind in the user's
  // Library or cache.
  for (const fs::path& folder : ordinary) {
    if (lies_within(profile, folder)) throw ValueError("Qualification cannot use the normal Library or cache");
  }
  std::error_code error;
  // The folder name is fixed, so a second launch under the same root is refused until the first
  // profile is gone.
  if (fs::exists(fs::symlink_status(profile, error))) throw ValueError("Qualification needs a fresh profile");
  core::create_private_directories(profile);
  write_profile_files(profile);
  make_cache_folders(profile);
  // Onboarding is complete; the ordinary credential store keeps the account.
  write_fixture_settings(profile, nullptr, true);
  write_presets(profile);

  PackagedLaunchContext context;
  context.record = std::make_shared<QualificationRecord>();
  context.record->pointer = profile / "locations.json";
  context.record->root = profile;
  context.record->mode = "ui-existing-starter";
  // The secret store and account client stay unset, as do the record's transport and combined
  // phase.
  context.replacements.legacy_source = profile / "AbsentLegacy";
  context.replacements.environment = model_cache_overrides(profile);
  return context;
}

// Returns nullopt for a mode outside UI_MODES. For the others the order matters: the folder is
// checked first, its files are written next, and the account server starts last, once the steps
// that can refuse the launch are done.
std::optional<PackagedLaunchContext> packaged_launch_context(std::string_view mode,
                                                             const std::optional<fs::path>& smoke_root,
                                                             const storage::EnvironmentMap& environment) {
  if (!is_ui_mode(mode)) return std::nullopt;
  if (mode == "ui-existing-starter") return existing_starter_context(smoke_root, environment);
  if (!smoke_root) throw ValueError("Visible qualification requires an isolated profile");
  const std::optional<std::string> phase = variable(environment, COMBINED_PHASE_VARIABLE);
  fs::path mode_folder;
  if (phase) {
    mode_folder = combined_fixture_profile(mode, smoke_root, *phase);
  } else {
    mode_folder = resolved(*smoke_root) / std::string(mode);
    core::create_private_directories(mode_folder);
  }
  write_profile_files(mode_folder);
  make_cache_folders(mode_folder);
  // One flag decides both whether the store holds a token and whether onboarding is recorded as
  // complete.
  const bool connected = mode == "ui-connected";
  auto secrets = fixture_secret_store(mode_folder, connected);
  // A restart phase skips this, because rewriting the settings would undo what the previous phase
  // left in them.
  if (!phase || *phase == COMBINED_PHASES[0]) write_fixture_settings(mode_folder, secrets, connected);
  // The drawing launch seeds the storage every later launch of the profile
  // checks against.
  if (phase && *phase == COMBINED_PHASES[0]) seed_combined_storage_fixture(mode_folder);
  write_presets(mode_folder);

  PackagedLaunchContext context;
  context.record = std::make_shared<QualificationRecord>();
  context.record->pointer = mode_folder / "locations.json";
  context.record->root = mode_folder;
  context.record->mode = std::string(mode);
  context.record->combined_phase = phase;
  // The record shares ownership of the transport, so the local server keeps running at least as
  // long as the record exists.
  context.record->transport = std::make_shared<FixtureAccountTransport>(phase.has_value());
  context.replacements.secret_store = std::move(secrets);
  context.replacements.account_client = context.record->transport->client();
  context.replacements.legacy_source = mode_folder / "AbsentLegacy";
  context.replacements.environment = model_cache_overrides(mode_folder);
  return context;
}

}  // namespace tessary::qualification
