/*
 * Brings the local service up on a port claimed in advance and turns each way that can fail into a
 * fixed category, used for both the user's message and the journal. One thread runs the start-up
 * and the server while another polls the readiness address over a plain socket. The two meet in
 * `ServiceStartupState`, whose flags are guarded by one mutex and one condition variable. The
 * claim must come before `launch`, and `await_service` after it. When the wait fails,
 * `finish_failed_startup` either sees the thread end and returns, or ends the process.
 */
#include "desktop/native_service_startup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/file_primitives.hpp"
#include "core/release_identity.hpp"
#include "desktop/window/startup_error.hpp"
#include "diagnostics/diagnostics_journal.hpp"
#include "media/media_process_owner.hpp"
#include "server/http_server.hpp"

namespace tessary::desktop {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Only the two port categories use `port`. The last return serves `service_failed` and every
// category not tested above it.
std::string message_of(std::string_view category, int port) {
  const std::string port_text = std::to_string(port);
  if (category == "port_in_use") {
    return "Kiv's local port " + port_text +
           " is already in use by another application or Kiv instance. Please try again after the port becomes "
           "available.";
  }
  if (category == "port_unavailable") {
    return "Kiv could not use its local port " + port_text + ". The startup diagnostics may identify the cause.";
  }
  if (category == "service_stopped") {
    return "Kiv's local service stopped before startup finished. Please try opening Kiv again.";
  }
  if (category == "readiness_unavailable") {
    return "Kiv's local service started, but Kiv could not connect to it. The startup diagnostics may identify the "
           "cause.";
  }
  // The 45 is literal text here and in `finish_failed_startup`, so it has to change together with
  // `STARTUP_TIMEOUT_SECONDS`.
  if (category == "still_starting") {
    return "Kiv's local service was still starting after 45 seconds. This startup attempt was cancelled. Please try "
           "opening Kiv again.";
  }
  return "Kiv's local service failed during startup. The startup diagnostics may identify the cause.";
}

// Must list the categories `message_of` words, plus `service_failed`, which has its text from the
// final return there.
bool has_message(std::string_view category) {
  return category == "port_in_use" || category == "port_unavailable" || category == "service_failed" ||
         category == "service_stopped" || category == "readiness_unavailable" || category == "still_starting";
}

// The journal status of a category, or nothing for one that is not journalled.
std::optional<std::string_view> status_of(std::string_view category) {
  if (category == "ready" || category == "closed") return "ok";
  if (category == "still_starting") return "degraded";
  static constexpr std::array<std::string_view, 9> errors = {
      "port_in_use",        "port_unavailable",  "service_failed",     "service_stopped",     "readiness_unavailable",
      "cleanup_incomplete", "close_save_failed", "close_media_failed", "shutdown_interrupted"};
  // A category missing from this list is dropped by `record_startup_category` without a trace, so
  // a new one must be added here to be journalled.
  if (std::find(errors.begin(), errors.end(), category) != errors.end()) return "error";
  return std::nullopt;
}

// One readiness request with `limit` for connecting, sending and reading:
// the status and the raw body bytes, or nothing when no whole answer came.
std::optional<std::pair<int, std::string>> ready_probe(int port, milliseconds limit) {
  // One deadline covers all the steps: with a limit of 1000 ms, a connect that takes 300 ms leaves
  // 700 ms for sending and reading.
  const auto deadline = Clock::now() + limit;
  const auto left = [&] {
    // Never below 1, because `poll` takes a negative timeout as waiting without end.
    return static_cast<int>(
        std::max<long long>(1, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count()));
  };
  // Non-blocking, so that every wait goes through `poll` and is bounded by the deadline. The owner
  // closes the descriptor on each early return.
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd waiting{fd.get(), POLLOUT, 0};
    if (::poll(&waiting, 1, left()) <= 0) return std::nullopt;
    // `poll` also reports a refused connection as an event, so only SO_ERROR tells whether the
    // connect succeeded.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return std::nullopt;
  }
  // "Connection: close" matters: the reading loop looks at no content length and takes the end of
  // the stream as the end of the answer.
  const std::string request = "GET /api/session/ready HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes a peer that has closed show up as an error here; without it SIGPIPE could
    // end the whole process.
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
    pollfd waiting{fd.get(), POLLOUT, 0};
    if (Clock::now() >= deadline || ::poll(&waiting, 1, left()) <= 0) return std::nullopt;
  }
  std::string answer;
  std::array<char, 4096> buffer{};
  while (true) {
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n == 0) break;
    if (n > 0) {
      answer.append(buffer.data(), static_cast<std::size_t>(n));
      // Reads that yield data skip the deadline check below, so this cap of 1 MiB, head included,
      // is what ends a stream that keeps coming.
      if (answer.size() > 1024 * 1024) return std::nullopt;
      continue;
    }
    if (errno != EAGAIN && errno != EINTR) return std::nullopt;
    pollfd waiting{fd.get(), POLLIN, 0};
    if (Clock::now() >= deadline || ::poll(&waiting, 1, left()) <= 0) return std::nullopt;
  }
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos || !answer.starts_with("HTTP/1.")) return std::nullopt;
  const std::size_t space = answer.find(' ');
  // Makes sure three characters follow the space within the head. In "HTTP/1.1 200 OK" the space
  // is at 8, the digits are at 9 to 11, and the status grows as 2, 20, 200.
  if (space == std::string::npos || space + 4 > head_end) return std::nullopt;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return std::nullopt;
    status = status * 10 + (answer[i] - '0');
  }
  return std::make_pair(status, answer.substr(head_end + 4));
}

}  // namespace

// The category falls back just as the message does, so `cleanup_incomplete` given here yields the
// `service_failed` text and category together.
DesktopServiceStartupError::DesktopServiceStartupError(std::string_view category, int port)
    : RuntimeError(message_of(category, port)), category_(has_message(category) ? category : "service_failed") {}

std::string_view socket_failure_category(int error_number) noexcept {
  return error_number == EADDRINUSE ? "port_in_use" : "port_unavailable";
}

int claim_desktop_listener(server::HttpServer& server, int port, const fs::path& journal_folder) {
  try {
    return server.bind(port);
  } catch (const OSError& error) {
    // Journalled before the throw; as recording never raises, it cannot replace the failure the
    // caller needs to see. Errors other than OSError pass through unjournalled.
    const DesktopServiceStartupError failure(socket_failure_category(error.error_number()), port);
    record_startup_category(journal_folder, failure.category(), 0.0);
    throw failure;
  }
}

ServiceStartupState::~ServiceStartupState() {
  if (!thread_.joinable()) return;
  // Once `finished` is true the thread has only to release the lock and return, so the join is
  // short. Joining an unfinished one could block for as long as the start-up does.
  if (finished()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

// The thread keeps `this` and a reference to `server`, so both must outlive its use of them. A
// second call while `thread_` is still joinable would terminate the process, as assigning to a
// joinable `std::thread` does.
void ServiceStartupState::launch(std::function<void()> startup, server::HttpServer& server) {
  thread_ = std::thread([this, startup = std::move(startup), &server] {
    ::pthread_setname_np(::pthread_self(), "kiv-local-api");
    run(startup, server);
  });
}

void ServiceStartupState::run(const std::function<void()>& startup, server::HttpServer& server) noexcept {
  std::optional<std::string> category;
  std::optional<std::string> failure;
  try {
    if (startup) startup();
    // The exit may have been requested while `startup` ran. The server is then not started and the
    // thread ends without a category, which readers see as `service_stopped`.
    bool exit_requested = false;
    {
      std::lock_guard lock(mutex_);
      exit_requested = exit_requested_;
    }
    if (!exit_requested) {
      // This inner handler covers `server.start()` alone: an OSError thrown by `startup` is no
      // port problem and becomes `service_failed` below.
      try {
        server.start();
      } catch (const OSError& error) {
        category = std::string(socket_failure_category(error.error_number()));
        failure = std::string(error.kind()) + ": " + error.what();
      }
      if (!category) {
        // After a good start the thread parks here, which keeps `finished_` false while the
        // service is up; otherwise `raise_if_ended` would report it as stopped.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return exit_requested_; });
      }
    }
  } catch (const std::exception& error) {
    category = "service_failed";
    failure = std::string(error_kind_of(error)) + ": " + error.what();
  } catch (...) {
    category = "service_failed";
  }
  // All three fields change under one lock, so no reader finds `finished_` set with the category
  // still to come.
  std::lock_guard lock(mutex_);
  category_ = std::move(category);
  failure_ = std::move(failure);
  finished_ = true;
  changed_.notify_all();
}

void ServiceStartupState::request_exit() {
  std::lock_guard lock(mutex_);
  exit_requested_ = true;
  // Waiters for exit and waiters for the end share `changed_`, so all are woken and each tests its
  // own flag. The flag stays set, so a request made before anyone waits is not lost.
  changed_.notify_all();
}

bool ServiceStartupState::wait_exit_requested(milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return exit_requested_; });
}

bool ServiceStartupState::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool ServiceStartupState::wait_finished(milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return finished_; });
}

std::optional<std::string> ServiceStartupState::category() const {
  std::lock_guard lock(mutex_);
  return category_;
}

std::optional<std::string> ServiceStartupState::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void ServiceStartupState::raise_if_ended() const {
  std::lock_guard lock(mutex_);
  if (!finished_) return;
  throw DesktopServiceStartupError(category_ ? *category_ : "service_stopped");
}

// The match is on bytes, not parsed JSON: `"status": "ready"` with a space after the colon does
// not count.
bool is_ready_answer(int status, std::string_view body) noexcept {
  return status == 200 && body.find(R"("status":"ready")") != std::string_view::npos;
}

// The state is checked around each probe and pause, so a thread that ended outranks both a ready
// answer and the timeout. A timeout of zero sends no request.
bool wait_for_ready(int port, milliseconds timeout, const ServiceStartupState* state) {
  const auto deadline = Clock::now() + timeout;
  const auto left = [&] { return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()); };
  while (Clock::now() < deadline) {
    if (state) state->raise_if_ended();
    // Takes the time left, held between 1 and 1000 ms: with 300 ms to go the probe gets 300.
    const auto answer = ready_probe(port, std::min(milliseconds(1000), std::max(milliseconds(1), left())));
    if (state) state->raise_if_ended();
    // An answer that arrives once the deadline has passed does not count as ready.
    if (answer && is_ready_answer(answer->first, answer->second) && Clock::now() < deadline) return true;
    if (state) state->raise_if_ended();
    const auto pause = std::max(milliseconds(0), std::min(milliseconds(200), left()));
    if (state) {
      // Used as a pause that the thread's end cuts short, so its failure is raised without sitting
      // out the 200 ms.
      state->wait_finished(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  if (state) state->raise_if_ended();
  return false;
}

void record_startup_category(const fs::path& journal_folder, std::string_view category, double duration_ms,
                             diagnostics::OperationalDiagnostics* diagnostics) {
  // Swallows everything, including a journal that cannot be opened, because callers record in the
  // middle of handling another failure.
  try {
    const auto status = status_of(category);
    if (!status) return;
    const std::string stage = "desktop_" + std::string(category);
    // A journal the caller already has is used as it is; only without one is a temporary one
    // opened on the folder.
    if (diagnostics != nullptr) {
      diagnostics->startup(stage, duration_ms, *status);
      return;
    }
    diagnostics::DiagnosticsOptions options;
    options.build_id = std::string(core::BUILD_ID);
    diagnostics::OperationalDiagnostics journal(journal_folder, std::move(options));
    journal.startup(stage, duration_ms, *status);
  } catch (...) {
  }
}

void await_service(int port, const ServiceStartupState& state, const std::function<bool()>& server_started,
                   milliseconds timeout) {
  if (wait_for_ready(port, timeout, &state)) return;
  // The thread may have ended just after the wait gave up; its own category is more exact than the
  // two guesses below.
  state.raise_if_ended();
  if (server_started()) throw DesktopServiceStartupError("readiness_unavailable");
  throw DesktopServiceStillStarting();
}

void finish_failed_startup(ServiceStartupState& state, const fs::path& journal_folder, double elapsed_ms,
                           bool still_starting, milliseconds grace) {
  state.request_exit();
  if (state.wait_finished(grace)) return;
  // Journalled before the message is shown, since nothing after this point returns to the caller.
  record_startup_category(journal_folder, "cleanup_incomplete", elapsed_ms);
  show_startup_error(
      std::string(still_starting ? "Startup took longer than expected." : "Kiv could not open.") + "\n\n" +
          (still_starting ? "Kiv's local service did not finish starting within 45 seconds. Kiv will close when "
                            "you dismiss this message. Startup may have been interrupted. Please try opening it "
                            "again."
                          : "Kiv could not finish stopping its local service after a startup error. Kiv will "
                            "close when you dismiss this message. Startup may have been interrupted. Please try "
                            "opening it again."),
      still_starting);
  // The process must not end while its media tools may still run, so this repeats without limit
  // until the stop is confirmed.
  while (!media::prepare_owned_media_close()) {
    show_startup_error(
        "Kiv could not confirm that its local media tools stopped. Kiv will remain open. Dismiss this "
        "message to retry closing.");
    // Without a dialog to wait for, the retries are paced.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // `_Exit` runs no destructors or exit handlers, which the live service thread could otherwise
  // collide with. It need not flush streams either, hence the explicit flush.
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace tessary::desktop
