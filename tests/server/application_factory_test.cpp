/*
 * Builds whole applications with create_app over temporary data folders and checks start-up,
 * shutdown, route wiring and the clearing of leftover files. The usual path is that
 * isolated_options makes the options, a test replaces one hook in them, startup fills the
 * AppState, and the test then looks at that state, at HTTP answers or at the events.jsonl journal
 * read by startup_records. Checks on threads compare a count taken before the application is built
 * with one taken after it stopped. The last tests mostly pass hand-made environment maps straight
 * to the managed review checks and start no application.
 */
#include "server/application_factory.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "account/kiv_account_client.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "graph/node_registry.hpp"
#include "media/clip_render.hpp"
#include "nodes/catalogue.hpp"
#include "server/http_server.hpp"
#include "server/review_environment.hpp"
#include "server/routes/diagnostic_routes.hpp"
#include "server/routes/graph_routes.hpp"
#include "server/routes/job_routes.hpp"
#include "support/app_on_loopback.hpp"
#include "support/executor_test_support.hpp"
#include "support/loopback_client.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The source tree serves as the resource folder, so start-up reads the real contract and binding
// files. Failure cases point resource_root at a nearly empty folder instead.
const fs::path RESOURCES = tessary::test::source_root();

// Linux lists one entry per live thread of the process in this folder, so the number of entries is
// the thread count, with the calling thread included.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Waits (briefly) for threads that are ending to leave the process.
bool threads_back_to(std::size_t expected) {
  // 200 tries 10 ms apart give about two seconds. The wait is needed because a thread can still be
  // listed for a moment after it was joined. A count below the expected one passes too, since an
  // unrelated thread may have ended meanwhile.
  for (int i = 0; i < 200; ++i) {
    if (thread_count() <= expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One start-up checkpoint from the journal. A member is empty text when the event does not carry
// it, as error_type is for a stage that went well.
struct StartupRecord {
  std::string stage, status, error_type;
};

// Reads the journal as one JSON document per line and keeps the start-up events in file order. A
// missing file gives an empty vector rather than an error, because the stream fails to open and
// the loop never runs; code that takes front() or back() therefore relies on at least one record.
std::vector<StartupRecord> startup_records(const fs::path& journal_folder) {
  std::vector<StartupRecord> records;
  std::ifstream in(journal_folder / "events.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    const Json event = core::parse_json(line);
    // Job moments such as "queued" and "running" go to the same file and would otherwise mix with
    // the checkpoints.
    if (event.value("event", "") != "startup") continue;
    records.push_back({event.value("stage", ""), event.value("status", ""), event.value("error_type", "")});
  }
  return records;
}

// Reduces the records to their stage names, so that a test can compare a whole sequence with one
// expected list.
std::vector<std::string> stages(const std::vector<StartupRecord>& records) {
  std::vector<std::string> result;
  for (const auto& record : records) result.push_back(record.stage);
  return result;
}

// Makes the parent folders first, since opening a stream does not create them. The stream is a
// temporary, so it is flushed and closed at the end of its statement and the bytes can be read as
// soon as the function returns.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Options for an application that keeps its profile under `data_root`. Tests that start several
// applications on one profile pass different scopes, which gives each its own journal folder and
// keeps the records apart.
AppOptions isolated_options(const fs::path& data_root, const std::string& scope = "development") {
  AppOptions options;
  options.data_root = data_root;
  options.diagnostics_scope = scope;
  options.resource_root = RESOURCES;
  // An explicit empty map, so the options name no variables; a test that needs some assigns its
  // own map over it.
  options.environment = storage::EnvironmentMap{};
  return options;
}

// Must agree with what diagnostics_folder gives for a set data root and no diagnostics root. With
// "/isolated" and "packaged" both give "/isolated/.kiv-diagnostics/packaged".
fs::path journal_of(const fs::path& data_root, const std::string& scope = "development") {
  return data_root / ".kiv-diagnostics" / scope;
}

// Stands in for the installer so that a shutdown test can see whether it was closed and can make
// that step fail.
class ScriptedInstaller final : public UpscaleModelInstaller {
 public:
  explicit ScriptedInstaller(bool raises) : raises_(raises) {}
  void close() override {
    // Set before the throw, so the flag shows that the step was reached even when it fails.
    closed = true;
    if (raises_) throw ValueError("installer close failed");
  }
  std::atomic<bool> closed{false};

 private:
  bool raises_;
};

// The real runtime with a start and a close that fail on request.
class ScriptedRuntime final : public diagnostics::AutomaticDiagnosticRuntime {
 public:
  ScriptedRuntime(diagnostics::AutomaticDiagnosticRuntimeOptions options, bool start_raises, bool close_raises)
      : AutomaticDiagnosticRuntime(std::move(options)), start_raises_(start_raises), close_raises_(close_raises) {}
  // Neither this nor close calls the base class, so the real start and stop work is skipped even
  // when no failure was asked for.
  void start() override {
    if (start_raises_) throw RuntimeError("runtime start failed");
  }
  void close() override {
    // Recorded ahead of the throw, for the same reason as in the installer.
    closed = true;
    if (close_raises_) throw RuntimeError("runtime close failed");
  }
  // Must not throw, being noexcept, and so does no more than count. The counter is atomic because
  // job events may come from worker threads.
  void observe_job(const Json&) noexcept override { ++observed; }
  std::atomic<bool> closed{false};
  std::atomic<int> observed{0};

 private:
  bool start_raises_, close_raises_;
};

// Builds a scripted runtime and keeps it in `*built` for the test to look at.
auto scripted_runtime(bool start_raises, bool close_raises,
                      std::shared_ptr<std::shared_ptr<ScriptedRuntime>> built = nullptr) {
  // Captures by value because the returned function outlives this call. `built` is a shared cell
  // holding a pointer: the test keeps one handle to the cell, the closure another, and the cell is
  // filled when the application asks for its runtime.
  return [=](diagnostics::AutomaticDiagnosticRuntimeOptions options)
             -> std::shared_ptr<diagnostics::AutomaticDiagnosticRuntime> {
    auto runtime = std::make_shared<ScriptedRuntime>(std::move(options), start_raises, close_raises);
    // The closure's copy of `built` is const, but what it points to is not, so the assignment
    // works without a mutable lambda. With a null cell the runtime is simply not recorded.
    if (built) *built = runtime;
    return runtime;
  };
}

TEST(ApplicationFactory, StartupBuildsTheStateAndJournalsEveryCheckpointInOrder) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  // Has to be read before create_app, because the test also shows that building the application
  // adds no thread.
  const std::size_t threads_before = thread_count();
  auto app = create_app(isolated_options(data));
  EXPECT_EQ(app->title(), "Kiv");
  EXPECT_EQ(app->version(), "1.0");
  // The factory builds routes only: no store, no file, no thread.
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(app->state().jobs.load(), nullptr);
  EXPECT_EQ(thread_count(), threads_before);

  app->startup();
  AppState& state = app->state();
  ASSERT_TRUE(state.paths);
  // The temporary folder may be reached through a symbolic link, so the stored root is compared in
  // resolved form. canonical throws on a path that does not exist, which makes this valid only
  // once start-up has made the folder.
  EXPECT_EQ(state.paths->root, fs::canonical(data));
  EXPECT_TRUE(state.isolated_data_root);
  ASSERT_TRUE(state.registry);
  EXPECT_GT(state.registry->size(), 0u);
  EXPECT_TRUE(state.executor);
  EXPECT_TRUE(state.operation_bindings && state.managed_inputs);
  // The queue is held in an atomic slot, so it is read with load() and not tested like the
  // pointers around it.
  ASSERT_TRUE(state.jobs.load());
  EXPECT_FALSE(state.kiv_account_client->enabled());  // isolated, not in review
  EXPECT_FALSE(state.config_store->secret_store());   // no keyring for an isolated profile
  // The profile was new, so there was no scratch to remove and the count is zero.
  EXPECT_EQ(state.storage_migration["removed_stale_work_bytes"], 0);
  EXPECT_TRUE(state.storage_migration["scaffold"].is_null());
  // 4 general and 1 accelerator worker, and the optional reports' delivery thread.
  ASSERT_TRUE(state.automatic_diagnostics);
  // The lane sizes come from the constants, so changing a pool size does not break the sum; adding
  // another long-lived thread to the service does, and calls for a new term here.
  EXPECT_EQ(thread_count(), threads_before + GENERAL_LANE_WORKERS + ACCELERATOR_LANE_WORKERS + 1);
  // The whole list is compared, so a missing, repeated or reordered checkpoint fails the test. At
  // this point "ready" is last; shutdown appends to the same file later.
  EXPECT_EQ(
      stages(startup_records(journal_of(data))),
      (std::vector<std::string>{"begin", "paths_ready", "config_ready", "storage_ready", "registry_ready", "ready"}));

  {
    // The inner block ends the server's life before app->shutdown(), so no request can reach the
    // handler while the state is being taken down.
    HttpServer server(app->handler());
    // Port 0 lets the system choose a free port, and bind returns the chosen one. Tests running
    // side by side then do not compete for a fixed number.
    const int port = server.bind(0);
    server.start();
    auto client = test::loopback_client(port);
    const auto ready = client.Get("/api/session/ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    EXPECT_TRUE(ready->has_header("X-Kiv-Request-ID"));
    server.stop();
  }

  app->shutdown();
  EXPECT_EQ(state.jobs.load(), nullptr);
  EXPECT_TRUE(threads_back_to(threads_before));
  // The journal is read afresh, since the record of the stop is written during shutdown and is not
  // in the earlier reading.
  const auto records = startup_records(journal_of(data));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().stage, "stopped");
  EXPECT_EQ(records.back().status, "ok");
}

TEST(ApplicationFactory, DiagnosticsScopeMustBeALowerCaseToken) {
  struct Case {
    std::string scope;
    bool valid;
  };
  // The accepted form is a lower-case letter followed by up to 31 lower-case letters, digits,
  // underscores or hyphens. "a" plus 31 letters is 32 characters and passes, while "a" plus 32 is
  // 33 and fails. The accented letter is refused because it lies outside a to z.
  const Case cases[] = {
      {"packaged", true},   {"a", true},          {"dev_1-x", true}, {"a" + std::string(31, 'b'), true},
      {"Packaged", false},  {"1abc", false},      {"", false},       {"a" + std::string(32, 'b'), false},
      {"pack aged", false}, {"pack/aged", false}, {"-abc", false},   {"packagéd", false},
  };
  for (const auto& c : cases) {
    // Declared before the application, so the folder is destroyed after it and is still there when
    // the application goes away.
    test::TempDir dir;
    // create_app takes a bad scope without complaint; the check belongs to startup, which is why
    // that call alone sits inside the try block.
    auto app = create_app(isolated_options(dir.path() / "data", c.scope));
    if (c.valid) {
      EXPECT_NO_THROW(app->startup()) << c.scope;
      app->shutdown();
      continue;
    }
    try {
      app->startup();
      ADD_FAILURE() << c.scope;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.message(), "Diagnostics scope is invalid");
    }
    // No journal was written anywhere.
    EXPECT_FALSE(fs::exists(dir.path() / "data" / ".kiv-diagnostics")) << c.scope;
  }
}

TEST(ApplicationFactory, DiagnosticsRootFollowsTheOptions) {
  // One options object is filled in step by step, so each expectation shows how the newly set
  // field changes the previous answer. A data root replaces the folder beside the locations file,
  // a scope is appended as a last component, and an explicit diagnostics root replaces the base
  // but keeps the scope.
  AppOptions options;
  options.locations_file = "/profile/support/locations.json";
  EXPECT_EQ(diagnostics_folder(options), fs::path("/profile/support/Diagnostics"));
  options.data_root = "/isolated";
  EXPECT_EQ(diagnostics_folder(options), fs::path("/isolated/.kiv-diagnostics"));
  options.diagnostics_scope = "packaged";
  EXPECT_EQ(diagnostics_folder(options), fs::path("/isolated/.kiv-diagnostics/packaged"));
  options.diagnostics_root = "/elsewhere";
  EXPECT_EQ(diagnostics_folder(options), fs::path("/elsewhere/packaged"));
}

// The service's registry holds every built-in type, with the types a test
// adds beside them under ids of their own.
TEST(ApplicationFactory, TheRegistryHoldsTheBuiltInTypesAndTheAddedOnes) {
  test::TempDir dir;
  AppOptions options = isolated_options(dir.path() / "data");
  // The hook is handed over with the options but works on the registry that startup builds, so the
  // added type can be looked up only after startup.
  options.extra_node_definitions = [](graph::NodeRegistry& registry) {
    registry.register_definition(
        executor::testing::define("test_source", {}, {executor::testing::port("image", graph::PortType::IMAGE)}, {}));
  };
  auto app = create_app(std::move(options));
  app->startup();
  const graph::NodeRegistry& registry = *app->state().registry;
  for (const std::string& id : nodes::built_in_type_ids()) EXPECT_TRUE(registry.contains(id)) << id;
  EXPECT_TRUE(registry.contains("test_source"));
  // Loaded plug-ins besides the built-in plug-in types.
  const std::vector<std::string> built_in = nodes::built_in_type_ids();
  // Plug-ins found on the machine running the test also land in the registry, so their number
  // cannot be fixed here. They are counted apart to keep the size check exact.
  std::size_t plugins = 0;
  for (const auto& definition : registry.definitions()) {
    const std::string& id = definition->type_id();
    // Built-in types can also carry the "plugin." prefix, so the prefix alone would count them
    // twice. The conditional applies to the whole && expression and adds 1 or 0.
    plugins += id.starts_with("plugin.") && std::find(built_in.begin(), built_in.end(), id) == built_in.end() ? 1 : 0;
  }
  // The 1 is "test_source". With 50 built-in types and 2 loaded plug-ins, for example, the size
  // must be 53, so a type registered without being listed as built-in shows up here.
  EXPECT_EQ(registry.size(), nodes::built_in_type_ids().size() + 1 + plugins);
  app->shutdown();
}

TEST(ApplicationFactory, StartupFailuresAreJournaledAndLeaveNoThreadRunning) {
  // `prepare` runs before create_app and may change the options, the files in the case's folder,
  // or both. `error_kind` is compared with the thrown error and with the journal.
  struct Case {
    std::string name;
    std::function<void(AppOptions&, const fs::path& dir)> prepare;
    std::string error_kind;
  };
  const std::vector<Case> cases = {
      {"missing packaged contract",
       [](AppOptions& options, const fs::path& dir) {
         fs::create_directories(dir / "resources" / "web");
         options.resource_root = dir / "resources";
       },
       "FileNotFoundError"},
      {"missing operation bindings",
       [](AppOptions& options, const fs::path& dir) {
         fs::create_directories(dir / "resources" / "web");
         // Supplies the file whose absence makes the first case fail, so that start-up gets past
         // that point and stops at the next missing file.
         fs::copy_file(RESOURCES / "web" / "automatic_diagnostics_contract.json",
                       dir / "resources" / "web" / "automatic_diagnostics_contract.json");
         options.resource_root = dir / "resources";
       },
       "FileNotFoundError"},
      {"malformed settings",
       [](AppOptions&, const fs::path& dir) { write_file(dir / "data" / "config.json", "{not json"); }, "ValueError"},
      {"a test type under a built-in type's id",
       [](AppOptions& options, const fs::path&) {
         // "skin" is already the id of a built-in type, so this registration is a duplicate and
         // must be refused, not replace the built-in one.
         options.extra_node_definitions = [](graph::NodeRegistry& registry) {
           registry.register_definition(
               executor::testing::define("skin", {}, {executor::testing::port("image", graph::PortType::IMAGE)}, {}));
         };
       },
       "ValueError"},
      {"failure after the job queue started",
       [](AppOptions& options, const fs::path&) { options.optional_diagnostics = scripted_runtime(true, false); },
       "RuntimeError"},
  };
  // Every case gets its own folder and its own application, so a failed start cannot affect the
  // next one.
  for (const auto& c : cases) {
    test::TempDir dir;
    AppOptions options = isolated_options(dir.path() / "data");
    c.prepare(options, dir.path());
    // Counted per case, after the preparation and before create_app, so the figure holds nothing
    // that start-up added.
    const std::size_t threads_before = thread_count();
    auto app = create_app(std::move(options));
    try {
      app->startup();
      ADD_FAILURE() << c.name;
    } catch (const Error& error) {
      // Comparing the kind as text lets one catch clause serve all the cases. An exception that
      // does not derive from Error is not caught and fails the test by itself.
      EXPECT_EQ(std::string(error.kind()), c.error_kind) << c.name << ": " << error.what();
    }
    EXPECT_FALSE(app->started()) << c.name;
    // A failed start must undo what it began. In the last case the queue already had workers, so
    // an empty slot and the old thread count together show that they were stopped.
    EXPECT_EQ(app->state().jobs.load(), nullptr) << c.name;
    EXPECT_TRUE(threads_back_to(threads_before)) << c.name;
    const auto records = startup_records(journal_of(dir.path() / "data"));
    ASSERT_FALSE(records.empty()) << c.name;
    // A "begin" record in every case means the journal is opened before the steps that can fail
    // here, so even an early failure leaves a trace.
    EXPECT_EQ(records.front().stage, "begin");
    EXPECT_EQ(records.back().stage, "failed") << c.name;
    EXPECT_EQ(records.back().status, "error");
    EXPECT_EQ(records.back().error_type, c.error_kind) << c.name;
  }
}

// A new state holding the stores of a started one.
void copy_stores(AppState& from, AppState& to) {
  // The fields are copied by name, so a store that the route check comes to require must be added
  // here too, or the complete copy in the next test fails. `jobs` is left out on purpose of the
  // comparison there: the copy keeps an empty queue slot.
  to.paths = from.paths;
  to.config_store = from.config_store;
  to.upscale_model_installer = from.upscale_model_installer;
  to.automatic_diagnostics = from.automatic_diagnostics;
  to.source_trust = from.source_trust;
  to.export_provenance = from.export_provenance;
  to.registry = from.registry;
  to.plugin_issues = from.plugin_issues;
  to.library = from.library;
  to.projects = from.projects;
  to.live_media_folders = from.live_media_folders;
  to.bundled_workflows = from.bundled_workflows;
  to.executor = from.executor;
  to.proxies = from.proxies;
  to.compositor_source_pixels = from.compositor_source_pixels;
  to.storyboard_timeline_jobs = from.storyboard_timeline_jobs;
  to.worker_services = from.worker_services;
  to.managed_delivery_inbox = from.managed_delivery_inbox;
  to.kiv_account_client = from.kiv_account_client;
  to.workspace_recovery = from.workspace_recovery;
  to.operation_bindings = from.operation_bindings;
  to.provider_models = from.provider_models;
  to.reusable_assets = from.reusable_assets;
  to.storage_sessions = from.storage_sessions;
  to.storage_cleanup_plans = from.storage_cleanup_plans;
  to.node_cache_owners = from.node_cache_owners;
  to.storage_usage_provenance = from.storage_usage_provenance;
  to.node_cache_pending_images = from.node_cache_pending_images;
  to.spending_ledger = from.spending_ledger;
  to.managed_inputs = from.managed_inputs;
  to.generation_export_moves = from.generation_export_moves;
  to.native_desktop = from.native_desktop;
  to.http_client = from.http_client;
  to.local_models = from.local_models;
  to.restore_preview_alignment_cache = from.restore_preview_alignment_cache;
}

// Checks both directions: a state with the stores passes, and taking away one of them gives an
// error that names it.
TEST(ApplicationFactory, RouteServicesNeedEveryStoreTheRoutesUse) {
  test::TempDir dir;
  auto app = create_app(isolated_options(dir.path() / "data"));
  app->startup();
  {
    AppState whole;
    copy_stores(app->state(), whole);
    // Passes although `whole` has no queue, so an absent queue is not an error for this check;
    // requests find that out when they read the slot.
    EXPECT_NO_THROW(app->route_services().check(whole));
    // Comparing addresses shows that the services refer to the application's own registry and not
    // to a second one.
    EXPECT_EQ(&graph_route_services_of(whole).registry, app->state().registry.get());
    EXPECT_EQ(&job_route_services_of(whole).jobs, &whole.jobs);  // the queue is looked up per request
    EXPECT_EQ(diagnostic_route_services_of(whole).automatic_diagnostics, app->state().automatic_diagnostics);
  }
  // `missing` must appear in the error text, and `drop` removes that store from a copy of the
  // state.
  struct Case {
    std::string missing;
    std::function<void(AppState&)> drop;
  };
  const std::vector<Case> cases = {
      {"profile paths", [](AppState& s) { s.paths.reset(); }},
      {"node registry", [](AppState& s) { s.registry.reset(); }},
      {"graph executor", [](AppState& s) { s.executor.reset(); }},
      {"settings store", [](AppState& s) { s.config_store.reset(); }},
      {"source trust store", [](AppState& s) { s.source_trust.reset(); }},
      {"export provenance store", [](AppState& s) { s.export_provenance.reset(); }},
      {"workflow library", [](AppState& s) { s.library.reset(); }},
      {"project catalogue", [](AppState& s) { s.projects.reset(); }},
      {"bundled workflows", [](AppState& s) { s.bundled_workflows.reset(); }},
      {"preview proxies", [](AppState& s) { s.proxies.reset(); }},
      {"compositor preview sources", [](AppState& s) { s.compositor_source_pixels.reset(); }},
      {"worker services", [](AppState& s) { s.worker_services.reset(); }},
      {"media services",
       [](AppState& s) {
         // The running application shares the WorkerServices object, so clearing `media` in place
         // would reach its state and the cases that follow. A copy is changed instead, and the
         // pointer in the partial state is moved to it.
         auto worker = std::make_shared<WorkerServices>(*s.worker_services);
         worker->media.reset();
         s.worker_services = worker;
       }},
      {"upscale model installer", [](AppState& s) { s.upscale_model_installer.reset(); }},
      {"managed delivery inbox", [](AppState& s) { s.managed_delivery_inbox.reset(); }},
      {"account client", [](AppState& s) { s.kiv_account_client.reset(); }},
      {"workspace recovery drafts", [](AppState& s) { s.workspace_recovery.reset(); }},
      {"operation bindings", [](AppState& s) { s.operation_bindings.reset(); }},
      {"provider documents", [](AppState& s) { s.provider_models.reset(); }},
      {"storyboard timeline exports", [](AppState& s) { s.storyboard_timeline_jobs.reset(); }},
      {"asset catalogue", [](AppState& s) { s.reusable_assets.reset(); }},
      {"image sessions", [](AppState& s) { s.storage_sessions.reset(); }},
      {"storage cleanup plans", [](AppState& s) { s.storage_cleanup_plans.reset(); }},
      {"node cache owners", [](AppState& s) { s.node_cache_owners.reset(); }},
      {"storage usage memo", [](AppState& s) { s.storage_usage_provenance.reset(); }},
      {"retired node cache images", [](AppState& s) { s.node_cache_pending_images.reset(); }},
      {"spending ledger", [](AppState& s) { s.spending_ledger.reset(); }},
      {"managed inputs", [](AppState& s) { s.managed_inputs.reset(); }},
      {"generation export moves", [](AppState& s) { s.generation_export_moves.reset(); }},
      {"native desktop", [](AppState& s) { s.native_desktop.reset(); }},
      {"HTTP client", [](AppState& s) { s.http_client.reset(); }},
      {"local image models", [](AppState& s) { s.local_models.reset(); }},
      {"restore preview alignment cache", [](AppState& s) { s.restore_preview_alignment_cache.reset(); }},
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps the others present, so the store named in the message can
    // only be the one just dropped.
    AppState partial;
    copy_stores(app->state(), partial);
    c.drop(partial);
    try {
      app->route_services().check(partial);
      ADD_FAILURE() << c.missing;
    } catch (const RuntimeError& error) {
      // Looks for the name inside the message, leaving the wording around it free to change.
      EXPECT_NE(std::string(error.what()).find(c.missing), std::string::npos) << error.what();
    }
  }
  // The optional reports may be absent: the diagnostics routes answer 503.
  AppState without_reports;
  copy_stores(app->state(), without_reports);
  // Unlike the stores in the table, this one is optional: the check passes and the services carry
  // a null pointer that the diagnostics routes must handle.
  without_reports.automatic_diagnostics.reset();
  EXPECT_NO_THROW(app->route_services().check(without_reports));
  EXPECT_EQ(diagnostic_route_services_of(without_reports).automatic_diagnostics, nullptr);
  app->shutdown();
}

// Before start-up completed (never started, or failed) and after shutdown,
// each route family answers in the form it always has.
TEST(ApplicationFactory, RoutesAnswerTheirUnavailableFormsOutsideARunningService) {
  // One request and its answer. `body` lists members to compare, so extra members in the answer
  // are allowed and an empty object leaves the body unchecked.
  struct Expected {
    std::string method, path;
    int status;
    Json body;  // the members the answer must hold
  };
  // There are two unavailable forms, and clients can tell them apart by `code`. A route that moves
  // from one to the other changes what its callers see, even though both answer 503.
  const Json not_accepting = {{"code", "service_stopping"}, {"detail", "The service is not accepting work"}};
  const Json not_running = {{"code", "service_unavailable"}, {"detail", "The service is not running"}};
  // Used for an application that never started and for one whose start failed, so both must look
  // the same from outside. Health still answers 200 with "starting", and an unknown proxy is a
  // plain 404, not an unavailable service.
  const std::vector<Expected> before = {
      {"GET", "/api/nodes", 503, not_accepting},
      {"POST", "/api/run", 503, not_accepting},
      {"POST", "/api/graph/estimate", 503, not_accepting},
      {"POST", "/api/tool/restore", 503, not_accepting},
      {"POST", "/api/image/specs", 503, not_running},
      {"POST", "/api/export-result", 503, not_running},
      {"GET", "/api/local-upscale/capability", 503, not_running},
      {"POST", "/api/jobs/j1/cancel", 503, not_running},
      {"GET", "/api/diagnostics/preference", 503, {{"detail", "Optional diagnostic storage is unavailable"}}},
      {"GET", "/api/library/outputs", 503, not_running},
      {"GET", "/api/workspace-recovery/active", 503, not_running},
      {"GET", "/api/storage/models", 503, not_running},
      {"GET", "/api/health", 200, {{"status", "starting"}}},
      {"GET", "/api/proxy/nothing", 404, Json::object()},
  };
  // Serves the application's handler on a port of its own without calling startup, so the handler
  // has to cope with a state that is empty or partly taken down. `label` tells the three
  // situations apart in a failure message.
  const auto check = [](TessaryApp& app, const std::vector<Expected>& table, const std::string& label) {
    HttpServer server(app.handler());
    const int port = server.bind(0);
    server.start();
    for (const auto& c : table) {
      auto client = test::loopback_client(port);
      const auto result = c.method == "GET" ? client.Get(c.path) : client.Post(c.path, "{}", "application/json");
      // A failed ASSERT_ returns from this lambda alone, so the test still goes on to its next
      // application. That return is also why the lambda must yield void.
      ASSERT_TRUE(result) << label << " " << c.path;
      EXPECT_EQ(result->status, c.status) << label << " " << c.path << ": " << result->body;
      // Empty text is not valid JSON, so an answer without a body is treated as an empty object
      // and not handed to the parser.
      const Json body = result->body.empty() ? Json::object() : core::parse_json(result->body);
      for (const auto& [name, value] : c.body.items()) {
        // A member absent from the answer reads as null, which differs from the expected text and
        // so fails the comparison.
        EXPECT_EQ(body.value(name, Json()), value) << label << " " << c.path << ": " << result->body;
      }
    }
    server.stop();
  };
  test::TempDir dir;
  {
    auto app = create_app(isolated_options(dir.path() / "never"));
    check(*app, before, "never started");
    // find() gives null while no services are set, where check() reports by throwing. A start that
    // fails must leave the same null behind, as the next block shows.
    EXPECT_EQ(app->route_services().find(), nullptr);
  }
  {
    AppOptions options = isolated_options(dir.path() / "failed");
    options.optional_diagnostics = scripted_runtime(true, false);  // fails after every store exists
    auto app = create_app(std::move(options));
    EXPECT_THROW(app->startup(), RuntimeError);
    check(*app, before, "failed start");
    EXPECT_EQ(app->route_services().find(), nullptr);
  }
  {
    auto app = create_app(isolated_options(dir.path() / "stopped"));
    app->startup();
    // Confirms that the services were there while the service ran, so the answers below come from
    // the stop and not from a start that never finished.
    ASSERT_NE(app->route_services().find(), nullptr);
    app->shutdown();
    // The stores stay; only the queue is gone.
    check(*app,
          {
              {"GET", "/api/nodes", 200, Json::object()},
              {"POST", "/api/jobs/j1/cancel", 503, not_running},
              {"GET", "/api/health", 200, {{"status", "starting"}}},
          },
          "after shutdown");
  }
}

// One close step that throws must not keep the later ones from running, and the caller gets the
// first error, not the last.
TEST(ApplicationFactory, ShutdownRunsEveryStepAndRaisesTheFirstError) {
  struct Case {
    std::string name;
    bool installer_raises, runtime_raises;
    std::string first_error;  // empty: a clean stop
  };
  // The last case fixes the order: the installer is closed before the optional diagnostics, so
  // with both failing the installer's message is the one raised and the other is not seen by the
  // caller.
  const Case cases[] = {
      {"clean", false, false, ""},
      {"installer raises", true, false, "installer close failed"},
      {"optional diagnostics raise", false, true, "runtime close failed"},
      {"both raise", true, true, "installer close failed"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    AppOptions options = isolated_options(dir.path() / "data");
    auto installer = std::make_shared<ScriptedInstaller>(c.installer_raises);
    // An empty cell, filled once startup calls the factory. The test needs it because the
    // application builds the runtime itself, unlike the installer, which the test creates and
    // hands over.
    auto built = std::make_shared<std::shared_ptr<ScriptedRuntime>>();
    options.upscale_installer = installer;
    options.optional_diagnostics = scripted_runtime(false, c.runtime_raises, built);
    const std::size_t threads_before = thread_count();
    auto app = create_app(std::move(options));
    app->startup();
    // Stays empty when shutdown does not throw, which matches the empty first_error of the first
    // case, so one comparison serves all four.
    std::string raised;
    try {
      app->shutdown();
    } catch (const Error& error) {
      raised = error.message();
    }
    EXPECT_EQ(raised, c.first_error) << c.name;
    EXPECT_TRUE(installer->closed) << c.name;
    // Guards the next line: if the factory was never called, the cell is still null and must not
    // be followed.
    ASSERT_TRUE(*built) << c.name;
    EXPECT_TRUE((*built)->closed) << c.name;
    // The job queue was closed and joined although an earlier step raised.
    EXPECT_EQ(app->state().jobs.load(), nullptr) << c.name;
    EXPECT_TRUE(threads_back_to(threads_before)) << c.name;
    const auto records = startup_records(journal_of(dir.path() / "data"));
    ASSERT_FALSE(records.empty());
    // The closing record depends on the outcome, so a stop with an error is told apart in the
    // journal although the queue was closed and its threads ended in both.
    EXPECT_EQ(records.back().stage, c.first_error.empty() ? "stopped" : "shutdown_failed") << c.name;
  }
}

TEST(ApplicationFactory, AJobOutlivingTheQueueBudgetGivesShutdownFailed) {
  test::TempDir dir;
  AppOptions options = isolated_options(dir.path() / "data");
  // Shared flags, copied into the worker. The worker can still be running after shutdown has given
  // up, so the flags must not depend on one owner's lifetime.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The job ignores its context and ends on `release` alone, so cancelling it has no effect and
  // the queue's time budget is certain to run out.
  options.worker = [started, release](const Json&, jobs::JobContext&) {
    started->store(true);
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Json::object();
  };
  // Short enough to keep the test quick. The limit of three seconds checked below leaves room for
  // the other shutdown steps while still proving that the stop did not wait for the job.
  options.shutdown_budgets.job_queue = std::chrono::milliseconds(200);
  auto app = create_app(std::move(options));
  app->startup();
  // A handle of the test's own, used after the failed shutdown to compare with the state and to
  // close the queue at the end.
  auto queue = app->state().jobs.load();
  const std::string job = queue->enqueue(Json{{"queue_lane", "general"}});
  while (!started->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const auto before = std::chrono::steady_clock::now();
  try {
    app->shutdown();
    ADD_FAILURE() << "shutdown did not report the running job";
  } catch (const TimeoutError& error) {
    EXPECT_EQ(error.message(), "Job workers did not stop");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  // The queue stays on the state: its workers still own a job.
  EXPECT_EQ(app->state().jobs.load(), queue);
  const auto records = startup_records(journal_of(dir.path() / "data"));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().stage, "shutdown_failed");
  EXPECT_EQ(records.back().error_type, "TimeoutError");
  // A stop that timed out must not also be journaled as a finished one, at any position in the
  // file.
  for (const auto& record : records) EXPECT_NE(record.stage, "stopped");

  // Lets the worker return so that the second close, with five seconds, can join it. This also
  // shows that a queue whose first close timed out can be closed again.
  release->store(true);
  EXPECT_NO_THROW(queue->close(5.0));
}

// The loopback harness every service test ends with stops whatever is in
// flight: here a job that outlasts the application's own shutdown budget
// and an event stream following it.
TEST(ApplicationFactory, TheLoopbackHarnessStopsWithAStreamAndAJobInFlight) {
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // This flag and the thread are declared outside the block so that they outlive the service; the
  // reader writes to the flag until the stream ends.
  std::atomic<bool> streaming{false};
  std::thread reader;
  {
    test::AppOnLoopback service("harness-stop", [&](AppOptions& options) {
      // Much shorter than the job, which runs until it is cancelled, so the application's own
      // budget cannot be what ends it normally.
      options.shutdown_budgets.job_queue = std::chrono::milliseconds(100);
      options.worker = [entered, cancelled](const Json&, jobs::JobContext& job) {
        entered->store(true);
        while (!job.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Reached only after the job saw its cancellation, so the flag proves that the harness
        // cancelled the job and that the worker then got to run to its end.
        cancelled->store(true);
        return Json::object();
      };
    });
    const std::string id = service.app->state().jobs.load()->enqueue(Json{{"queue_lane", "general"}});
    // The port and the id are copied into the thread, and only `streaming` is held by reference,
    // as it outlives the service.
    reader = std::thread([&streaming, port = service.port, id] {
      auto client = test::loopback_client(port);
      // Get blocks while the event stream is open. The callback runs for arriving content, and
      // returning true keeps the stream going, so the call can end only from the server's side or
      // on an error.
      client.Get("/api/jobs/" + id + "/events", [&](const char*, std::size_t) {
        streaming = true;
        return true;
      });
    });
    const auto deadline = std::chrono::steady_clock::now() + test::CLIENT_TIMEOUT;
    // Leaving the block destroys the service, and that stop is what the test is about, so the job
    // and the stream must both be under way first. If the deadline passes, the expectations after
    // the block report which one was missing.
    while ((!entered->load() || !streaming) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  reader.join();  // the stop ended the stream
  EXPECT_TRUE(streaming);
  EXPECT_TRUE(cancelled->load());
}

// Three services share one profile here. Whether scratch may be cleared depends on another service
// still running on the same data, not on the age or the name of the files.
TEST(ApplicationFactory, StartupClearsLeftoverScratchButSparesAServiceStillServing) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  const fs::path work = data / "work";
  const fs::path previews = data / "cache" / "previews";
  // The sizes are chosen so that the totals explain themselves: 100 + 20 = 120 bytes of work
  // files, and 7 bytes for the one preview with the compositor_live_ prefix. The 5 bytes of
  // kept.png belong to neither total.
  write_file(work / "a1" / "part.npy", std::string(100, 'x'));
  write_file(work / "loose.tmp", std::string(20, 'y'));
  write_file(previews / "compositor_live_1.png", std::string(7, 'p'));
  write_file(previews / "kept.png", std::string(5, 'k'));
  write_file(dir.path() / "outside" / "target.bin", std::string(9, 'o'));
  // A link out of the profile. The clearing must neither follow it nor count the 9 bytes behind
  // it, so 120 would become 129 if it did.
  fs::create_symlink(dir.path() / "outside", work / "link");

  // Each application in this test has its own scope, so their journals do not mix although the
  // data root is the same.
  auto first = create_app(isolated_options(data, "first"));
  first->startup();
  EXPECT_EQ(first->state().storage_migration["removed_stale_work_bytes"], 120);
  EXPECT_EQ(first->state().storage_migration["removed_orphaned_compositor_preview_bytes"], 7);
  EXPECT_FALSE(fs::exists(work / "a1"));
  EXPECT_FALSE(fs::exists(work / "loose.tmp"));
  EXPECT_FALSE(fs::exists(previews / "compositor_live_1.png"));
  EXPECT_TRUE(fs::exists(previews / "kept.png"));
  EXPECT_TRUE(fs::is_symlink(work / "link"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "target.bin"));

  // A job of the first service is running; a second service of the same
  // profile starts and must leave its scratch alone.
  write_file(work / "running-job" / "part.npy", std::string(30, 'r'));
  write_file(previews / "compositor_live_2.png", std::string(3, 'p'));
  auto second = create_app(isolated_options(data, "second"));
  second->startup();
  // Zero although 30 bytes lie in the work folder, because the first service has not been shut
  // down yet and may own them.
  EXPECT_EQ(second->state().storage_migration["removed_stale_work_bytes"], 0);
  EXPECT_EQ(second->state().storage_migration["removed_orphaned_compositor_preview_bytes"], 0);
  EXPECT_TRUE(fs::exists(work / "running-job" / "part.npy"));
  EXPECT_TRUE(fs::exists(previews / "compositor_live_2.png"));
  second->shutdown();
  first->shutdown();

  // With both gone, the next start clears what they left.
  auto third = create_app(isolated_options(data, "third"));
  third->startup();
  // The same 30 bytes that the second start left alone are removed now, which shows that they were
  // spared for the running service and not overlooked.
  EXPECT_EQ(third->state().storage_migration["removed_stale_work_bytes"], 30);
  EXPECT_FALSE(fs::exists(work / "running-job"));
  third->shutdown();
}

// Scratch files a saved version refers to survive the start-up clearing; a
// history that cannot be read stops the clearing altogether.
TEST(ApplicationFactory, StartupKeepsScratchThatSavedVersionsOwn) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  // The folders are made ahead of the application, so that scratch and a saved workflow can be in
  // place before its first start.
  const storage::TessaryPaths paths = storage::TessaryPaths::create(data);
  write_file(paths.work / "kept" / "result.png", "k");
  write_file(paths.work / "loose" / "part.npy", "l");
  // The saved node names the file in its `path` parameter, and that reference in the stored
  // version is what protects it. The file in "loose" is mentioned nowhere and is removed.
  workflows::VersionedGraphLibrary(paths.graphs)
      .save(workflows::parsed_workflow(Json{
          {"name", "Owned"},
          {"nodes", Json::array({Json{{"id", "n"},
                                      {"type", "image_source"},
                                      {"params", Json{{"path", (paths.work / "kept" / "result.png").string()}}}}})},
          {"edges", Json::array()}}));
  auto app = create_app(isolated_options(data, "owned"));
  app->startup();
  EXPECT_TRUE(fs::exists(paths.work / "kept" / "result.png"));
  EXPECT_FALSE(fs::exists(paths.work / "loose"));
  app->shutdown();

  write_file(paths.work / "other" / "part.npy", "o");
  // Replaces the version history with bytes that are not a database, after the first application
  // has stopped and before the next one starts.
  write_file(paths.graphs / ".versions.sqlite", std::string(4096, 'x'));
  auto damaged = create_app(isolated_options(data, "damaged"));
  damaged->startup();
  // Without a readable history the owner of a file cannot be known, so nothing is removed, not
  // even "other", which no version refers to. Start-up itself still succeeds.
  EXPECT_EQ(damaged->state().storage_migration["removed_stale_work_bytes"], 0);
  EXPECT_TRUE(fs::exists(paths.work / "other" / "part.npy"));
  EXPECT_TRUE(fs::exists(paths.work / "kept" / "result.png"));
  damaged->shutdown();
}

TEST(ApplicationFactory, StartupSweepsStorePartialsOfKilledWritersButNotOfLiveOnes) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  const storage::TessaryPaths paths = storage::TessaryPaths::create(data);
  // Writers caught mid-publication in the image store and the node cache;
  // two are killed, one goes on writing into the image store from another
  // process.
  const auto keyed_image = [&] {
    // The key is what the callback returns, so it is not known while the file is being written.
    // The temporary therefore cannot be named after it and starts with ".keyed." and the writer's
    // process id instead.
    storage::CacheStore(paths.images).write_keyed(".npy", [](const fs::path& temporary) {
      test::spit(temporary, "pixels");
      return std::string(64, 'b');
    });
  };
  test::WriterInsideWrite killed_image(keyed_image);
  // This write is given its key up front, so it covers the other way in which a store makes its
  // partial files, in a second folder.
  test::WriterInsideWrite killed_entry([&] {
    storage::CacheStore(paths.node_cache)
        .write_with_status(std::string(64, 'a'), ".json",
                           [](const fs::path& temporary) { test::spit(temporary, "{}"); });
  });
  test::WriterInsideWrite live_image(keyed_image);
  // Killing a writer before it reached its write would leave no partial file, and the sweep would
  // have nothing to prove.
  ASSERT_TRUE(killed_image.inside_write() && killed_entry.inside_write() && live_image.inside_write());
  killed_image.kill();
  killed_entry.kill();
  const auto partials = [](const fs::path& root) { return test::files_ending_with(root, ".part"); };
  // Two in the image store, from one killed and one live writer, and one in the node cache.
  // Checking this before start-up shows that the files were really there to be swept.
  ASSERT_EQ(partials(paths.images).size(), 2u);
  ASSERT_EQ(partials(paths.node_cache).size(), 1u);

  auto app = create_app(isolated_options(data));
  app->startup();
  // The sweep runs beside the service: wait until the killed writers' files
  // are gone. The live writer's file was judged in the same pass over its
  // folder, and stays.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for one image partial and not zero, since the live writer's file must stay. The deadline
  // turns a sweep that never comes into a failed expectation below and not an endless loop.
  while ((partials(paths.images).size() > 1 || !partials(paths.node_cache).empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<std::string> left = partials(paths.images);
  ASSERT_EQ(left.size(), 1u);
  // Both image writers use the same key and extension, so the process id in the name is what shows
  // that the remaining file is the live writer's.
  EXPECT_TRUE(left[0].starts_with(".keyed." + std::to_string(live_image.pid()) + "-")) << left[0];
  EXPECT_TRUE(partials(paths.node_cache).empty());
  app->shutdown();
}

// The temporaries directly in `folder`, by the names every writer gives
// them beside a file: "." + name + "." + the writer + "." + extension.
std::vector<std::string> temporaries_in(const fs::path& folder) {
  // Uses the same name matching as the core code and not a pattern of its own, so the test follows
  // a change to the naming scheme. An empty prefix and suffix together with beside_any_file accept
  // a temporary made beside a file of any name.
  std::vector<std::string> found;
  for (const std::string& name : test::entry_names(folder)) {
    if (core::match_temporary_name(name, {.prefix = {}, .suffix = {}, .beside_any_file = true})) {
      found.push_back(name);
    }
  }
  return found;
}

TEST(ApplicationFactory, StartupSweepsWhatKilledFilmPdfAndWorkflowWritersLeftButNotLiveOnes) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  const storage::TessaryPaths paths = storage::TessaryPaths::create(data);
  const fs::path timelines = paths.cache / "video" / "storyboard-timelines";
  // The writers below run before any application has started, so the folders they write into are
  // made here.
  fs::create_directories(paths.previews);
  fs::create_directories(timelines);
  const auto save_workflow = [&] {
    workflows::GraphLibrary(paths.graphs)
        .save(Json{{"name", "Board"}, {"nodes", Json::array()}, {"edges", Json::array()}});
  };
  // Returns a function holding its own copy of the destination, because the parameter is gone by
  // the time the writer calls it.
  const auto film = [](const fs::path& destination) {
    return [destination] {
      media::atomic_render(destination, [](const fs::path& temporary) { test::spit(temporary, "film"); });
    };
  };
  // Each writer is caught inside its write, with its temporary made: a
  // workflow save, a storyboard PDF, the export's film in the previews and
  // the node's film in the render cache. All but one save are then killed.
  std::vector<std::unique_ptr<test::WriterInsideWrite>> killed;
  killed.push_back(std::make_unique<test::WriterInsideWrite>(save_workflow));
  killed.push_back(std::make_unique<test::WriterInsideWrite>([&] {
    core::AtomicWriteOptions disposable;
    // Turns the durable mode off for this write, so the sweep is also tried on a temporary made
    // with that option.
    disposable.durable = false;
    core::write_file_atomic_with(
        paths.previews / "storyboard_export_0123.pdf", [](int fd) { core::write_all(fd, "%PDF-1.4"); }, disposable);
  }));
  killed.push_back(std::make_unique<test::WriterInsideWrite>(film(paths.previews / "storyboard_timeline_ab.mp4")));
  killed.push_back(std::make_unique<test::WriterInsideWrite>(film(timelines / "cd.mp4")));
  test::WriterInsideWrite live_save(save_workflow);
  ASSERT_TRUE(live_save.inside_write());
  for (const auto& writer : killed) {
    ASSERT_TRUE(writer->inside_write());
    writer->kill();
  }
  // Two in the graphs folder from the killed and the live save, two in the previews from the PDF
  // and the export's film, and one from the node's film.
  ASSERT_EQ(temporaries_in(paths.graphs).size(), 2u);
  ASSERT_EQ(temporaries_in(paths.previews).size(), 2u);
  ASSERT_EQ(temporaries_in(timelines).size(), 1u);

  auto app = create_app(isolated_options(data));
  app->startup();
  // The sweep runs beside the service; the live save's file was judged in
  // the same pass over its folder, and stays.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The graphs folder is done at one remaining file, the live save's, while the other two folders
  // must become empty.
  while ((temporaries_in(paths.graphs).size() > 1 || !temporaries_in(paths.previews).empty() ||
          !temporaries_in(timelines).empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(temporaries_in(paths.previews).empty()) << testing::PrintToString(temporaries_in(paths.previews));
  EXPECT_TRUE(temporaries_in(timelines).empty());
  const std::vector<std::string> left = temporaries_in(paths.graphs);
  ASSERT_EQ(left.size(), 1u);
  // Both saves were of the same workflow, so the file name alone does not tell them apart. The
  // owner is parsed from the name and its process id compared with the live writer's.
  const std::optional<core::TemporaryOwner> owner =
      core::match_temporary_name(left[0], {.prefix = {}, .suffix = {}, .beside_any_file = true});
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, live_save.pid());
  app->shutdown();
}

TEST(ApplicationFactory, JobsWithoutAGraphRunnerFailAndTheirMomentsReachTheJournal) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  auto app = create_app(isolated_options(data));
  app->startup();
  auto queue = app->state().jobs.load();
  // The options set no worker, so there is nothing to run the job. It is accepted and queued all
  // the same, and fails once a lane picks it up.
  const std::string job = queue->enqueue(Json{{"kind", "run"}, {"queue_lane", "accelerator"}});
  // Waits at most ten seconds for the job to finish, after which the count of active jobs must be
  // back at zero.
  const Json status = queue->wait(job, 10.0);
  EXPECT_EQ(status.value("status", ""), "failed");
  EXPECT_EQ(app->state().active_jobs(), 0);
  app->shutdown();
  EXPECT_EQ(app->state().active_jobs(), 0);  // no queue: the callback answers 0
  std::ifstream in(journal_of(data) / "events.jsonl");
  std::string line;
  // A set, because only the presence of the three moments matters, not their order or how often
  // they occur.
  std::set<std::string> events;
  while (std::getline(in, line)) events.insert(core::parse_json(line).value("event", ""));
  for (const char* moment : {"queued", "running", "failed"}) {
    EXPECT_TRUE(events.contains(moment)) << moment << " in " << testing::PrintToString(events);
  }
}

// The applications are built but not started, so the test reads their options and creates nothing
// under the paths it names.
TEST(ApplicationFactory, DevelopmentApplicationUsesTheReviewProfileWhenOneIsSet) {
  auto plain = create_development_app({});
  EXPECT_FALSE(plain->options().data_root);
  EXPECT_EQ(plain->options().diagnostics_scope, "development");
  EXPECT_EQ(plain->options().local_api_security->mode, "development");
  auto review = create_development_app({{"KIV_MANAGED_REVIEW", "1"},
                                        {"KIV_MANAGED_REVIEW_DATA_ROOT", "/tmp/kiv-managed-review-unit"},
                                        {"KIV_MANAGED_REVIEW_SHARED_LIBRARY", "1"}});
  EXPECT_EQ(review->options().data_root, fs::path("/tmp/kiv-managed-review-unit"));
  EXPECT_TRUE(review->options().use_canonical_library);
  // The mode alone is refused: it needs either an isolated data root or the account-only setting,
  // and this fails already while the application is being built.
  EXPECT_THROW(create_development_app({{"KIV_MANAGED_REVIEW", "1"}}), RuntimeError);
}

// The store has a single slot and ignores names. A value set under one name is read back under
// another, and deleting an unrelated name empties it for all. It reports itself available even
// when it holds nothing.
TEST(ReviewEnvironment, EphemeralSecretsHoldOneValueForEveryName) {
  EphemeralReviewSecrets empty(false);
  EXPECT_EQ(empty.get("kiv_account_refresh_token"), std::nullopt);
  EXPECT_TRUE(empty.available());
  EphemeralReviewSecrets connected(true);
  EXPECT_EQ(connected.get("anything"), std::string(REVIEW_PLACEHOLDER_REFRESH_TOKEN));
  connected.set("kiv_account_refresh_token", "rotated");
  EXPECT_EQ(connected.get("another_name"), "rotated");
  connected.delete_secret("unrelated");
  EXPECT_EQ(connected.get("kiv_account_refresh_token"), std::nullopt);
}

TEST(ReviewEnvironment, EntryChecksRunInOrder) {
  const fs::path home = "/home/reviewer";
  // The dedicated profile under the home folder given to the check. With XDG_DATA_HOME set, that
  // folder takes the place of .local/share, as the /srv/xdg case shows.
  const std::string profile = "/home/reviewer/.local/share/Kiv API Review/Tessary Data";
  struct Case {
    storage::EnvironmentMap environment;
    std::string outcome;  // the error, or "ok:<data root>"
  };
  // "ok:" with nothing behind it means accepted without a data root. A mode of "0" makes the data
  // root irrelevant, so "/anywhere" passes. Under /tmp the folder must be a direct child with the
  // kiv-managed-review- prefix, so "/tmp/x/kiv-managed-review-1" fails. Flags other than zero or
  // one are refused even when the mode is off.
  const Case cases[] = {
      {{}, "ok:"},
      {{{"KIV_MANAGED_REVIEW", "0"}, {"KIV_MANAGED_REVIEW_DATA_ROOT", "/anywhere"}}, "ok:"},
      {{{"KIV_MANAGED_REVIEW_ACCOUNT_ONLY", "yes"}}, "Managed review account-only mode must be exactly zero or one"},
      {{{"KIV_MANAGED_REVIEW", "1"}, {"KIV_MANAGED_REVIEW_DATA_ROOT", "/home/reviewer/data"}},
       "Managed review data must use the dedicated Kiv API Review profile"},
      {{{"KIV_MANAGED_REVIEW", "1"}, {"KIV_MANAGED_REVIEW_DATA_ROOT", "/tmp/other-review"}},
       "Managed review data must use the dedicated Kiv API Review profile"},
      {{{"KIV_MANAGED_REVIEW", "1"}, {"KIV_MANAGED_REVIEW_DATA_ROOT", "/tmp/x/kiv-managed-review-1"}},
       "Managed review data must use the dedicated Kiv API Review profile"},
      {{{"KIV_MANAGED_REVIEW", "1"}, {"KIV_MANAGED_REVIEW_DATA_ROOT", profile}}, "ok:" + profile},
      {{{"KIV_MANAGED_REVIEW", "1"}, {"KIV_MANAGED_REVIEW_DATA_ROOT", "/tmp/kiv-managed-review-a"}},
       "ok:/tmp/kiv-managed-review-a"},
      {{{"KIV_MANAGED_REVIEW", "1"},
        {"XDG_DATA_HOME", "/srv/xdg"},
        {"KIV_MANAGED_REVIEW_DATA_ROOT", "/srv/xdg/Kiv API Review/Tessary Data"}},
       "ok:/srv/xdg/Kiv API Review/Tessary Data"},
      {{{"KIV_MANAGED_REVIEW_ACCOUNT_ONLY", "1"}}, "Managed review account-only mode requires managed review mode"},
      {{{"KIV_MANAGED_REVIEW", "1"},
        {"KIV_MANAGED_REVIEW_ACCOUNT_ONLY", "1"},
        {"KIV_MANAGED_REVIEW_DATA_ROOT", "/tmp/kiv-managed-review-a"}},
       "Managed review account-only mode cannot use isolated Tessary Data"},
      {{{"KIV_MANAGED_REVIEW", "1"}, {"KIV_MANAGED_REVIEW_ACCOUNT_ONLY", "1"}}, "ok:"},
      {{{"KIV_MANAGED_REVIEW", "1"}}, "Managed review mode requires isolated Tessary Data or account-only mode"},
      {{{"KIV_MANAGED_REVIEW_SHARED_LIBRARY", "2"}}, "Managed review shared Library must be exactly zero or one"},
      {{{"KIV_MANAGED_REVIEW_SHARED_LIBRARY", "1"}}, "A shared canonical Library requires the managed review profile"},
  };
  for (const auto& c : cases) {
    std::string outcome;
    try {
      const ReviewEnvironment review = check_review_environment(c.environment, home);
      // Folds success and failure into one text, so the table needs a single column and an
      // unexpected success shows up as a mismatch with its data root.
      outcome = "ok:" + (review.data_root ? review.data_root->string() : std::string());
    } catch (const RuntimeError& error) {
      outcome = error.message();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(ReviewEnvironment, ReviewModeNeedsAnExactLoopbackOrigin) {
  struct Case {
    std::string origin;
    bool data_root;
    std::string account_only;
    bool on;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", true, "", true},    {"http://127.0.0.1:80", true, "", true},
      {"http://127.0.0.1:65535", true, "", true},   {"http://127.0.0.1:8", true, "", false},
      {"http://127.0.0.1:123456", true, "", false}, {"http://localhost:8080", true, "", false},
      {"https://127.0.0.1:8080", true, "", false},  {"http://127.0.0.1:8080/", true, "", false},
      {"http://127.0.0.1:8080", false, "", false},  {"http://127.0.0.1:8080", false, "1", true},
  };
  for (const auto& c : cases) {
    storage::EnvironmentMap environment{{"KIV_MANAGED_REVIEW", "1"}, {"KIV_MANAGED_REVIEW_ORIGIN", c.origin}};
    // An empty entry means the variable is absent, which is not the same as being present with
    // empty text.
    if (!c.account_only.empty()) environment["KIV_MANAGED_REVIEW_ACCOUNT_ONLY"] = c.account_only;
    EXPECT_EQ(review_mode_on(environment, c.data_root), c.on) << c.origin;
  }
  // A valid origin and a data root do not switch the mode on by themselves; KIV_MANAGED_REVIEW has
  // to be set as well.
  EXPECT_FALSE(review_mode_on({{"KIV_MANAGED_REVIEW_ORIGIN", "http://127.0.0.1:8080"}}, true));
}

TEST(ReviewEnvironment, ReviewModeWithoutACredentialStoreFailsStartup) {
  test::TempDir dir;
  AppOptions options = isolated_options(dir.path() / "data");
  // No session bus: the keyring is unreachable.
  options.environment =
      storage::EnvironmentMap{{"KIV_MANAGED_REVIEW", "1"}, {"KIV_MANAGED_REVIEW_ORIGIN", "http://127.0.0.1:9000"}};
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied at once, because the pointer from getenv may no longer be valid after the variable is
  // changed.
  const std::string saved = bus ? bus : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto app = create_app(std::move(options));
  try {
    app->startup();
    ADD_FAILURE();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.message(), "Kiv API review requires secure operating-system credential storage");
  }
  // The variable belongs to the whole process, so it is put back for the tests that follow. One
  // that was absent is removed again, since an empty value would not be the same as none.
  if (bus)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The flag is already set when the credential check fails, so the failure is the one meant for
  // this mode and not an earlier one.
  EXPECT_TRUE(app->state().review_mode);
  EXPECT_EQ(startup_records(journal_of(dir.path() / "data")).back().stage, "failed");
}

}  // namespace
}  // namespace tessary::server
