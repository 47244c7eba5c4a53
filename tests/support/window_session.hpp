// window_session.hpp — what the window tests share: the installed program
// with a fixture page of the test's own, a recorder the page posts to on
// loopback, and the windows named "Kiv" found and driven with xdotool.
//
// The program is installed (`cmake --install`) into a folder of the test's
// own, whose web folder then holds the fixture page; the page posts what it
// saw to the recorder. Every wait ends at its limit and answers what it has.
// The program that includes this defines TESSARY_CMAKE and TESSARY_BUILD_DIR.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "support/desktop_launch.hpp"
#include "support/test_support.hpp"
#include "support/wildcard_listener.hpp"

namespace tessary::test {

// A command's stdout and exit status.
struct Ran {
  std::string out;
  int status = -1;
};

inline Ran run_command(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.out.append(buffer, n);
  const int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// A port nothing listens on for the program under test to take. It is drawn
// from below the range the kernel hands out itself (32768 and up, for port 0
// and for outgoing connections): a port the kernel gave out could go to
// another test's listener or connection, run beside this one, before the
// program binds it, and a window launch whose port is taken waits in a
// dialog.
inline int free_port() {
  static std::mutex lock;
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = 0;
    {
      std::lock_guard hold(lock);
      port = std::uniform_int_distribution(20000, 32767)(random);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (bound) return port;
  }
  WildcardListener holder;
  return holder.port();
}

// A window launch's arguments for the profile in `data`, on a free port.
inline std::vector<std::string> profile_arguments(const std::filesystem::path& data) {
  return {"--port", std::to_string(free_port()), "--data-root", data.string()};
}

// What fixture pages post: (path, body), and every path asked for at all.
class PageRecorder {
 public:
  PageRecorder() {
    server_.set_default_headers({{"Access-Control-Allow-Origin", "*"}});
    server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      note(request.path, request.body);
      response.set_content("{}", "application/json");
    });
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      note(request.path, "");
      response.set_content("<html><body style='background:#c00000'>elsewhere</body></html>", "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~PageRecorder() {
    server_.stop();
    thread_.join();
  }
  PageRecorder(const PageRecorder&) = delete;
  PageRecorder& operator=(const PageRecorder&) = delete;

  int port() const noexcept { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The last body posted to `path`, waiting at most `limit` for one.
  std::optional<core::Json> report(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(90)) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& [asked, body] : asked_) {
        if (asked == path && !body.empty()) found = body;
      }
      return found.has_value();
    });
    if (!found) return std::nullopt;
    return core::parse_json(*found);
  }
  // Every body posted to `path` so far, in order.
  std::vector<core::Json> reports(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::vector<core::Json> found;
    for (const auto& [asked, body] : asked_) {
      if (asked == path && !body.empty()) found.push_back(core::parse_json(body));
    }
    return found;
  }
  // Waits at most `limit` until `path` was posted `times` times.
  bool posted_times(const std::string& path, std::size_t times, std::chrono::seconds limit = std::chrono::seconds(90)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(asked_.begin(), asked_.end(), [&](const auto& entry) {
               return entry.first == path && !entry.second.empty();
             })) >= times;
    });
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& entry : asked_) paths.push_back(entry.first);
    return paths;
  }

 private:
  void note(const std::string& path, const std::string& body) {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(path, body);
    changed_.notify_all();
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> asked_;
};

// The program installed into a folder of the test's own; `serve_page`
// writes the fixture page it serves at "/".
class InstalledProgram {
 public:
  InstalledProgram() : prefix_("tessary-install") {
    const std::string command = std::string(TESSARY_CMAKE) + " --install '" + TESSARY_BUILD_DIR + "' --prefix '" +
                                prefix_.path().string() + "' > '" + (prefix_.path() / "install.log").string() +
                                "' 2>&1";
    installed_ = std::system(command.c_str()) == 0;
    set_launched_program((prefix_.path() / "bin" / "tessary").string());
  }
  bool installed() const noexcept { return installed_; }
  std::string install_log() const { return slurp(prefix_.path() / "install.log"); }
  const std::filesystem::path& prefix() const noexcept { return prefix_.path(); }

  // A full-window colour, and `script` run once the document has loaded,
  // with `report` (path, value) posting to the recorder.
  void serve_page(const PageRecorder& recorder, const std::string& colour, const std::string& script) const {
    spit(prefix_.path() / "share" / "tessary" / "web" / "index.html",
         "<!doctype html><html><head><meta charset='utf-8'><title>fixture</title></head>"
         "<body style='margin:0;height:100vh;background:" +
             colour +
             "'><main class='tessary-shell'></main>"
             // The least page's close functions, which the fixture may replace.
             "<script src='/static/desktop_page_contract.js'></script><script>\n"
             "const recorder = '" +
             recorder.origin() +
             "';\n"
             "const report = (path, value) => fetch(recorder + path, {method: 'POST', mode: 'no-cors', "
             "body: JSON.stringify(value)});\n"
             "window.addEventListener('load', async () => {\n" +
             script + "\n});\n</script></body></html>");
  }

 private:
  TempDir prefix_;
  bool installed_ = false;
};

// A suite of tests on the installed program: one install for the suite.
class InstalledWindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { program_ = new InstalledProgram(); }
  static void TearDownTestSuite() {
    delete program_;
    program_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(program_->installed()) << program_->install_log(); }

  static inline InstalledProgram* program_ = nullptr;
};

// The X window ids named exactly "Kiv".
inline std::vector<std::string> kiv_windows(bool visible_only = false) {
  const Ran found = run_command(std::string("xdotool search ") + (visible_only ? "--onlyvisible " : "") +
                                "--name '^Kiv$' 2>/dev/null");
  std::vector<std::string> ids;
  std::size_t at = 0;
  while (at < found.out.size()) {
    const std::size_t end = found.out.find('\n', at);
    const std::string id = found.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!id.empty()) ids.push_back(id);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return ids;
}

// Sends `keys` to the window `id` once it has the focus (keys reach GTK only
// then).
inline bool press(const std::string& id, const std::string& keys) {
  return run_command("timeout 30 xdotool windowfocus --sync " + id + " key " + keys + " 2>/dev/null").status == 0;
}

// The window named "Kiv" that is not `main`, waited for at most `limit`.
inline std::string other_kiv_window(const std::string& main,
                                    std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    for (const std::string& id : kiv_windows()) {
      if (id != main) return id;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < deadline);
  return {};
}

// The one window named "Kiv", waited for: on a busy machine the window is
// mapped a moment after its page reported in (the page may load before the
// window is shown). Empty when there is not exactly one by then.
inline std::string only_kiv_window(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    const std::vector<std::string> windows = kiv_windows();
    if (windows.size() == 1) return windows.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return {};
}

// The one window named "Kiv" once the fixture page reported "/loaded";
// empty when either did not come.
inline std::string loaded_window(PageRecorder& recorder) {
  if (!recorder.report("/loaded")) return {};
  return only_kiv_window();
}

// Presses Ctrl+Q on the window once its page loaded; the window, or empty
// when it did not come or the keys did not reach it.
inline std::string quit_once_loaded(PageRecorder& recorder) {
  const std::string window = loaded_window(recorder);
  return !window.empty() && press(window, "ctrl+q") ? window : std::string();
}

// Waits, when it goes, until no process holds a file under `folder` open:
// the web view's own processes end a moment after the program, and may
// still close their storage files in the profile when it has exited.
class FolderReleased {
 public:
  explicit FolderReleased(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~FolderReleased() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (held() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  FolderReleased(const FolderReleased&) = delete;
  FolderReleased& operator=(const FolderReleased&) = delete;

 private:
  bool held() const {
    namespace fs = std::filesystem;
    const std::string prefix = folder_.string() + "/";
    std::error_code error;
    for (fs::directory_iterator process("/proc", error), end; !error && process != end; process.increment(error)) {
      const std::string pid = process->path().filename().string();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code fd_error;
      for (fs::directory_iterator fd(process->path() / "fd", fd_error), fd_end; !fd_error && fd != fd_end;
           fd.increment(fd_error)) {
        std::error_code link_error;
        if (fs::read_symlink(fd->path(), link_error).string().starts_with(prefix)) return true;
      }
    }
    return false;
  }

  std::filesystem::path folder_;
};

}  // namespace tessary::test
