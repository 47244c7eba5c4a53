// The program `tessary` as a user starts it: a child process whose one
// stdout line is the window's address, answering HTTP on its loopback port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/path_rules.hpp"
#include "core/release_identity.hpp"
#include "desktop/open_file_queue.hpp"
#include "support/desktop_launch.hpp"
#include "support/loopback_client.hpp"
#include "support/posix_regex.hpp"
#include "support/program_launch.hpp"
#include "support/test_support.hpp"
#include "support/wildcard_listener.hpp"

namespace tessary::desktop {
namespace {

namespace fs = std::filesystem;
using test::Address;
using test::address_of;
using test::holds_within;
using test::processes_naming;
using test::startup_stages;
using Launch = test::DesktopLaunch;

TEST(Launcher, PrintsItsAddressAndTradesTheSecretOnceForASessionCookie) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  Launch launch(dir.path(), {"--no-window", "--port", "0", "--data-root", data.string()});
  const std::string line = launch.read_line();
  const auto address = address_of(line);
  ASSERT_TRUE(address) << line << launch.stderr_text();
  const std::string host = "127.0.0.1:" + std::to_string(address->port);
  const httplib::Headers origin = {{"Origin", "http://" + host}};

  auto client = test::loopback_client(address->port);
  // The page that claims the secret is reachable without a session.
  const auto page = client.Get("/session/bootstrap");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  // Everything else needs the cookie.
  const auto refused = client.Get("/static/app.js");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_NE(refused->body.find("local_session_required"), std::string::npos);
  // A wrong secret is refused; the right one gives the cookie, once.
  const auto wrong = client.Post("/api/session/bootstrap", origin, R"({"secret":")" + std::string(43, 'A') + R"("})",
                                 "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->status, 200);
  const auto claim =
      client.Post("/api/session/bootstrap", origin, R"({"secret":")" + address->secret + R"("})", "application/json");
  ASSERT_TRUE(claim);
  ASSERT_EQ(claim->status, 200) << claim->body;
  const std::string set_cookie = claim->get_header_value("Set-Cookie");
  ASSERT_TRUE(set_cookie.starts_with("kiv_launch_session=")) << set_cookie;
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  const auto again =
      client.Post("/api/session/bootstrap", origin, R"({"secret":")" + address->secret + R"("})", "application/json");
  ASSERT_TRUE(again);
  EXPECT_NE(again->status, 200);
  // With the cookie the request passes the guard and reaches the router.
  const auto served = client.Get("/static/missing-file.js", {{"Cookie", cookie}});
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 404);
  // Another Host is refused even with the cookie.
  const auto other_host = client.Get("/static/missing-file.js", {{"Cookie", cookie}, {"Host", "localhost"}});
  ASSERT_TRUE(other_host);
  EXPECT_EQ(other_host->status, 403);
  // Serving costs no libtorch: the local networks' module is opened only by
  // a first local model run.
  // Neither the listening socket nor the instance lock passes to a child.
  EXPECT_EQ(launch.inheritable_sockets_and_locks(), std::vector<std::string>{});
  const std::string mapped = launch.mapped_files();
  EXPECT_NE(mapped.find("libc.so"), std::string::npos);
  EXPECT_EQ(mapped.find("libtorch"), std::string::npos);
  EXPECT_EQ(mapped.find("libtessary_local_networks"), std::string::npos);
  // Nor any system library loaded at its first call that starting and
  // serving never call (its stand-in is mapped, the library is not).
  // libcurl is: the start reads the Upscale catalogue's addresses with its
  // parser.
  EXPECT_NE(mapped.find("libtessary_lazy_heif.so"), std::string::npos);
  for (const char* later : {"libheif.so", "libtiff.so", "libgif.so", "libwebp.so", "libcairo.so", "libpango-1.0.so",
                            "libharfbuzz.so", "libfontconfig.so", "libnotify.so", "libsecret-1.so", "libzip.so"}) {
    EXPECT_EQ(mapped.find(later), std::string::npos) << later;
  }

  // Ctrl-C stops it in order.
  launch.signal(SIGINT);
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
  EXPECT_EQ(launch.read_rest(), line);  // exactly one line on stdout
  EXPECT_EQ(startup_stages(data / ".kiv-diagnostics" / "packaged"),
            (std::vector<std::string>{"begin", "paths_ready", "config_ready", "storage_ready", "registry_ready",
                                      "ready", "desktop_ready", "stopped"}));
}

// The start-up categories a launch journalled, in order, as stage/status.
std::vector<std::string> desktop_categories(const fs::path& journal) {
  std::vector<std::string> found;
  for (const auto& stage : startup_stages(journal, /*with_status=*/true)) {
    if (stage.starts_with("desktop_")) found.push_back(stage);
  }
  return found;
}

// The refusal names the port that was tried.
std::string port_in_use(int port) {
  return "Kiv could not open.\n\nKiv's local port " + std::to_string(port) +
         " is already in use by another application or Kiv instance. Please try again after the port becomes "
         "available.\n";
}

TEST(Launcher, ASecondLaunchOfTheSameProfileStopsAtTheLock) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  Launch first(dir.path() / "first", {"--no-window", "--port", "0", "--data-root", data.string()});
  const auto address = address_of(first.read_line());
  ASSERT_TRUE(address) << first.stderr_text();
  const fs::path lock = data / "Desktop Support" / "desktop-instance.lock";
  const std::string owner = "0" + std::to_string(first.pid()) + "\n";
  EXPECT_EQ(test::slurp(lock), owner);

  // On the same port or another: the lock refuses it before the port.
  for (const std::string& port : {std::string("0"), std::to_string(address->port)}) {
    Launch second(dir.path() / ("second-" + port), {"--port", port, "--data-root", data.string()});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.read_rest(), "");
    EXPECT_EQ(second.stderr_text(), "Kiv could not open.\n\nKiv is already open for this user.\n");
  }
  EXPECT_EQ(test::slurp(lock), owner);

  auto client = test::loopback_client(address->port);
  const auto ready = client.Get("/api/session/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.stderr_text();
  // The file stays; the next launch takes it.
  EXPECT_EQ(test::slurp(lock), owner);
  Launch third(dir.path() / "third", {"--port", "0", "--data-root", data.string()});
  ASSERT_TRUE(address_of(third.read_line())) << third.stderr_text();
  EXPECT_EQ(test::slurp(lock), "0" + std::to_string(third.pid()) + "\n");
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(), 0) << third.stderr_text();
}

TEST(Launcher, APortHeldByAnotherProgramOrProfileIsInUse) {
  test::TempDir dir;
  // Another program: a wildcard listener on a port of its own.
  {
    test::WildcardListener holder;
    const fs::path data = dir.path() / "data";
    Launch launch(dir.path() / "other-program",
                  {"--port", std::to_string(holder.port()), "--data-root", data.string()});
    EXPECT_EQ(launch.wait(), 1);
    EXPECT_EQ(launch.read_rest(), "");
    EXPECT_EQ(launch.stderr_text(), port_in_use(holder.port()));
    // Journalled without content, and nothing of the service was started.
    EXPECT_EQ(desktop_categories(data / ".kiv-diagnostics" / "packaged"),
              (std::vector<std::string>{"desktop_port_in_use/error"}));
    EXPECT_EQ(startup_stages(data / ".kiv-diagnostics" / "packaged"),
              (std::vector<std::string>{"desktop_port_in_use"}));
  }
  // Kiv for another profile on the same port.
  Launch first(dir.path() / "first", {"--port", "0", "--data-root", (dir.path() / "first-data").string()});
  const auto address = address_of(first.read_line());
  ASSERT_TRUE(address) << first.stderr_text();
  Launch second(dir.path() / "second",
                {"--port", std::to_string(address->port), "--data-root", (dir.path() / "second-data").string()});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.read_rest(), "");
  EXPECT_EQ(second.stderr_text(), port_in_use(address->port));
  auto client = test::loopback_client(address->port);
  const auto ready = client.Get("/api/session/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.stderr_text();
}

// A window launch with no display to open it on stops before the lock.
TEST(Launcher, AWindowLaunchWithoutADisplaySaysSoAndLocksNothing) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  Launch launch(dir.path(), {"--port", "0", "--data-root", data.string()}, {}, test::LaunchDisplay::absent);
  EXPECT_EQ(launch.wait(), 1);
  EXPECT_EQ(launch.read_rest(), "");
  EXPECT_EQ(launch.stderr_text(), "Kiv could not open.\n\nKiv could not connect to a display.\n");
  EXPECT_FALSE(fs::exists(data / "Desktop Support" / "desktop-instance.lock"));
}

// The web view's storage folder cannot be made (a file or a link holds its
// name): the launch stops before the port with the reason, leaving what it
// found as it was, and a later launch that finds the name free goes on.
TEST(Launcher, AWebViewFolderThatCannotBeMadeStopsTheLaunch) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "elsewhere");
  const fs::perms elsewhere = fs::status(dir.path() / "elsewhere").permissions();
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> holders = {
      {"a file", [](const fs::path& name) { test::spit_with_parents(name, "not a folder"); }},
      {"a link to a folder",
       [&](const fs::path& name) {
         fs::create_directories(name.parent_path());
         fs::create_directory_symlink(dir.path() / "elsewhere", name);
       }},
  };
  int i = 0;
  for (const auto& [holder, make] : holders) {
    SCOPED_TRACE(holder);
    const fs::path folder = dir.path() / std::to_string(i++);
    const fs::path data = folder / "data";
    const fs::path webview = data / "Desktop Support" / "WebView";
    make(webview);
    const auto before = fs::symlink_status(webview).permissions();
    Launch launch(folder / "first", {"--port", "0", "--data-root", data.string()});
    EXPECT_EQ(launch.wait(), 1);
    EXPECT_EQ(launch.read_rest(), "");
    EXPECT_TRUE(launch.stderr_text().starts_with("Kiv could not open.\n\n")) << launch.stderr_text();
    EXPECT_EQ(fs::symlink_status(webview).permissions(), before);
    fs::remove(webview);
    Launch again(folder / "again", {"--port", "0", "--data-root", data.string()});
    ASSERT_TRUE(address_of(again.read_line())) << again.stderr_text();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(webview)));
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0) << again.stderr_text();
  }
  // The link's target was not made the owner's either.
  EXPECT_EQ(fs::status(dir.path() / "elsewhere").permissions(), elsewhere);
}

TEST(Launcher, AServiceThatCannotStartIsAServiceFailureWithAContentFreeJournal) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  test::spit(data / "config.json", "{\"provider_key\": \"sk-do-not-journal\",");
  Launch launch(dir.path(), {"--port", "0", "--data-root", data.string()});
  EXPECT_EQ(launch.wait(), 1);
  EXPECT_EQ(launch.read_rest(), "");
  const std::string stderr_text = launch.stderr_text();
  const std::string heading =
      "Kiv could not open.\n\nKiv's local service failed during startup. The startup diagnostics may identify the "
      "cause.\n";
  EXPECT_TRUE(stderr_text.starts_with(heading)) << stderr_text;
  // The underlying error follows on stderr, and only there.
  EXPECT_EQ(stderr_text.find("Caused by ", heading.size()), heading.size()) << stderr_text;
  const fs::path journal = data / ".kiv-diagnostics" / "packaged";
  EXPECT_EQ(desktop_categories(journal), (std::vector<std::string>{"desktop_service_failed/error"}));
  EXPECT_EQ(test::slurp(journal / "events.jsonl").find("sk-do-not-journal"), std::string::npos);
}

TEST(Launcher, RefusesBadArgumentsAndABadReviewEnvironment) {
  test::TempDir dir;
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
    std::vector<std::string> environment = {};
  };
  const Case cases[] = {
      {{"--port", "0"},
       "Managed review mode requires isolated Tessary Data or account-only mode",
       {"KIV_MANAGED_REVIEW=1"}},
      {{"--port", "0"},
       "Managed review account-only mode must be exactly zero or one",
       {"KIV_MANAGED_REVIEW_ACCOUNT_ONLY=2"}},
      {{"--port", "70000"}, "--port needs a port number from 0 to 65535"},
      {{"--port", "x"}, "--port needs a port number from 0 to 65535"},
      {{"--port"}, "--port needs a port number from 0 to 65535"},
      {{"--data-root"}, "--data-root needs a folder"},
  };
  int i = 0;
  for (const auto& c : cases) {
    Launch launch(dir.path() / std::to_string(i++), c.arguments, c.environment);
    EXPECT_EQ(launch.wait(), 1);
    EXPECT_NE(launch.stderr_text().find(c.message), std::string::npos) << launch.stderr_text();
    EXPECT_EQ(launch.read_rest(), "");
  }
}

TEST(Launcher, HelpPrintsTheUsageAndStartsNothing) {
  test::TempDir dir;
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const fs::path folder = dir.path() / flag;
    // Whatever else the command line holds, the usage is all that happens.
    Launch launch(folder, {"--port", "0", flag, "--data-root", (folder / "data").string()});
    EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
    const std::string usage = launch.read_rest();
    EXPECT_TRUE(usage.starts_with(
        "Usage: tessary [--no-window] [--port N] [--development] [--data-root FOLDER] [PACKAGE.kiv ...]\n"))
        << usage;
    for (const char* option : {"--port N", "--development", "--data-root FOLDER", "-h, --help"}) {
      EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    // Packages given on the command line are opened, through the page.
    EXPECT_EQ(usage.find("not built yet"), std::string::npos) << usage;
    EXPECT_NE(usage.find("POST /api/desktop/open-package"), std::string::npos) << usage;
    EXPECT_EQ(launch.stderr_text(), "");
    EXPECT_FALSE(fs::exists(folder / "data"));
  }
}

// Development mode has no session: the address printed (and the window's
// first one) is the service's root, which answers without a cookie, never
// the bootstrap route, which development mode answers 404.
TEST(Launcher, DevelopmentModePrintsTheServicesRoot) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  Launch launch(dir.path(), {"--no-window", "--development", "--port", "0", "--data-root", data.string()});
  const std::string line = launch.read_line();
  const auto match = test::regex_whole_match(line, R"(^Open http://127\.0\.0\.1:([0-9]+)/)"
                                                   "\n$");
  ASSERT_TRUE(match) << line << launch.stderr_text();
  auto client = test::loopback_client(std::stoi((*match)[1]));
  const auto root = client.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_NE(root->get_header_value("Content-Type").find("text/html"), std::string::npos);
  const auto bootstrap = client.Get("/session/bootstrap");
  ASSERT_TRUE(bootstrap);
  EXPECT_EQ(bootstrap->status, 404);
  launch.signal(SIGTERM);
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
}

// A mistyped option stops the start with the usage: "--prot 19999" once
// started the service on the default port and queued "19999" as a package.
TEST(Launcher, UnknownOptionsAreRefusedWithTheUsage) {
  test::TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {"--prot", "19999"}, {"--window"}, {"-x"}, {"--port", "0", "--versoin"}, {"--port=0"}};
  int i = 0;
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.back());
    const fs::path folder = dir.path() / std::to_string(i++);
    std::vector<std::string> with_root = arguments;
    with_root.insert(with_root.begin(), {"--data-root", (folder / "data").string()});
    Launch launch(folder, with_root);
    EXPECT_EQ(launch.wait(), 2);
    EXPECT_EQ(launch.read_rest(), "");
    const std::string refused = launch.stderr_text();
    const std::string& option = arguments[0] == "--port" && arguments.size() > 2 ? arguments[2] : arguments[0];
    EXPECT_TRUE(refused.starts_with("tessary: unknown option " + option + "\n")) << refused;
    EXPECT_NE(refused.find("Usage: tessary [--no-window] [--port N]"), std::string::npos) << refused;
    EXPECT_FALSE(fs::exists(folder / "data"));
  }
}

TEST(Launcher, VersionPrintsTheVersionAndStartsNothing) {
  test::TempDir dir;
  Launch launch(dir.path(), {"--data-root", (dir.path() / "data").string(), "--version"});
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
  EXPECT_EQ(launch.read_rest(), "Kiv " + std::string(core::APP_VERSION) + "\n");
  EXPECT_EQ(launch.stderr_text(), "");
  EXPECT_FALSE(fs::exists(dir.path() / "data"));
}

// The process serial number macOS adds is dropped; the other arguments are
// packages to open.
TEST(Launcher, PlatformFlagsAndPackagePathsDoNotStopTheStart) {
  test::TempDir dir;
  Launch launch(dir.path(), {"-psn_0_1", "--port", "0", "--data-root", (dir.path() / "data").string(),
                             (dir.path() / "missing.kiv").string()});
  const std::string line = launch.read_line();
  ASSERT_TRUE(address_of(line)) << line << launch.stderr_text();
  launch.signal(SIGTERM);
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
}

// A stop signal that arrives while the service is still starting (the mask
// is set, the wait not yet reached) is kept until the start is done, even
// though threads a library started before main could take it: the program
// then stops cleanly instead of dying by the signal.
TEST(Launcher, AStopSignalDuringTheStartStopsItCleanly) {
  test::TempDir dir;
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const fs::path folder = dir.path() / std::to_string(attempt);
    Launch launch(folder, {"--port", "0", "--data-root", (folder / "data").string()});
    // The profile's folders are made after the mask is set, the diagnostics
    // journal later, while the application is built.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(folder / "data" / ".kiv-diagnostics") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    launch.signal(SIGTERM);
    EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
  }
}

// The session cookie for the launch at `address`.
std::string claimed_session(httplib::Client& client, const Address& address) {
  const httplib::Headers origin = {{"Origin", "http://127.0.0.1:" + std::to_string(address.port)}};
  const auto claim =
      client.Post("/api/session/bootstrap", origin, R"({"secret":")" + address.secret + R"("})", "application/json");
  if (!claim || claim->status != 200) return {};
  const std::string set_cookie = claim->get_header_value("Set-Cookie");
  return set_cookie.substr(0, set_cookie.find(';'));
}

// The hidden MP4 temporaries of renders anywhere under `folder`.
std::vector<fs::path> render_temporaries(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") && name.ends_with(".mp4")) found.push_back(it->path());
  }
  return found;
}

// kill -9 of the service in the middle of a render: the ffmpeg it started
// dies with it, and the next start removes the render's temporary file.
TEST(Launcher, AServiceKilledMidRenderLeavesNoChildAndItsNextStartNoTemporary) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  const test::SlowRender render = test::prepare_slow_render(dir.path(), data);
  const std::vector<std::string> extra = {render.environment()};
  Launch launch(dir.path(), {"--port", "0", "--data-root", data.string()}, extra);
  const auto address = address_of(launch.read_line());
  ASSERT_TRUE(address) << launch.stderr_text();
  auto client = test::loopback_client(address->port);
  const std::string cookie = claimed_session(client, *address);
  ASSERT_FALSE(cookie.empty());

  const httplib::Headers headers = {{"Origin", "http://127.0.0.1:" + std::to_string(address->port)},
                                    {"Cookie", cookie}};
  const auto run = client.Post("/api/run", headers, render.graph.dump(), "application/json");
  ASSERT_TRUE(run);
  ASSERT_EQ(run->status, 200) << run->body;

  const std::string marker = dir.path().string();
  ASSERT_TRUE(holds_within(std::chrono::seconds(60), [&] {
    return !render_temporaries(dir.path()).empty() && !processes_naming(marker).empty();
  })) << launch.stderr_text();
  launch.signal(SIGKILL);
  EXPECT_EQ(launch.wait(), -1);
  EXPECT_TRUE(holds_within(std::chrono::milliseconds(1000), [&] { return processes_naming(marker).empty(); }))
      << "still running: " << testing::PrintToString(processes_naming(marker));
  EXPECT_FALSE(render_temporaries(dir.path()).empty());

  Launch again(dir.path(), {"--port", "0", "--data-root", data.string()}, extra);
  ASSERT_TRUE(address_of(again.read_line())) << again.stderr_text();
  EXPECT_TRUE(holds_within(std::chrono::seconds(30), [&] { return render_temporaries(dir.path()).empty(); }))
      << testing::PrintToString(render_temporaries(dir.path()));
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0) << again.stderr_text();
  for (const pid_t pid : processes_naming(marker)) ::kill(pid, SIGKILL);
}

// Under a file size limit (ulimit -f) a write past it raises SIGXFSZ, whose
// default action ends the whole process. The service ignores the signal: the
// write fails, the request that made it is told the disk is full (without
// the paths behind it), and the service goes on answering.
TEST(Launcher, AWritePastTheFileSizeLimitFailsTheRequestNotTheService) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path exports = dir.path() / "exports";
  test::spit_with_parents(data / "config.json", core::Json{{"default_output_dir", exports.string()}}.dump());
  Launch launch(dir.path(), {"--port", "0", "--data-root", data.string()});
  const auto address = address_of(launch.read_line());
  ASSERT_TRUE(address) << launch.stderr_text();
  auto client = test::loopback_client(address->port);
  const std::string cookie = claimed_session(client, *address);
  ASSERT_FALSE(cookie.empty());
  const httplib::Headers headers = {{"Origin", "http://127.0.0.1:" + std::to_string(address->port)},
                                    {"Cookie", cookie}};

  // 128 KiB per file from now on, as `ulimit -f 128` would have set it.
  struct rlimit limit {};
  ASSERT_EQ(::prlimit(launch.pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
  limit.rlim_cur = 128 * 1024;
  ASSERT_EQ(::prlimit(launch.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  const std::string shot_list = core::Json{{"format", "csv"}, {"content", std::string(512 * 1024, 'x')}}.dump();
  const auto refused = client.Post("/api/storyboard/save", headers, shot_list, "application/json");
  ASSERT_TRUE(refused) << "the service died: " << launch.stderr_text();
  EXPECT_EQ(refused->status, 422) << refused->body;
  EXPECT_EQ(core::parse_json(refused->body),
            (core::Json{{"detail",
                         "There is not enough space on the disk for this file. Free some space and try "
                         "again."}}));
  // The service is alive, a small export still fits, and nothing partial
  // was left among the exports.
  const auto small = client.Post("/api/storyboard/save", headers,
                                 core::Json{{"format", "csv"}, {"content", "a,b"}}.dump(), "application/json");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200) << small->body;
  const std::vector<std::string> names = test::entry_names(exports);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& name) { return !name.starts_with(".kiv-export"); }),
            1)
      << testing::PrintToString(names);

  launch.signal(SIGTERM);
  EXPECT_EQ(launch.wait(), 0) << launch.stderr_text();
}

TEST(DesktopOpenFileQueue, KeepsExistingPackagesResolvedOnceInOrder) {
  test::TempDir dir;
  const fs::path first = dir.path() / "first.kiv";
  const fs::path second = dir.path() / "Second.KIV";
  test::spit(first, "package");
  test::spit(second, "package");
  fs::create_directory(dir.path() / "folder.kiv");
  fs::create_symlink(first, dir.path() / "link.kiv");
  test::spit(dir.path() / "notes.txt", "text");

  DesktopOpenFileQueue queue({(dir.path() / "." / "first.kiv").string(), second.string(),
                              (dir.path() / "missing.kiv").string(), (dir.path() / "folder.kiv").string(),
                              (dir.path() / "notes.txt").string(), (dir.path() / "link.kiv").string(), ""});
  EXPECT_EQ(queue.take(), core::resolve_path(first));
  EXPECT_EQ(queue.take(), core::resolve_path(second));
  EXPECT_EQ(queue.take(), std::nullopt);  // the link named the first package again

  // A taken path may come again; one still waiting is not queued twice.
  queue.offer({first.string(), first.string()});
  EXPECT_EQ(queue.take(), core::resolve_path(first));
  EXPECT_EQ(queue.take(), std::nullopt);
}

}  // namespace
}  // namespace tessary::desktop
