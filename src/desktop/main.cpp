// The desktop program's entry point: the launcher of the local service.
//
// Start-up order matters:
// 1. the heap's arenas are capped (core/heap_memory.hpp), the arguments and
//    the review environment are checked, then the profile's
//    instance lock is taken (`desktop_instance_lock` in the support folder):
//    a second launch of the same profile stops there, before the port;
// 2. the profile's model-cache variables and the provider proxy exemptions
//    are set and SIGINT / SIGTERM are blocked, all before any thread of ours
//    exists (setenv is not safe once threads may read the environment, and
//    every later thread inherits the signal mask, so only `sigwait` here sees
//    them). Threads a library starts while it loads (the BLAS pool) run
//    before main and keep the default mask: a stop signal the kernel hands to
//    one of them is passed on to the main thread, where it waits, blocked,
//    for `sigwait`. SIGXFSZ is ignored from here on, so a write past a file
//    size limit fails as a full disk instead of killing the service;
// 3. the loopback port is claimed on this thread (a port in use fails here,
//    with no fallback port), a launch secret is made and the packaged
//    application is built for exactly that host and secret;
// 4. the thread "kiv-local-api" runs the application's start-up and starts
//    the server; this thread waits until `/api/session/ready` answers (at
//    most 45 s, less when that thread ends first), then shows the window on
//    "http://127.0.0.1:<port>/session/bootstrap#<secret>" and runs its loop
//    (with --no-window it prints "Open " and that address on stdout instead
//    and waits for a stop signal). The window is built hidden before the
//    wait, so that its web processes start while the service does
//    (window/main_window.hpp);
// 5. closing the window, SIGINT or SIGTERM stops the server (the port is
//    free before the lock goes), then the application's shutdown runs, and
//    last the media process owner's close stops any ffmpeg or ffprobe child
//    still running; exit 0 when all stopped cleanly, 1 otherwise.
// A window launch first opens the display, before the lock: without one it
// ends with "Kiv could not connect to a display.". A start-up failure shows
// "Kiv could not open.", a blank line and its fixed message (a dialog where
// the display is open, always on stderr, the underlying error after it),
// journals its category without content and exits 1.
//
// `KIV_SMOKE_TEST` and its companions (qualification/qualification_mode.hpp)
// are read once, with the environment, before anything starts. "webview2"
// writes its receipt before the lock and ends; with `KIV_SMOKE_ROOT` the
// profile is the smoke profile under it and the support folder
// `<root>/Desktop Support`; "1", "persistence" and "nodes" run the smoke
// checks once the service is ready instead of printing the address, exit 2
// when the node report failed, and stop as after a stop signal. The visible
// modes ("ui-fresh", "ui-connected", "ui-existing-starter") enter their
// private profile first (qualification/launch_probe_context.hpp), set its
// environment values before the display opens, trace every request, and
// attach their probe to the window, which closes it once the receipt is
// written; a start that fails before that writes the failure receipt and
// exits 1, without a dialog. Every other value starts normally.
//
// Options: --no-window (serve without a window, for a machine without a
// display, scripts and tests),
// --port N (0: any free port; the chosen one is in the line),
// --development (development security: no cookie, for development serving),
// --data-root FOLDER (an isolated profile, for development and tests),
// --help / -h (the usage on stdout, exit 0, nothing started) and --version
// (the version on stdout, exit 0, nothing started). Any other argument that
// starts with "-" is a mistyped option and stops the start with the usage on
// stderr and exit status 2, so "--prot 19999" never starts a service on the
// default port; only the process serial number macOS adds ("-psn_…") is
// dropped. The rest are `.kiv` packages to open, queued for the service's
// package routes.
//
// A build with its tests (TESSARY_STARTUP_FAULTS, off for a release) also
// reads `KIV_STARTUP_FAULT` once, so that its tests can see what the user sees
// when the start goes wrong: "unready" (the server starts, its readiness
// probe answers 503), "slow" (the start-up waits until the launcher gives up,
// then abandons) and "stuck" (the start-up never returns). Under any of them
// the readiness wait is 10 s instead of 45 s.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/heap_memory.hpp"
#include "core/logging.hpp"
#include "core/release_identity.hpp"
#include "creative/font_catalog.hpp"
#include "creative/timeline_jobs.hpp"
#include "desktop/account_page_opener.hpp"
#include "desktop/bundled_video_path.hpp"
#include "desktop/desktop_activation.hpp"
#include "desktop/desktop_instance_lock.hpp"
#include "desktop/desktop_notifier.hpp"
#include "desktop/folder_reveal.hpp"
#include "desktop/native_service_startup.hpp"
#include "desktop/open_file_queue.hpp"
#include "desktop/owned_window_pointer.hpp"
#include "desktop/probe_window_adapter.hpp"
#include "desktop/window/desktop_window.hpp"
#include "desktop/window/main_context.hpp"
#include "desktop/window/main_window.hpp"
#include "desktop/window/startup_error.hpp"
#include "jobs/job_queue.hpp"
#include "media/media_process_owner.hpp"
#include "models/local_model_runtime.hpp"
#include "models/model_pins.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "providers/provider_transport.hpp"
#include "qualification/launch_modes.hpp"
#include "qualification/launch_probe_context.hpp"
#include "qualification/launch_probes.hpp"
#include "qualification/persistence_check.hpp"
#include "qualification/request_trace.hpp"
#include "qualification/smoke_profile.hpp"
#include "server/application_factory.hpp"
#include "server/http_message.hpp"
#include "server/http_server.hpp"
#include "server/job_worker.hpp"
#include "server/local_api_security.hpp"
#include "server/review_environment.hpp"
#include "storage/storage_locations.hpp"

namespace {

using namespace tessary;
namespace fs = std::filesystem;

constexpr int DEFAULT_PORT = 18757;

pthread_t main_thread;

// A visible qualification launch: a start that fails writes its failure
// receipt as well (set once, in `main`, before any thread starts).
const qualification::QualificationSwitches* visible_launch = nullptr;

void write_visible_failure(const std::string& text) {
  if (visible_launch != nullptr) qualification::write_visible_failure_receipt(*visible_launch, text);
}

// Runs only on a thread that does not block the stop signals, i.e. one a
// library started before main; pthread_kill is async-signal-safe.
void pass_stop_signal_to_main_thread(int number) {
  const int saved_errno = errno;
  pthread_kill(main_thread, number);
  errno = saved_errno;
}

struct LaunchOptions {
  int port = DEFAULT_PORT;
  bool development = false;
  bool no_window = false;
  std::optional<fs::path> data_root;
  std::vector<std::string> packages;
};

constexpr std::string_view USAGE =
    R"(Usage: tessary [--no-window] [--port N] [--development] [--data-root FOLDER] [PACKAGE.kiv ...]
       tessary --help | --version

Starts the Kiv local service on 127.0.0.1 and opens its window. Closing the
window, Ctrl-C or SIGTERM stops it.

With --no-window it prints one line instead of opening the window:
  Open http://127.0.0.1:<port>/session/bootstrap#<secret>
The address trades the one-time secret for a session cookie, after which the
service is used over HTTP (the README shows an example with curl).

Options:
  --no-window         serve without a window and print the address
  --port N            listen on port N (default 18757; 0: any free port)
  --development       development security: no session cookie is needed
  --data-root FOLDER  keep everything in an isolated profile in FOLDER
  -h, --help          print this help and exit
  --version           print the version and exit

The other arguments name .kiv packages to open; this build only queues them
(opening packages is not built yet).
)";

[[noreturn]] void fail(const std::string& message) {
  write_visible_failure("Kiv could not open.\n\n" + message);
  desktop::show_startup_error("Kiv could not open.\n\n" + message);
  std::exit(1);
}

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point began) {
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// A mistyped option: what was not understood, then the usage, on stderr.
[[noreturn]] void refuse_option(std::string_view argument) {
  std::fprintf(stderr, "tessary: unknown option %.*s\n\n", static_cast<int>(argument.size()), argument.data());
  std::fwrite(USAGE.data(), 1, USAGE.size(), stderr);
  std::exit(2);
}

LaunchOptions parse_arguments(int argc, char** argv) {
  LaunchOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
      std::fflush(stdout);
      std::exit(0);
    } else if (argument == "--version") {
      std::printf("%.*s %.*s\n", static_cast<int>(core::APP_NAME.size()), core::APP_NAME.data(),
                  static_cast<int>(core::APP_VERSION.size()), core::APP_VERSION.data());
      std::fflush(stdout);
      std::exit(0);
    } else if (argument == "--no-window") {
      options.no_window = true;
    } else if (argument == "--development") {
      options.development = true;
    } else if (argument == "--port") {
      const std::string_view text = i + 1 < argc ? std::string_view(argv[++i]) : std::string_view();
      int port = -1;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
      if (text.empty() || error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
        fail("--port needs a port number from 0 to 65535");
      }
      options.port = port;
    } else if (argument == "--data-root") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') fail("--data-root needs a folder");
      options.data_root = fs::absolute(argv[++i]);
    } else if (!argument.starts_with("-")) {
      options.packages.emplace_back(argument);
    } else if (!argument.starts_with("-psn_")) {
      refuse_option(argument);
    }
  }
  return options;
}

// The notifier reads the settings afresh for every notification, through the
// application's settings store once start-up built it.
desktop::NotificationSettingsReader settings_reader(const std::shared_ptr<server::TessaryApp*>& app) {
  return [app]() {
    desktop::NotificationSettings settings;
    server::TessaryApp* running = *app;
    if (running == nullptr || !running->state().config_store) return settings;
    const auto config = running->state().config_store->load();
    settings.notify_on_finish = config->notify_on_finish;
    settings.notify_sound = config->notify_sound;
    return settings;
  };
}

// The local models, fetched into the profile's model folder from the model
// hub (or the mirror the environment names) on first use; they use every
// core of the machine. Without a readable pins document the models stay
// unavailable, and the mask nodes say so.
std::shared_ptr<const models::LocalImageModels> local_model_runtime(const fs::path& models_root,
                                                                    const std::optional<std::string>& model_hub) {
  try {
    return std::make_shared<models::LocalModelRuntime>(
        models::LocalModelRuntimeOptions{.models_root = models_root,
                                         .pins = models::read_model_pins(models::packaged_model_pins_path()),
                                         .endpoints = net::Endpoints::compiled_in(model_hub)});
  } catch (const Error& error) {
    core::log_error(std::string("The local models are unavailable: ") + error.message());
    return nullptr;
  }
}

// The failure as the user reads it: the heading, a blank line, the message,
// then (on stderr only) what caused it when that is not the message itself.
void print_startup_failure(const std::exception& error, const std::optional<std::string>& cause = std::nullopt) {
  const bool still_starting = dynamic_cast<const desktop::DesktopServiceStillStarting*>(&error) != nullptr;
  write_visible_failure(std::string(still_starting ? "Startup took longer than expected." : "Kiv could not open.") +
                        "\n\n" + error.what());
  desktop::show_startup_error(
      std::string(still_starting ? "Startup took longer than expected." : "Kiv could not open.") + "\n\n" +
          error.what(),
      still_starting, cause ? "Caused by " + *cause : std::string());
}

// The probe of a visible mode, attached before the window loop starts.
std::unique_ptr<qualification::LaunchProbe> attach_launch_probe(
    qualification::ProbeWindow& window, const qualification::LaunchCheckServices& checks,
    const qualification::QualificationSwitches& smoke,
    const std::shared_ptr<qualification::QualificationRecord>& record, const storage::EnvironmentMap& environment) {
  qualification::ProbeServices services = qualification::probe_services_of(checks.state);
  if (smoke.mode == qualification::QualificationMode::ui_existing_starter) {
    return qualification::attach_bundle_probe(window, std::move(services), record, smoke.report);
  }
  const auto value_of = [&](std::string_view name) {
    const auto found = environment.find(std::string(name));
    return found != environment.end() ? found->second : std::string();
  };
  return qualification::attach_visible_launch_probe(
      window, std::move(services), record, smoke.report,
      {.force_failure = value_of(qualification::FORCE_FAILURE_VARIABLE) == "1",
       .checks = qualification::launch_phase_checks(checks, *record, environment),
       // A Wayland session gives no program one window's pixels.
       .capture_window = value_of("WAYLAND_DISPLAY").empty()});
}

// The main window's bridge, with the account pages of the website this
// build knows (read at each call: the service builds its client at start-up).
desktop::PageBridge main_bridge(server::TessaryApp* app) {
  desktop::PageBridge bridge = desktop::main_window_bridge();
  bridge.add("open_kiv_account_page", [app](const desktop::BridgeJson& arguments) {
    const auto client = app->state().http_client;
    const std::string origin = client ? client->endpoints().account.website_origin : std::string();
    return desktop::open_account_page(arguments.empty() ? desktop::BridgeJson() : arguments[0], origin);
  });
  return bridge;
}

// Start-up made to go wrong on purpose (see the top of this file).
enum class StartupFault { none, unready, slow, stuck };

StartupFault startup_fault_of([[maybe_unused]] const storage::EnvironmentMap& environment) {
#ifdef TESSARY_STARTUP_FAULTS
  const auto found = environment.find("KIV_STARTUP_FAULT");
  if (found == environment.end()) return StartupFault::none;
  if (found->second == "unready") return StartupFault::unready;
  if (found->second == "slow") return StartupFault::slow;
  if (found->second == "stuck") return StartupFault::stuck;
#endif
  return StartupFault::none;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread of ours allocates: the cap holds for every arena made.
  core::bound_heap_arenas();
  // Before any thread reads PATH: the video tools an installed program carries.
  desktop::configure_bundled_video_path();
  const LaunchOptions launch = parse_arguments(argc, argv);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A logout hangs the session up: the same ordered stop as a kill.
  sigaddset(&stop_signals, SIGHUP);

  storage::EnvironmentMap environment = server::process_environment();
  const qualification::QualificationSwitches smoke = qualification::read_qualification_switches(environment);
  const StartupFault fault = startup_fault_of(environment);
  // The smoke modes report on stderr and in their receipts alone.
  if (qualification::is_smoke_launch(smoke.mode)) desktop::set_startup_error_dialogs_allowed(false);
  if (smoke.mode == qualification::QualificationMode::webview2) {
    try {
      qualification::write_webview2_receipt(smoke);
    } catch (const std::exception& error) {
      fail(error.what());
    }
    return 0;
  }
  // A visible qualification enters its private profile now. Its
  // environment values are set here, before the display opens (GTK starts
  // threads) and before any thread of ours, and are never restored: the
  // process ends with the launch. The factory gets them as its environment.
  std::optional<qualification::PackagedLaunchContext> probe_context;
  if (qualification::is_visible_probe(smoke.mode)) {
    visible_launch = &smoke;
    try {
      probe_context = qualification::packaged_launch_context(smoke.mode_text, smoke.smoke_root, environment);
    } catch (const std::exception& error) {
      fail(error.what());
    }
    for (const auto& [name, value] : probe_context->replacements.environment) {
      ::setenv(name.c_str(), value.c_str(), 1);
      environment[name] = value;
    }
  }

  std::optional<fs::path> data_root;
  bool shared_library = false;
  try {
    server::ReviewEnvironment review = server::check_review_environment(environment);
    data_root = launch.data_root ? launch.data_root : review.data_root;
    shared_library = review.shared_library;
    if (smoke.smoke_root && !probe_context) {
      data_root =
          qualification::prepare_smoke_profile(*smoke.smoke_root, storage::resource_root() / "external_plugins");
    }
  } catch (const std::exception& error) {
    fail(error.what());
  }

  // A window launch needs the display before anything is locked.
  // The smoke checks that stand in for the window never open one.
  const bool windowless = launch.no_window || qualification::is_windowless_check(smoke.mode);
  if (!windowless && !desktop::open_display()) fail("Kiv could not connect to a display.");

  // One launcher per profile: a second one stops here, before the port.
  std::optional<desktop::DesktopInstanceLock> instance;
  const fs::path support = probe_context      ? qualification::smoke_support_root(probe_context->record->root)
                           : smoke.smoke_root ? qualification::smoke_support_root(*smoke.smoke_root)
                                              : desktop::desktop_support_root(data_root);
  try {
    try {
      instance.emplace(desktop::desktop_instance_lock(support));
    } catch (const desktop::DesktopAlreadyRunningError&) {
      // The running window of this profile takes over: it comes forward and
      // gets this launch's packages.
      if (!windowless && desktop::activate_existing_desktop(support, launch.packages)) return 0;
      throw;
    }
    // The web view's cookies and site storage: the owner's alone. Anything
    // else holding its name (a file, a link) is refused, never made the
    // owner's.
    const fs::path webview = support / desktop::WEBVIEW_STORAGE_NAME;
    if (std::error_code error;
        fs::exists(fs::symlink_status(webview, error)) && !fs::is_directory(fs::symlink_status(webview, error))) {
      raise_os_error(ENOTDIR, "The web view's storage folder cannot be made", webview.string());
    }
    core::create_private_directories(webview);
  } catch (const std::exception& error) {
    print_startup_failure(error);
    return 1;
  }

  server::AppOptions options;
  options.data_root = data_root;
  options.use_canonical_library = shared_library;
  options.environment = environment;
  if (launch.development) {
    options.diagnostics_scope = std::string(server::DEVELOPMENT_DIAGNOSTICS_SCOPE);
  } else {
    options.diagnostics_scope = std::string(server::PACKAGED_DIAGNOSTICS_SCOPE);
  }
  if (!data_root || smoke.smoke_root) options.diagnostics_root = support / "Diagnostics";
  if (probe_context) {
    // The pointer names the profile's folders; the account and the settings
    // keep their credentials in the fixture store, and the account service
    // is the fixture one (unless the mode keeps the user's own).
    options.locations_file = probe_context->record->pointer;
    options.account_secret_store = probe_context->replacements.secret_store;
    options.account_http_client = probe_context->replacements.account_client;
    options.legacy_scaffold_source = probe_context->replacements.legacy_source;
  }
  const fs::path journal = server::diagnostics_folder(options);

  std::optional<desktop::MainWindowSession> window;
  std::unique_ptr<desktop::ProbeWindowAdapter> probe_window;
  std::unique_ptr<desktop::OwnedWindowPointer> probe_pointer;
  // A combined phase swaps the queue's job body for a moment; the queue is
  // handed this holder's delegating body.
  std::shared_ptr<qualification::SwappableJobBody> job_body;
  std::unique_ptr<qualification::LaunchProbe> probe;
  // Copies share their window attachment: the service's copy delivers
  // through the window once it is attached below.
  std::shared_ptr<server::TessaryApp*> app_pointer = std::make_shared<server::TessaryApp*>(nullptr);
  desktop::NativeCompletionNotifier notifier(settings_reader(app_pointer));
  const auto open_files = std::make_shared<desktop::DesktopOpenFileQueue>(launch.packages);
  // Held while the window is open: a second launch of the profile hands over.
  std::optional<desktop::DesktopActivationService> activation;
  std::unique_ptr<server::TessaryApp> app;
  std::unique_ptr<server::HttpServer> http;
  desktop::ServiceStartupState service;
  // Joined before the service state goes, on every way out.
  std::optional<qualification::SmokeWarmUp> warm_up;
  std::string secret;
  int port = 0;
  Clock::time_point began{};
  try {
    // Before any thread: the profile's model-cache variables, and the mask.
    const auto paths = storage::TessaryPaths::create(data_root, std::nullopt, options.locations_file);
    storage::configure_model_cache_environment(paths.models);
    if (const auto no_proxy = providers::configure_provider_transport(environment)) {
      ::setenv("NO_PROXY", no_proxy->c_str(), 1);
      ::setenv("no_proxy", no_proxy->c_str(), 1);
    }
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Under a file size limit (ulimit -f) a write past it would end the whole
    // service by SIGXFSZ; ignored, the write fails with EFBIG instead and the
    // one request or job that made it is told the disk is full. Media
    // children get the default back, and their runner reads the signal.
    ::signal(SIGXFSZ, SIG_IGN);
    main_thread = pthread_self();
    struct sigaction pass_on {};
    pass_on.sa_handler = pass_stop_signal_to_main_thread;
    pass_on.sa_flags = SA_RESTART;
    sigfillset(&pass_on.sa_mask);
    sigaction(SIGINT, &pass_on, nullptr);
    sigaction(SIGTERM, &pass_on, nullptr);
    sigaction(SIGHUP, &pass_on, nullptr);
    // The smoke checks' slow parts (the video tools' version runs, the
    // networks' module) begin as soon as threads may start, beside the
    // port, the application and its start-up.
    warm_up.emplace(smoke.mode);

    // The server's handler forwards to the application once it exists.
    auto handler = std::make_shared<server::Handler>();
    http = std::make_unique<server::HttpServer>([handler, fault](server::HttpRequest& request) {
      if (fault == StartupFault::unready && request.path == "/api/session/ready") {
        return server::json_response(503, R"({"status":"starting"})");
      }
      return (*handler)(request);
    });
    port = desktop::claim_desktop_listener(*http, launch.port, journal);

    began = Clock::now();
    try {
      secret = server::make_launch_secret();
      options.notifier = notifier;
      options.open_folder = desktop::reveal_folder;
      // With a window, the routes' choosers are its GTK dialogs.
      if (!windowless) options.native_desktop = desktop::window_native_desktop();
      options.desktop_open_files = open_files;
      options.local_api_security =
          launch.development ? server::LocalApiSecurityConfig::development()
                             : server::LocalApiSecurityConfig::packaged("127.0.0.1:" + std::to_string(port), secret);
      options.local_models = local_model_runtime(paths.models, server::model_hub_endpoint(options.environment));
      if (probe_context && probe_context->record->combined_phase) {
        job_body = std::make_shared<qualification::SwappableJobBody>(
            server::make_job_worker([app_pointer]() -> std::shared_ptr<const server::WorkerServices> {
              server::TessaryApp* running = *app_pointer;
              return running != nullptr ? running->state().worker_services : nullptr;
            }));
        options.worker = job_body->body();
      }
      app = server::create_app(std::move(options));
      // Before the chain is taken: the trace sees every request from the first.
      if (probe_context) qualification::trace_fixture_requests(*app, *probe_context->record);
      *app_pointer = app.get();
      *handler = app->handler();
      // The compositor's fonts are found on a thread of their own while the
      // service starts; the first text drawn waits for that scan if it is early.
      creative::start_font_scan();
      server::TessaryApp* running = app.get();
      service.launch(
          [running, fault, &service] {
            if (fault == StartupFault::slow) {
              while (!service.wait_exit_requested(std::chrono::hours(1))) {
              }
              return;
            }
            while (fault == StartupFault::stuck) std::this_thread::sleep_for(std::chrono::hours(1));
            running->startup();
          },
          *http);
    } catch (const std::exception& error) {
      desktop::record_startup_category(journal, "service_failed", milliseconds_since(began));
      print_startup_failure(desktop::DesktopServiceStartupError("service_failed"),
                            std::string(error_kind_of(error)) + ": " + error.what());
      if (http) http->stop();
      return 1;
    }

    // Whatever stops the start from here on: the service thread gets its
    // grace, the server stops and a start-up that finished is undone.
    const auto abandon_start = [&](bool still_starting) {
      window.reset();
      desktop::finish_failed_startup(service, journal, milliseconds_since(began), still_starting);
      http->stop();
      if (app->started()) {
        try {
          app->shutdown();
        } catch (const std::exception& error) {
          core::log_error(std::string("Kiv did not stop cleanly: ") + error_kind_of(error) + ": " + error.what());
        }
      }
    };
    try {
      // A window launch builds its window now, hidden: it is shown once the
      // service answers.
      if (!windowless) {
        const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
        window.emplace(desktop::MainWindowLaunch{.base_url = base_url,
                                                 .first_address = base_url + "/session/bootstrap#" + secret,
                                                 .storage_folder = support / desktop::WEBVIEW_STORAGE_NAME,
                                                 .loaded =
                                                     [&probe_window](const std::string&) {
                                                       if (probe_window) probe_window->loaded();
                                                     }},
                       main_bridge(app.get()));
      }
      const auto readiness_timeout =
          fault == StartupFault::none ? desktop::STARTUP_TIMEOUT_SECONDS : std::chrono::seconds(10);
      const auto wait = [&] {
        desktop::await_service(
            port, service, [&http] { return http->running(); }, readiness_timeout);
      };
      if (window) {
        window->await(wait);
        activation.emplace(support, [&window, open_files](const std::vector<std::string>& packages) {
          open_files->offer(packages);
          if (window) window->present();
        });
        notifier.attach([](std::function<void()> step) { desktop::MainContextDispatcher::post(std::move(step)); },
                        [&window] {
                          if (window) window->present();
                        });
        // Read once per launch: the page changes the zoom of this run only.
        const auto settings = app->state().config_store->load();
        window->attach_native_services({.source_trust = app->state().source_trust.get(),
                                        .live_media_folders = app->state().live_media_folders.get()},
                                       static_cast<int>(settings->ui_scale_percent));
        if (const auto jobs = app->state().jobs.load()) {
          diagnostics::OperationalDiagnostics* diagnostics = app->state().diagnostics.load().get();
          window->install_close_review(*jobs, app->state().storyboard_timeline_jobs.get(),
                                       [journal, diagnostics, began](std::string_view category) {
                                         desktop::record_startup_category(journal, category, milliseconds_since(began),
                                                                          diagnostics);
                                       });
        }
      } else {
        wait();
      }
    } catch (const desktop::DesktopServiceStartupError& failure) {
      desktop::record_startup_category(journal, failure.category(), milliseconds_since(began),
                                       app->state().diagnostics.load().get());
      abandon_start(dynamic_cast<const desktop::DesktopServiceStillStarting*>(&failure) != nullptr);
      print_startup_failure(failure, service.failure());
      return 1;
    } catch (const std::exception& failure) {
      // The window could not be made: the service is running and stops first.
      abandon_start(false);
      print_startup_failure(failure);
      return 1;
    }
    desktop::record_startup_category(journal, "ready", milliseconds_since(began),
                                     app->state().diagnostics.load().get());
  } catch (const std::exception& error) {
    window.reset();
    if (http) http->stop();
    print_startup_failure(error);
    return 1;
  }

  int status = 0;
  std::optional<std::string> window_failure;
  if (qualification::runs_smoke_report(smoke.mode)) {
    // The checks stand in for the window; the service stops after them.
    try {
      const fs::path webview = support / std::string(qualification::WEBVIEW_STORAGE_FOLDER);
      status = qualification::run_smoke_checks(app->state(), smoke,
                                               {.service_url = "http://127.0.0.1:" + std::to_string(port),
                                                .port = port,
                                                .launch_secret = secret,
                                                .webview_storage = webview},
                                               warm_up ? &*warm_up : nullptr);
    } catch (const std::exception& error) {
      print_startup_failure(error);
      status = 1;
    }
  } else if (windowless) {
    std::printf("Open http://127.0.0.1:%d/session/bootstrap#%s\n", port, secret.c_str());
    std::fflush(stdout);
    int received = 0;
    while (sigwait(&stop_signals, &received) != 0) {
    }
  } else {
    try {
      if (probe_context) {
        probe_window = std::make_unique<desktop::ProbeWindowAdapter>(*window);
        if (desktop::DesktopWindow* shown = window->window()) {
          probe_pointer = std::make_unique<desktop::OwnedWindowPointer>(*shown);
        }
        probe = attach_launch_probe(*probe_window,
                                    {.state = app->state(), .pointer = probe_pointer.get(), .job_body = job_body},
                                    smoke, probe_context->record, environment);
      }
      // The terminal learns the window opened and where; the secret stays the window's.
      std::printf("Kiv is open in its window on http://127.0.0.1:%d\n", port);
      std::fflush(stdout);
      window->run();
      if (probe) probe->stop();
    } catch (const std::exception& error) {
      // The service still stops in order before the failure is shown.
      window_failure = error.what();
    }
    // The window is gone: a later launch of the profile is refused, not
    // handed to it.
    activation.reset();
  }

  service.request_exit();
  // The service has stopped when its thread ended and the job workers went:
  // the closing window let running jobs go on, and queued ones end unstarted.
  const auto service_stopped = [&] {
    const auto jobs = app->state().jobs.load();
    return service.finished() && (!jobs || jobs->workers_stopped());
  };
  const auto wait_service_stopped = [&](std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!service_stopped() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return service.finished();
  };
  if (window && !window_failure) {
    // The window is gone, however it went: queued jobs end unstarted, running
    // ones go on (the guard already did this when it let the window close).
    if (const auto jobs = app->state().jobs.load()) jobs->finish_desktop_close(true);
    // The lock and the port are still held: work left over is waited for, or
    // the user closes over it. A stop signal from here on (a logout) closes
    // over it: it withdraws the question open then, or is found while
    // waiting.
    std::atomic<bool> stop_signalled = false;
    std::optional<desktop::StopSignalSource> stop_watch;
    try {
      stop_watch.emplace([&stop_signalled](int) {
        stop_signalled = true;
        desktop::withdraw_close_questions();
      });
    } catch (const std::exception& error) {
      core::log_error(std::string("Kiv could not watch its stop signals: ") + error.what());
    }
    desktop::finish_desktop_shutdown(
        {.service_alive = [&] { return !service.finished() || !service_stopped(); },
         .wait_service = [&](std::chrono::milliseconds limit) { return wait_service_stopped(limit); },
         .jobs = app->state().jobs.load().get(),
         .guard = window->close_guard(),
         .record =
             [&](std::string_view category) {
               // `closed` comes last, once the service stopped in order below.
               if (category == "closed") return;
               desktop::record_startup_category(journal, category, milliseconds_since(began),
                                                app->state().diagnostics.load().get());
             },
         .dialog =
             [&stop_signalled](const desktop::CloseQuestion& question) {
               return desktop::ask_close_question(question.message, question.close_label, question.keep_label,
                                                  [&stop_signalled] { return stop_signalled.load(); });
             },
         .show_error = [](const std::string& message) { desktop::show_message_dialog(message, false); },
         .exit_now = [] { std::_Exit(1); },
         .stop_requested =
             [&stop_signalled, &stop_signals] {
               // Without a loop turning, the signal waits here.
               const timespec none{};
               if (sigtimedwait(&stop_signals, nullptr, &none) > 0) stop_signalled = true;
               return stop_signalled.load();
             }});
  } else {
    service.wait_finished(std::chrono::seconds(5));
  }
  // The port is free before the lock goes.
  http->stop();
  try {
    app->shutdown();
  } catch (const std::exception& error) {
    core::log_error(std::string("Kiv did not stop cleanly: ") + error_kind_of(error) + ": " + error.what());
    status = 1;
  }
  // An export still running after shutdown is unfinished work.
  if (const auto& exports = app->state().storyboard_timeline_jobs; exports && exports->has_active_work()) {
    core::log_error("A storyboard timeline export was still running when Kiv stopped");
    status = 1;
  }
  // Last: no ffmpeg or ffprobe child may outlive the process. Its jobs were
  // cancelled above, so this normally finds nothing left to stop.
  if (!media::prepare_owned_media_close() && !media::prepare_owned_media_close()) {
    core::log_error("Kiv could not confirm that its local media tools stopped");
    status = 1;
  }
  if (window_failure) {
    desktop::show_startup_error("Kiv could not open.\n\n" + *window_failure);
    return 1;
  }
  if (!windowless && status == 0) {
    desktop::record_startup_category(journal, "closed", milliseconds_since(began));
  }
  return status;
}
