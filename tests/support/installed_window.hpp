// installed_window.hpp — the installed program's window, for tests on a
// virtual display.
//
// `InstalledProgram` installs the program (`cmake --install`) into a folder
// of its own and makes it the program `DesktopLaunch` runs (once per suite
// of an `InstalledProgramTest`); its web folder
// then holds the test's fixture page (`serve_page`), which reports what it
// saw to a `PageRecorder` the test serves on loopback. Shell commands
// (xdotool, ffmpeg) run through `run_command`.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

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

inline int free_port() {
  test::WildcardListener holder;
  return holder.port();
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
  int port() const noexcept { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The body posted to `path`, waiting at most `limit` for it.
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

// The X window ids named exactly "Kiv".
inline std::vector<std::string> kiv_windows() {
  const Ran found = run_command("xdotool search --name '^Kiv$' 2>/dev/null");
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

// The program installed into a folder of its own, run by `DesktopLaunch`.
// TESSARY_CMAKE and TESSARY_BUILD_DIR name the build to install.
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

  // The fixture page the installed program serves at "/": a full-window
  // colour, and `script` run once the document has loaded, with `report`
  // (path, value) posting to the recorder.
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

// A suite on the installed program: installed once for the suite, each test
// refused when the install failed.
class InstalledProgramTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { program_ = new InstalledProgram(); }
  static void TearDownTestSuite() {
    delete program_;
    program_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(program_->installed()) << program_->install_log(); }

  static inline InstalledProgram* program_ = nullptr;
};

}  // namespace tessary::test
