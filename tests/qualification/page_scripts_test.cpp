// The scripts the probes run in the page, run by a JavaScript engine against
// a loopback server of the test's own: the same-origin request's body cap,
// its refusals, and the bundle start script's request and result holder.
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/json_text.hpp"
#include "qualification/launch_probes.hpp"
#include "qualification/page_helpers.hpp"
#include "support/program_launch.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::qualification {
namespace {

namespace fs = std::filesystem;
using core::Json;

// An absolute path, so PATH plays no part in which Node runs.
constexpr const char* NODE = "/usr/bin/node";

// A page origin on loopback: JSON answers of a chosen size and the rest.
class PageOrigin {
 public:
  // The routes are set before the server listens, and the constructor returns once it is running,
  // so a page may send requests as soon as the object exists. The handlers that capture this need
  // the object to stay where it is.
  PageOrigin() {
    server_.Get("/api/diagnostics/preference", [this](const httplib::Request&, httplib::Response& response) {
      // A JSON text of exactly `size_` bytes: a string of padding.
      response.set_content("\"" + std::string(size_ - 2, 'a') + "\"", "application/json");
    });
    // Sends back the content type and body it received, so a test can compare what the page really
    // put on the wire.
    server_.Post("/api/diagnostics/report", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(
          core::to_compact_json(Json{{"type", request.get_header_value("Content-Type")}, {"body", request.body}}),
          "application/json");
    });
    server_.Get("/api/diagnostics/reports/12345678-1234-4234-9234-123456789abc",
                [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/elsewhere"); });
    // The body is valid JSON, so a refusal has to come from the status 500 and not from a failed
    // parse.
    server_.Get("/api/graphs/packaged-scribble-workflow", [](const httplib::Request&, httplib::Response& response) {
      response.status = 500;
      response.set_content("{}", "application/json");
    });
    // Lists first-steps, but no route answers for that graph, so opening it gives the 404 that the
    // bundle test expects.
    server_.Get("/api/graphs", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"graphs": [{"id": "first-steps", "included": true}]})", "application/json");
    });
    // Binding comes before the thread starts, so the free port the system picked is already known
    // to origin().
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The stop makes the listening call return and the join waits for it; destroying a thread that
  // is still joinable would end the program.
  ~PageOrigin() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The size must be at least 2, as the handler subtracts the two quotes from an unsigned number.
  // Change it between requests, because the handler reads it on a server thread without a lock.
  void set_size(std::size_t size) { size_ = size; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::size_t size_ = 2;
};

// Runs `expression` in a page-like scope of `origin` (relative requests go
// there) and returns the JSON it resolves to.
Json run_in_page(const fs::path& folder, const std::string& origin, const std::string& expression) {
  // The mjs ending makes Node treat the text as a module, which the await at top level needs.
  const fs::path script = folder / "page.mjs";
  // Relative paths have no base in Node, so fetch is wrapped to resolve them against the origin.
  // An undefined value is turned into null, since JSON.stringify would otherwise give no JSON text
  // at all.
  test::spit(script, "const origin = " + core::to_compact_json(Json(origin)) +
                         ";\n"
                         "globalThis.window = globalThis;\n"
                         "globalThis.location = {origin};\n"
                         "const realFetch = globalThis.fetch;\n"
                         "globalThis.fetch = (path, options) => realFetch(new URL(path, origin), options);\n"
                         "const value = await (" +
                         expression + "\n);\nprocess.stdout.write(JSON.stringify(value ?? null) + '\\n');\n");
  test::ProgramLaunch node(NODE, folder, {script.string()});
  // The line is read before the wait, so a long answer is drained from the pipe and cannot hold
  // the child up while it writes.
  const std::string line = node.read_line();
  EXPECT_EQ(node.wait(), 0) << node.stderr_text();
  return line.empty() ? Json() : core::parse_json(line);
}

TEST(PageScripts, TheSameOriginRequestReadsAtMostItsCapAndRefusesEveryOtherAnswer) {
  ASSERT_TRUE(fs::exists(NODE)) << "the tests need Node (scripts/setup installs it)";
  test::TempDir dir;
  PageOrigin page;
  // The cap itself must pass and one byte more must be refused.
  for (const std::size_t size : {PAGE_API_MAX_BYTES, PAGE_API_MAX_BYTES + 1}) {
    SCOPED_TRACE(size);
    page.set_size(size);
    const Json answer =
        run_in_page(dir.path(), page.origin(), page_api_script("/api/diagnostics/preference", std::nullopt));
    EXPECT_EQ(answer["ok"], size <= PAGE_API_MAX_BYTES);
    if (size <= PAGE_API_MAX_BYTES) {
      // The decoded string is the padding without its two quotes.
      EXPECT_EQ(answer["value"].get<std::string>().size(), size - 2);
    }
  }
  // A request with a body goes out as a POST. This one carries a closing script tag and both kinds
  // of quote, and must arrive unchanged.
  const Json posted = run_in_page(dir.path(), page.origin(),
                                  page_api_script("/api/diagnostics/report", Json{{"choice", "</script>\"'"}}));
  EXPECT_EQ(posted["ok"], true);
  EXPECT_EQ(posted["value"]["type"], "application/json");
  EXPECT_EQ(core::parse_json(posted["value"]["body"].get<std::string>()), Json({{"choice", "</script>\"'"}}));
  for (const char* path :
       {"/api/diagnostics/reports/12345678-1234-4234-9234-123456789abc", "/api/graphs/packaged-scribble-workflow"}) {
    // A redirect and a server error give the same bare answer, with no value and no reason beside
    // it.
    EXPECT_EQ(run_in_page(dir.path(), page.origin(), page_api_script(path, std::nullopt)), Json({{"ok", false}}))
        << path;
  }
}

TEST(PageScripts, TheBundleStartScriptRunsTheShippedModuleAndHoldsItsResult) {
  test::TempDir dir;
  PageOrigin page;
  // The module the page would import, from the package's web folder.
  const fs::path module = fs::path(test::source_root()) / "web" / "bundled_workflow_qualification.mjs";
  const std::string start = bundle_start_script();
  // Writes the module text to a file, points the start script at it, and polls the result holder
  // until it is no longer pending. The poll ends after 600 rounds of 50 ms, about 30 seconds.
  const auto run_with = [&](const std::string& module_text) {
    test::spit(dir / "module.mjs", module_text);
    // The page's dynamic import of the module's address, served from the file.
    std::string script = start;
    const std::string path(BUNDLE_MODULE_PATH);
    // Replaces the first mention of the module's path. If the script did not contain it, find
    // would give npos and replace would throw, so the test cannot go on with the wrong module.
    script.replace(script.find(path), path.size(), (dir / "module.mjs").string());
    return run_in_page(dir.path(), page.origin(),
                       "(async () => { globalThis.Image = class { set src(url) { setTimeout(() => this.onload()); } "
                       "decode() { return Promise.resolve(); } };\n"
                       "const begun = " +
                           script +
                           ";\n"
                           "for (let i = 0; i < 600 && " +
                           std::string(BUNDLE_RESULT_SCRIPT) +
                           "?.pending; i += 1) await new Promise((r) => setTimeout(r, 50));\n"
                           "return {begun, result: " +
                           std::string(BUNDLE_RESULT_SCRIPT) + "}; })()");
  };
  const Json passed = run_with(test::slurp(module));
  EXPECT_EQ(passed["begun"], true);
  // The fake origin lists one included workflow whose opening fails.
  EXPECT_EQ(passed["result"]["ok"], false);
  EXPECT_EQ(passed["result"]["errors"],
            Json::array({"Qualification request failed: /api/graphs/first-steps HTTP 404"}));

  // An exception inside the module must still reach the holder as a failed result with its
  // message, or the poll would see it pending to the end.
  const Json thrown = run_with("export async function qualifyBundledWorkflows() { throw new Error('broken page'); }");
  EXPECT_EQ(thrown["result"], Json({{"ok", false}, {"errors", {"broken page"}}}));
}

}  // namespace
}  // namespace tessary::qualification
