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
//    "http://127.0.0.1:<port>/session/bootstrap#<secret>" (in development
//    mode, which has no session, on the service's root) and runs its loop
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
// The smoke and qualification modes (`KIV_SMOKE_TEST`) change the launch at
// the points desktop/qualification_launch.hpp names; a launch without them
// never enters one.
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
#include "desktop/qualification_launch.hpp"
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
#include "server/application_factory.hpp"
#include "server/http_message.hpp"
#include "server/http_server.hpp"
#include "server/local_api_security.hpp"
#include "server/review_environment.hpp"
#include "storage/storage_locations.hpp"

namespace {

using namespace tessary;
namespace fs = std::filesystem;

constexpr int DEFAULT_PORT = 18757;

pthread_t main_thread;

// The launch's qualification mode: a visible one's failed start writes its
// failure receipt as well (set once, in `main`, before any thread starts).
const desktop::QualificationLaunch* qualification_launch = nullptr;

void write_visible_failure(const std::string& text) {
  if (qualification_launch != nullptr) qualification_launch->write_failure(text);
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
service is used over HTTP (the README shows an example with curl). With
--development no session is needed: the line (and the window) is the
service's root, http://127.0.0.1:<port>/.

Options:
  --no-window         serve without a window and print the address
  --port N            listen on port N (default 18757; 0: any free port)
  --development       development security: no session cookie is needed
  --data-root FOLDER  keep everything in an isolated profile in FOLDER
  -h, --help          print this help and exit
  --version           print the version and exit

The other arguments name .kiv packages to open: the page takes them one at a
time from POST /api/desktop/open-package, which answers each package's
workflow (or asks for its password). A second launch of the same profile hands
its packages to the window already open.
)";

[[noreturn]] void fail(const std::string& message) {
  write_visible_failure("Kiv could not open.\n\n" + message);
  desktop::show_startup_error("Kiv could not open.\n\n" + message);
  std::exit(1);
}

using Clock = std::chrono::steady_clock;

// Where the window starts, and the address a windowless launch prints: the
// bootstrap address, which trades the launch secret once for the session
// cookie; in development mode, which has no session and answers the
// bootstrap route 404, the service's root.
std::string first_address(int port, const std::string& secret, bool development) {
  const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
  return development ? base_url + "/" : base_url + "/session/bootstrap#" + secret;
}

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

// One launch of the program, in the steps `main` takes: each step either
// goes on (nothing) or ends the launch with an exit status. Members are
// declared in the order they come to exist and go in reverse: the instance
// lock last, the port before it.
class Launcher {
 public:
  Launcher(const LaunchOptions& launch, desktop::QualificationLaunch& qualification,
           storage::EnvironmentMap environment)
      : launch_(launch),
        qualification_(qualification),
        environment_(std::move(environment)),
        fault_(startup_fault_of(environment_)) {
    sigemptyset(&stop_signals_);
    sigaddset(&stop_signals_, SIGINT);
    sigaddset(&stop_signals_, SIGTERM);
    // A logout hangs the session up: the same ordered stop as a kill.
    sigaddset(&stop_signals_, SIGHUP);
  }
  // The probe goes before the window, the warm-up before the service state.
  ~Launcher() { qualification_.release(); }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  std::optional<int> lock_profile();
  std::optional<int> start_service();
  int serve();
  int stop_in_order(int status);

 private:
  std::optional<int> claim_port_and_build();
  std::optional<int> await_service();
  void attach_window_services();
  void abandon_start(bool still_starting);
  void finish_window_shutdown();

  const LaunchOptions& launch_;
  desktop::QualificationLaunch& qualification_;
  storage::EnvironmentMap environment_;
  const StartupFault fault_;
  sigset_t stop_signals_{};
  std::optional<fs::path> data_root_;
  bool shared_library_ = false;
  bool windowless_ = false;
  fs::path support_;
  // One launcher per profile: a second one stops at it, before the port.
  std::optional<desktop::DesktopInstanceLock> instance_;
  server::AppOptions options_;
  fs::path journal_;
  std::optional<desktop::MainWindowSession> window_;
  // Copies share their window attachment: the service's copy delivers
  // through the window once it is attached.
  std::shared_ptr<server::TessaryApp*> app_pointer_ = std::make_shared<server::TessaryApp*>(nullptr);
  desktop::NativeCompletionNotifier notifier_{settings_reader(app_pointer_)};
  std::shared_ptr<desktop::DesktopOpenFileQueue> open_files_;
  // Held while the window is open: a second launch of the profile hands over.
  std::optional<desktop::DesktopActivationService> activation_;
  std::unique_ptr<server::TessaryApp> app_;
  std::unique_ptr<server::HttpServer> http_;
  desktop::ServiceStartupState service_;
  std::string secret_;
  int port_ = 0;
  Clock::time_point began_{};
  std::optional<std::string> window_failure_;
};

// The profile and its support folder, the display a window launch needs
// (before anything is locked: the smoke checks that stand in for the window
// never open one), the instance lock and the web view's storage folder.
std::optional<int> Launcher::lock_profile() {
  try {
    server::ReviewEnvironment review = server::check_review_environment(environment_);
    data_root_ = qualification_.data_root(launch_.data_root ? launch_.data_root : review.data_root);
    shared_library_ = review.shared_library;
  } catch (const std::exception& error) {
    fail(error.what());
  }
  windowless_ = launch_.no_window || qualification_.windowless();
  if (!windowless_ && !desktop::open_display()) fail("Kiv could not connect to a display.");
  support_ = qualification_.support_folder(desktop::desktop_support_root(data_root_));
  try {
    try {
      instance_.emplace(desktop::desktop_instance_lock(support_));
    } catch (const desktop::DesktopAlreadyRunningError&) {
      // The running window of this profile takes over: it comes forward and
      // gets this launch's packages.
      if (!windowless_ && desktop::activate_existing_desktop(support_, launch_.packages)) return 0;
      throw;
    }
    // The web view's cookies and site storage: the owner's alone. Anything
    // else holding its name (a file, a link) is refused, never made the
    // owner's.
    const fs::path webview = support_ / desktop::WEBVIEW_STORAGE_NAME;
    if (std::error_code error;
        fs::exists(fs::symlink_status(webview, error)) && !fs::is_directory(fs::symlink_status(webview, error))) {
      raise_os_error(ENOTDIR, "The web view's storage folder cannot be made", webview.string());
    }
    core::create_private_directories(webview);
  } catch (const std::exception& error) {
    print_startup_failure(error);
    return 1;
  }
  options_.data_root = data_root_;
  options_.use_canonical_library = shared_library_;
  options_.environment = environment_;
  options_.diagnostics_scope = std::string(launch_.development ? server::DEVELOPMENT_DIAGNOSTICS_SCOPE
                                                               : server::PACKAGED_DIAGNOSTICS_SCOPE);
  if (!data_root_ || qualification_.has_smoke_root()) options_.diagnostics_root = support_ / "Diagnostics";
  qualification_.configure(options_, app_pointer_);
  journal_ = server::diagnostics_folder(options_);
  open_files_ = std::make_shared<desktop::DesktopOpenFileQueue>(launch_.packages);
  return std::nullopt;
}

// The port, the application and its thread, then the wait until it answers
// (with the window built meanwhile), ending in `ready`.
std::optional<int> Launcher::start_service() {
  try {
    if (const auto ended = claim_port_and_build()) return ended;
    if (const auto ended = await_service()) return ended;
    desktop::record_startup_category(journal_, "ready", milliseconds_since(began_),
                                     app_->state().diagnostics.load().get());
  } catch (const std::exception& error) {
    window_.reset();
    if (http_) http_->stop();
    print_startup_failure(error);
    return 1;
  }
  return std::nullopt;
}

std::optional<int> Launcher::claim_port_and_build() {
  // Before any thread: the profile's model-cache variables, and the mask.
  const auto paths = storage::TessaryPaths::create(data_root_, std::nullopt, options_.locations_file);
  storage::configure_model_cache_environment(paths.models);
  if (const auto no_proxy = providers::configure_provider_transport(environment_)) {
    ::setenv("NO_PROXY", no_proxy->c_str(), 1);
    ::setenv("no_proxy", no_proxy->c_str(), 1);
  }
  pthread_sigmask(SIG_BLOCK, &stop_signals_, nullptr);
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
  qualification_.begin_warm_up();

  // The server's handler forwards to the application once it exists.
  auto handler = std::make_shared<server::Handler>();
  http_ = std::make_unique<server::HttpServer>([handler, fault = fault_](server::HttpRequest& request) {
    if (fault == StartupFault::unready && request.path == "/api/session/ready") {
      return server::json_response(503, R"({"status":"starting"})");
    }
    return (*handler)(request);
  });
  port_ = desktop::claim_desktop_listener(*http_, launch_.port, journal_);

  began_ = Clock::now();
  try {
    secret_ = server::make_launch_secret();
    options_.notifier = notifier_;
    options_.open_folder = desktop::reveal_folder;
    // With a window, the routes' choosers are its GTK dialogs.
    if (!windowless_) options_.native_desktop = desktop::window_native_desktop();
    options_.desktop_open_files = open_files_;
    options_.local_api_security =
        launch_.development ? server::LocalApiSecurityConfig::development()
                            : server::LocalApiSecurityConfig::packaged("127.0.0.1:" + std::to_string(port_), secret_);
    options_.local_models = local_model_runtime(paths.models, server::model_hub_endpoint(options_.environment));
    app_ = server::create_app(std::move(options_));
    // Before the chain is taken: the trace sees every request from the first.
    qualification_.trace(*app_);
    *app_pointer_ = app_.get();
    *handler = app_->handler();
    // The compositor's fonts are found on a thread of their own while the
    // service starts; the first text drawn waits for that scan if it is early.
    creative::start_font_scan();
    server::TessaryApp* running = app_.get();
    service_.launch(
        [running, fault = fault_, this] {
          if (fault == StartupFault::slow) {
            while (!service_.wait_exit_requested(std::chrono::hours(1))) {
            }
            return;
          }
          while (fault == StartupFault::stuck) std::this_thread::sleep_for(std::chrono::hours(1));
          running->startup();
        },
        *http_);
  } catch (const std::exception& error) {
    desktop::record_startup_category(journal_, "service_failed", milliseconds_since(began_));
    print_startup_failure(desktop::DesktopServiceStartupError("service_failed"),
                          std::string(error_kind_of(error)) + ": " + error.what());
    if (http_) http_->stop();
    return 1;
  }
  return std::nullopt;
}

// Whatever stops the start once the service thread runs: it gets its grace,
// the server stops and a start-up that finished is undone.
void Launcher::abandon_start(bool still_starting) {
  window_.reset();
  desktop::finish_failed_startup(service_, journal_, milliseconds_since(began_), still_starting);
  http_->stop();
  if (app_->started()) {
    try {
      app_->shutdown();
    } catch (const std::exception& error) {
      core::log_error(std::string("Kiv did not stop cleanly: ") + error_kind_of(error) + ": " + error.what());
    }
  }
}

std::optional<int> Launcher::await_service() {
  try {
    // A window launch builds its window now, hidden: it is shown once the
    // service answers.
    if (!windowless_) {
      window_.emplace(desktop::MainWindowLaunch{.base_url = "http://127.0.0.1:" + std::to_string(port_),
                                                .first_address = first_address(port_, secret_, launch_.development),
                                                .storage_folder = support_ / desktop::WEBVIEW_STORAGE_NAME,
                                                .loaded = [this](const std::string&) { qualification_.page_loaded(); }},
                      main_bridge(app_.get()));
    }
    const auto readiness_timeout =
        fault_ == StartupFault::none ? desktop::STARTUP_TIMEOUT_SECONDS : std::chrono::seconds(10);
    const auto wait = [&] {
      desktop::await_service(
          port_, service_, [this] { return http_->running(); }, readiness_timeout);
    };
    if (window_) {
      window_->await(wait);
      attach_window_services();
    } else {
      wait();
    }
  } catch (const desktop::DesktopServiceStartupError& failure) {
    desktop::record_startup_category(journal_, failure.category(), milliseconds_since(began_),
                                     app_->state().diagnostics.load().get());
    abandon_start(dynamic_cast<const desktop::DesktopServiceStillStarting*>(&failure) != nullptr);
    print_startup_failure(failure, service_.failure());
    return 1;
  } catch (const std::exception& failure) {
    // The window could not be made: the service is running and stops first.
    abandon_start(false);
    print_startup_failure(failure);
    return 1;
  }
  return std::nullopt;
}

// The ready service's stores reach the window: a second launch's hand-over,
// the notifier, the choosers and media hand-off, the interface scale and
// the close review.
void Launcher::attach_window_services() {
  activation_.emplace(support_, [this, open_files = open_files_](const std::vector<std::string>& packages) {
    open_files->offer(packages);
    if (window_) window_->present();
  });
  notifier_.attach([](std::function<void()> step) { desktop::MainContextDispatcher::post(std::move(step)); },
                   [this] {
                     if (window_) window_->present();
                   });
  // Read once per launch: the page changes the zoom of this run only.
  const auto settings = app_->state().config_store->load();
  window_->attach_native_services({.source_trust = app_->state().source_trust.get(),
                                   .live_media_folders = app_->state().live_media_folders.get()},
                                  static_cast<int>(settings->ui_scale_percent));
  if (const auto jobs = app_->state().jobs.load()) {
    diagnostics::OperationalDiagnostics* diagnostics = app_->state().diagnostics.load().get();
    window_->install_close_review(*jobs, app_->state().storyboard_timeline_jobs.get(),
                                  [journal = journal_, diagnostics, began = began_](std::string_view category) {
                                    desktop::record_startup_category(journal, category, milliseconds_since(began),
                                                                     diagnostics);
                                  });
  }
}

// The session: the smoke checks in place of the window, the printed address
// until a stop signal, or the window until it is gone. Its exit status.
int Launcher::serve() {
  int status = 0;
  if (qualification_.runs_smoke_checks()) {
    // The checks stand in for the window; the service stops after them.
    try {
      status = qualification_.run_smoke_checks(app_->state(), port_, secret_, support_);
    } catch (const std::exception& error) {
      print_startup_failure(error);
      status = 1;
    }
  } else if (windowless_) {
    std::printf("Open %s\n", first_address(port_, secret_, launch_.development).c_str());
    std::fflush(stdout);
    int received = 0;
    while (sigwait(&stop_signals_, &received) != 0) {
    }
  } else {
    try {
      qualification_.attach_probe(*window_, app_->state(), environment_);
      // The terminal learns the window opened and where; the secret stays the window's.
      std::printf("Kiv is open in its window on http://127.0.0.1:%d\n", port_);
      std::fflush(stdout);
      window_->run();
      qualification_.stop_probe();
    } catch (const std::exception& error) {
      // The service still stops in order before the failure is shown.
      window_failure_ = error.what();
    }
    // The window is gone: a later launch of the profile is refused, not
    // handed to it.
    activation_.reset();
  }
  return status;
}

// After the window: the lock and the port are still held, and work left
// over is waited for, or the user closes over it.
void Launcher::finish_window_shutdown() {
  // The service has stopped when its thread ended and the job workers went:
  // the closing window let running jobs go on, and queued ones end unstarted.
  const auto service_stopped = [&] {
    const auto jobs = app_->state().jobs.load();
    return service_.finished() && (!jobs || jobs->workers_stopped());
  };
  const auto wait_service_stopped = [&](std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!service_stopped() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return service_.finished();
  };
  // The window is gone, however it went: queued jobs end unstarted, running
  // ones go on (the guard already did this when it let the window close).
  if (const auto jobs = app_->state().jobs.load()) jobs->finish_desktop_close(true);
  // A stop signal from here on (a logout) closes over it: it withdraws the
  // question open then, or is found while waiting.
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
      {.service_alive = [&] { return !service_.finished() || !service_stopped(); },
       .wait_service = [&](std::chrono::milliseconds limit) { return wait_service_stopped(limit); },
       .jobs = app_->state().jobs.load().get(),
       .guard = window_->close_guard(),
       .record =
           [&](std::string_view category) {
             // `closed` comes last, once the service stopped in order.
             if (category == "closed") return;
             desktop::record_startup_category(journal_, category, milliseconds_since(began_),
                                              app_->state().diagnostics.load().get());
           },
       .dialog =
           [&stop_signalled](const desktop::CloseQuestion& question) {
             return desktop::ask_close_question(question.message, question.close_label, question.keep_label,
                                                [&stop_signalled] { return stop_signalled.load(); });
           },
       .show_error = [](const std::string& message) { desktop::show_message_dialog(message, false); },
       .exit_now = [] { std::_Exit(1); },
       .stop_requested =
           [&stop_signalled, this] {
             // Without a loop turning, the signal waits here.
             const timespec none{};
             if (sigtimedwait(&stop_signals_, nullptr, &none) > 0) stop_signalled = true;
             return stop_signalled.load();
           }});
}

// The ordered stop: the service, then the port (before the lock goes), the
// application's shutdown and last any media child; `status` or 1 when
// something did not stop cleanly.
int Launcher::stop_in_order(int status) {
  service_.request_exit();
  if (window_ && !window_failure_) {
    finish_window_shutdown();
  } else {
    service_.wait_finished(std::chrono::seconds(5));
  }
  // The port is free before the lock goes.
  http_->stop();
  try {
    app_->shutdown();
  } catch (const std::exception& error) {
    core::log_error(std::string("Kiv did not stop cleanly: ") + error_kind_of(error) + ": " + error.what());
    status = 1;
  }
  // An export still running after shutdown is unfinished work.
  if (const auto& exports = app_->state().storyboard_timeline_jobs; exports && exports->has_active_work()) {
    core::log_error("A storyboard timeline export was still running when Kiv stopped");
    status = 1;
  }
  // Last: no ffmpeg or ffprobe child may outlive the process. Its jobs were
  // cancelled above, so this normally finds nothing left to stop.
  if (!media::prepare_owned_media_close() && !media::prepare_owned_media_close()) {
    core::log_error("Kiv could not confirm that its local media tools stopped");
    status = 1;
  }
  if (window_failure_) {
    desktop::show_startup_error("Kiv could not open.\n\n" + *window_failure_);
    return 1;
  }
  if (!windowless_ && status == 0) {
    desktop::record_startup_category(journal_, "closed", milliseconds_since(began_));
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread of ours allocates: the cap holds for every arena made.
  core::bound_heap_arenas();
  // Before any thread reads PATH: the video tools an installed program carries.
  desktop::configure_bundled_video_path();
  const LaunchOptions launch = parse_arguments(argc, argv);

  storage::EnvironmentMap environment = server::process_environment();
  desktop::QualificationLaunch qualification(environment);
  qualification_launch = &qualification;
  // The smoke modes report on stderr and in their receipts alone.
  if (qualification.reports_without_dialogs()) desktop::set_startup_error_dialogs_allowed(false);
  try {
    if (qualification.receipt_only()) {
      qualification.write_receipt();
      return 0;
    }
    qualification.enter_private_profile(environment);
  } catch (const std::exception& error) {
    fail(error.what());
  }

  Launcher launcher(launch, qualification, std::move(environment));
  if (const auto ended = launcher.lock_profile()) return *ended;
  if (const auto ended = launcher.start_service()) return *ended;
  return launcher.stop_in_order(launcher.serve());
}
