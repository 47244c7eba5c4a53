// native_service_startup.hpp — claiming the loopback port, running the local
// service on its own thread and waiting until it answers.
//
// There is one port and no fallback. The launcher's main thread claims it
// (`claim_desktop_listener`: `HttpServer::bind`) and keeps it until the
// service has stopped; `ServiceStartupState::launch` starts the thread
// "kiv-local-api", which runs the application's start-up and then
// `HttpServer::start` over that claimed socket, so the server never binds
// anything itself. The thread writes its failure category before it sets
// `finished`, so a reader that sees the thread ended also sees why.
// `wait_for_ready` polls `/api/session/ready` and ends at once when the
// thread ends. Every start-up failure is a `DesktopServiceStartupError` with
// one of six categories and a fixed message; `record_startup_category`
// journals categories without any content (no path, message or text).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.hpp"
#include "core/release_identity.hpp"

namespace tessary::diagnostics {
class OperationalDiagnostics;
}
namespace tessary::server {
class HttpServer;
}

namespace tessary::desktop {

inline constexpr std::string_view HOST = "127.0.0.1";
inline constexpr std::chrono::seconds STARTUP_TIMEOUT_SECONDS{45};

// A start-up failure of the local service. A category without a message of
// its own becomes `service_failed`. The two port categories name `port`, the
// port that was tried.
class DesktopServiceStartupError : public RuntimeError {
 public:
  explicit DesktopServiceStartupError(std::string_view category, int port = core::DESKTOP_PORT);
  const char* kind() const noexcept override { return "DesktopServiceStartupError"; }
  const std::string& category() const noexcept { return category_; }

 private:
  std::string category_;
};

// The service was still starting when the wait ran out: shown as
// information rather than as an error.
class DesktopServiceStillStarting : public DesktopServiceStartupError {
 public:
  DesktopServiceStillStarting() : DesktopServiceStartupError("still_starting") {}
  const char* kind() const noexcept override { return "DesktopServiceStillStarting"; }
};

// `port_in_use` for EADDRINUSE, else `port_unavailable`.
std::string_view socket_failure_category(int error_number) noexcept;

// Binds `server` to 127.0.0.1:`port` and answers the bound port; on failure
// journals the category (duration 0) in `journal_folder` and raises it.
int claim_desktop_listener(server::HttpServer& server, int port, const std::filesystem::path& journal_folder);

// What the service thread and the readiness wait share.
class ServiceStartupState {
 public:
  ServiceStartupState() = default;
  // An ended thread is joined; one still running is left to end with the
  // process, as a daemon thread is.
  ~ServiceStartupState();
  ServiceStartupState(const ServiceStartupState&) = delete;
  ServiceStartupState& operator=(const ServiceStartupState&) = delete;

  // Starts the thread "kiv-local-api" running `run`. Once only.
  void launch(std::function<void()> startup, server::HttpServer& server);
  // The thread's body: `startup`, then `server.start()`, then it waits until
  // `request_exit`. A failure sets its category; `finished` is set last.
  void run(const std::function<void()>& startup, server::HttpServer& server) noexcept;
  // Asks the thread to end (it does not stop the server).
  void request_exit();

  // Waits at most `limit` for `request_exit`: a start-up step that is told
  // the launcher gave up may stop early.
  bool wait_exit_requested(std::chrono::milliseconds limit) const;
  bool finished() const;
  // Waits at most `limit` for `finished`.
  bool wait_finished(std::chrono::milliseconds limit) const;
  std::optional<std::string> category() const;
  // What failed in the thread ("<kind>: <message>"), for the user's trace
  // only: it never reaches the journal.
  std::optional<std::string> failure() const;
  // Once finished: DesktopServiceStartupError with the category, or
  // `service_stopped` when there is none. Otherwise returns.
  void raise_if_ended() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool finished_ = false;
  bool exit_requested_ = false;
  std::optional<std::string> category_;
  std::optional<std::string> failure_;
  std::thread thread_;
};

// True for a 200 answer whose body holds the bytes "status":"ready" exactly.
bool is_ready_answer(int status, std::string_view body) noexcept;

// Polls GET http://127.0.0.1:<port>/api/session/ready (at most 1 s a request,
// every 0.2 s) until it answers ready before the deadline (true) or the time
// runs out (false). With a state, a thread that ended raises through
// `raise_if_ended` at once. The client never uses a proxy.
bool wait_for_ready(int port, std::chrono::milliseconds timeout = STARTUP_TIMEOUT_SECONDS,
                    const ServiceStartupState* state = nullptr);

// The readiness wait with its ending classified: returns once the service
// answers; raises the thread's own category when it ended,
// `readiness_unavailable` when the wait ran out after the server started
// (`server_started`), else `DesktopServiceStillStarting`.
void await_service(int port, const ServiceStartupState& state, const std::function<bool()>& server_started,
                   std::chrono::milliseconds timeout = STARTUP_TIMEOUT_SECONDS);

// After a start-up failure: asks the service thread to end and gives it
// `grace`; returns once it ended. A thread still alive then keeps the
// process from a clean exit: `cleanup_incomplete` is journalled (duration
// `elapsed_ms`), the clean-up message shown (information-styled after
// `still_starting`), the owned media processes are stopped (their message
// repeated until they are) and the process ends at once with status 1.
void finish_failed_startup(ServiceStartupState& state, const std::filesystem::path& journal_folder, double elapsed_ms,
                           bool still_starting, std::chrono::milliseconds grace = std::chrono::seconds(5));

// Journals the category as the start-up stage "desktop_<category>" with its
// status, in `diagnostics` when given, else in the journal at
// `journal_folder`. Unknown categories are ignored; never raises.
void record_startup_category(const std::filesystem::path& journal_folder, std::string_view category,
                             double duration_ms = 0.0, diagnostics::OperationalDiagnostics* diagnostics = nullptr);

}  // namespace tessary::desktop
