// The desktop program's entry point: the launcher of the local service.
//
// Start-up order matters:
// 1. the heap's arenas are capped (core/heap_memory.hpp), the review
//    environment is checked, the profile's model-cache variables
//    and the provider proxy exemptions are set and SIGINT / SIGTERM are
//    blocked, all before any thread of ours exists (setenv is not safe once
//    threads may read the environment, and every later thread inherits the
//    signal mask, so only `sigwait` here sees them). Threads a library starts
//    while it loads (the BLAS pool) run before main and keep the default
//    mask: a stop signal the kernel hands to one of them is passed on to the
//    main thread, where it waits, blocked, for `sigwait`;
// 2. the loopback port is bound (a port in use fails here, with no fallback
//    port), a launch secret is made and the packaged application is built
//    for exactly that host and secret;
// 3. the application's start-up runs, the server starts accepting, and the
//    one line "Open http://127.0.0.1:<port>/session/bootstrap#<secret>" goes
//    to stdout;
// 4. SIGINT or SIGTERM stops the server, then the application's shutdown
//    runs, and last the media process owner's close stops any ffmpeg or
//    ffprobe child still running; exit 0 when all stopped cleanly, 1
//    otherwise.
//
// Options: --port N (0: any free port; the chosen one is in the line),
// --development (development security: no cookie, for development serving),
// --data-root FOLDER (an isolated profile, for development and tests),
// --help / -h (the usage on stdout, exit 0, nothing started) and --version
// (the version on stdout, exit 0, nothing started). Any other argument that
// starts with "-" is a mistyped option and stops the start with the usage on
// stderr and exit status 2, so "--prot 19999" never starts a service on the
// default port; only the process serial number macOS adds ("-psn_…") is
// dropped. The rest are `.kiv` packages to open, queued for the service's
// package routes.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/heap_memory.hpp"
#include "core/logging.hpp"
#include "core/release_identity.hpp"
#include "creative/font_catalog.hpp"
#include "creative/timeline_jobs.hpp"
#include "desktop/desktop_notifier.hpp"
#include "desktop/folder_reveal.hpp"
#include "desktop/open_file_queue.hpp"
#include "media/media_process_owner.hpp"
#include "models/local_model_runtime.hpp"
#include "models/model_pins.hpp"
#include "net/endpoints.hpp"
#include "providers/provider_transport.hpp"
#include "server/application_factory.hpp"
#include "server/http_server.hpp"
#include "server/local_api_security.hpp"
#include "server/review_environment.hpp"
#include "storage/storage_locations.hpp"

namespace {

using namespace tessary;
namespace fs = std::filesystem;

constexpr int DEFAULT_PORT = 18757;

pthread_t main_thread;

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
  std::optional<fs::path> data_root;
  std::vector<std::string> packages;
};

constexpr std::string_view USAGE = R"(Usage: tessary [--port N] [--development] [--data-root FOLDER] [PACKAGE.kiv ...]
       tessary --help | --version

Starts the Kiv local service on 127.0.0.1 and prints one line:
  Open http://127.0.0.1:<port>/session/bootstrap#<secret>
Ctrl-C (or SIGTERM) stops it. This build ships no interface: the address
trades the one-time secret for a session cookie, after which the service is
used over HTTP (the README shows an example with curl).

Options:
  --port N            listen on port N (default 18757; 0: any free port)
  --development       development security: no session cookie is needed
  --data-root FOLDER  keep everything in an isolated profile in FOLDER
  -h, --help          print this help and exit
  --version           print the version and exit

The other arguments name .kiv packages to open; this build only queues them
(opening packages is not built yet).
)";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "Kiv could not start: %s\n", message.c_str());
  std::exit(1);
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

}  // namespace

int main(int argc, char** argv) {
  // Before any thread of ours allocates: the cap holds for every arena made.
  core::bound_heap_arenas();
  const LaunchOptions launch = parse_arguments(argc, argv);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);

  std::unique_ptr<server::TessaryApp> app;
  std::unique_ptr<server::HttpServer> http;
  std::string secret;
  int port = 0;
  try {
    const storage::EnvironmentMap environment = server::process_environment();
    server::ReviewEnvironment review = server::check_review_environment(environment);
    std::optional<fs::path> data_root = launch.data_root ? launch.data_root : review.data_root;

    // Before any thread: the profile's model-cache variables, and the mask.
    const auto paths = storage::TessaryPaths::create(data_root);
    storage::configure_model_cache_environment(paths.models);
    if (const auto no_proxy = providers::configure_provider_transport(environment)) {
      ::setenv("NO_PROXY", no_proxy->c_str(), 1);
      ::setenv("no_proxy", no_proxy->c_str(), 1);
    }
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    main_thread = pthread_self();
    struct sigaction pass_on {};
    pass_on.sa_handler = pass_stop_signal_to_main_thread;
    pass_on.sa_flags = SA_RESTART;
    sigfillset(&pass_on.sa_mask);
    sigaction(SIGINT, &pass_on, nullptr);
    sigaction(SIGTERM, &pass_on, nullptr);

    // The server's handler forwards to the application once it exists.
    auto handler = std::make_shared<server::Handler>();
    http =
        std::make_unique<server::HttpServer>([handler](server::HttpRequest& request) { return (*handler)(request); });
    try {
      port = http->bind(launch.port);
    } catch (const OSError& error) {
      fail("127.0.0.1:" + std::to_string(launch.port) +
           " is not available (is Kiv already running?): " + error.message());
    }

    secret = server::make_launch_secret();
    auto app_pointer = std::make_shared<server::TessaryApp*>(nullptr);
    server::AppOptions options;
    options.data_root = data_root;
    options.use_canonical_library = review.shared_library;
    options.environment = environment;
    options.notifier = desktop::NativeCompletionNotifier(settings_reader(app_pointer));
    options.open_folder = desktop::reveal_folder;
    options.desktop_open_files = std::make_shared<desktop::DesktopOpenFileQueue>(launch.packages);
    if (launch.development) {
      options.local_api_security = server::LocalApiSecurityConfig::development();
      options.diagnostics_scope = std::string(server::DEVELOPMENT_DIAGNOSTICS_SCOPE);
    } else {
      options.local_api_security =
          server::LocalApiSecurityConfig::packaged("127.0.0.1:" + std::to_string(port), secret);
      options.diagnostics_scope = std::string(server::PACKAGED_DIAGNOSTICS_SCOPE);
    }
    if (!data_root) options.diagnostics_root = storage::DEFAULT_LOCATION_POINTER().parent_path() / "Diagnostics";
    options.local_models = local_model_runtime(paths.models, server::model_hub_endpoint(options.environment));
    app = server::create_app(std::move(options));
    *app_pointer = app.get();
    *handler = app->handler();
    // The compositor's fonts are found on a thread of their own while the
    // service starts; the first text drawn waits for that scan if it is early.
    creative::start_font_scan();
    app->startup();
    http->start();
  } catch (const std::exception& error) {
    if (http) http->stop();
    fail(std::string(error_kind_of(error)) + ": " + error.what());
  }

  std::printf("Open http://127.0.0.1:%d/session/bootstrap#%s\n", port, secret.c_str());
  std::fflush(stdout);

  int received = 0;
  while (sigwait(&stop_signals, &received) != 0) {
  }

  http->stop();
  int status = 0;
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
  return status;
}
