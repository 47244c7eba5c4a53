// Portable packages over HTTP: the request rules as tables, downloads that
// leave nothing behind, uploads streamed back in, folder exports that never
// replace a file, and protected packages the desktop opens, unlocked on an
// injected clock.
#include "server/routes/portable_routes.hpp"

#include <chrono>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "core/text_rules.hpp"
#include "server/api_error.hpp"
#include "server/native_desktop.hpp"
#include "server/pending_operations.hpp"
#include "settings/config_store.hpp"
#include "support/route_table.hpp"
#include "support/test_support.hpp"
#include "workflows/versioned_graph_library.hpp"

namespace tessary::server {
namespace portable_routes_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::HttpAnswer;
using test::PackagedAppOnLoopback;

// The code and status of an APIError a step raises; {0, ""} when none.
std::pair<int, std::string> refusal_of(const std::function<void()>& step) {
  // An APIError gives its own status, while a ValueError has none: the 422 and the "value: "
  // prefix are put on here so that a table can tell the two apart. Any other exception passes
  // through and fails the test.
  try {
    step();
  } catch (const APIError& error) {
    return {error.status_code(), error.code() + ": " + error.what()};
  } catch (const ValueError& error) {
    return {422, std::string("value: ") + error.what()};
  }
  return {0, ""};
}

TEST(PortableRules, FileNamesIntentsAndPasswordsFollowTheirRules) {
  // An absent name becomes a null pointer, not a JSON null, which is how portable_filename is told
  // that no name was given.
  const auto named = [](const std::optional<std::string>& name) {
    const Json value = name ? Json(*name) : Json();
    return portable_filename(name ? &value : nullptr, false);
  };
  EXPECT_EQ(portable_filename(nullptr, true), "Kiv Library.kiv");
  EXPECT_EQ(named(std::nullopt), "Kiv Workflow.kiv");
  // A name of which nothing is left after cleaning falls back to the default, as an absent one
  // does.
  EXPECT_EQ(named("///"), "Kiv Workflow.kiv");
  EXPECT_EQ(named("..Report.."), "Report.kiv");
  // Each run of reserved characters becomes one blank: "//", "::" and "*?" give "a b c d". Line
  // breaks, in the next case, are dropped without a blank.
  EXPECT_EQ(named("a//b::c*?d"), "a b c d.kiv");
  EXPECT_EQ(named("a\r\nb"), "ab.kiv");
  EXPECT_EQ(named(" \t "), "Kiv Workflow.kiv");
  // The limit of 120 holds for the stem, before the suffix: 121 letters are cut to 120 and the
  // whole name is then 124 characters long. The next case sits on the limit and is kept.
  EXPECT_EQ(named(std::string(121, 'n')), std::string(120, 'n') + ".kiv");
  EXPECT_EQ(named(std::string(120, 'n')), std::string(120, 'n') + ".kiv");

  // An intent is trimmed and compared without regard to case. An empty one means a full archive,
  // while an unknown one is refused and not replaced by a default.
  EXPECT_EQ(portable_intent(" Project "), "project");
  EXPECT_EQ(portable_intent(""), "full_archive");
  EXPECT_EQ(portable_intent("HANDOFF"), "handoff");
  EXPECT_EQ(refusal_of([] { portable_intent("everything"); }).second,
            "portable_package_invalid: Unknown Kiv export intent");

  const auto password = [](const Json& protection) { return portable_password(Json{{"protection", protection}}); };
  // No "protection" entry, or a null one, means an open package. An empty object is different:
  // protection was asked for without a password, so the table below expects a refusal and not an
  // unprotected file.
  EXPECT_EQ(portable_password(Json::object()), std::nullopt);
  EXPECT_EQ(password(nullptr), std::nullopt);
  EXPECT_EQ(password(Json{{"password", "12345"}}), "12345");
  // 4096 bytes is the longest password taken; the first row of the table below is one byte longer
  // and is refused.
  EXPECT_EQ(password(Json{{"password", std::string(4096, 'p')}}), std::string(4096, 'p'));
  struct Refused {
    Json protection;
    std::string message;
  };
  for (const auto& [protection, message] : std::vector<Refused>{
           {Json{{"password", std::string(4097, 'p')}}, "Keep the Kiv package password under 4096 bytes"},
           {Json{{"password", ""}}, "Enter and confirm a password for this Kiv package"},
           {Json{{"password", 5}}, "Enter and confirm a password for this Kiv package"},
           {Json::object(), "Enter and confirm a password for this Kiv package"},
           {Json("secret"), "Password protection settings are invalid"},
       }) {
    EXPECT_EQ(refusal_of([&] { password(protection); }), std::make_pair(422, "portable_package_invalid: " + message));
  }

  // A suffix already there is kept as typed, in any case, so none is added twice. A name without
  // one is trimmed and gets ".kiv".
  EXPECT_EQ(portable_export_filename("x.KIV"), "x.KIV");
  EXPECT_EQ(portable_export_filename("  Report "), "Report.kiv");
  for (const Json& bad : {Json(".."), Json("."), Json("  "), Json(3)}) {
    EXPECT_EQ(refusal_of([&] { portable_export_filename(bad); }).second, "value: Enter a valid export filename");
  }
  // portable_filename turns such characters into blanks, because it derives a name from a title.
  // Here the user has chosen the file name, so it is refused and not changed silently.
  for (const char* bad : {"a:b", "a/b", "a\\b", "a\nb", "a|b"}) {
    EXPECT_EQ(refusal_of([&] { portable_export_filename(bad); }).second,
              "value: The export filename cannot contain path separators or reserved characters");
  }
}

TEST(PortableRules, ImportedNamesAndOutputNamesFollowTheirRules) {
  // The reserved names are held casefolded, and a candidate must be folded before it is looked up.
  const std::set<std::string> reserved = {"flow", "flow imported", "imported workflow",
                                          core::casefold(std::string(191, 'l') + " Imported")};
  EXPECT_EQ(imported_workflow_name("  New  ", reserved), "New");
  // "flow" and "flow imported" are both taken, so the count starts at 2. The spelling given,
  // "FLOW", is kept in the result.
  EXPECT_EQ(imported_workflow_name("FLOW", reserved), "FLOW Imported 2");
  EXPECT_EQ(imported_workflow_name("Flow ", {"other"}), "Flow");
  // An empty name becomes "Imported Workflow"; as that is reserved too, it gets the suffix like
  // any other name.
  EXPECT_EQ(imported_workflow_name("", reserved), "Imported Workflow Imported");
  // A long base is cut so the whole name stays within 200 characters.
  const std::string long_name(250, 'l');
  // " Imported" has 9 characters, so 191 of the base are kept: 191 + 9 = 200. When that name is
  // taken as well, " Imported 2" has 11 and the base shrinks to 189.
  EXPECT_EQ(imported_workflow_name(long_name, {core::casefold(long_name)}), std::string(191, 'l') + " Imported");
  EXPECT_EQ(imported_workflow_name(long_name, {}), long_name) << "a free name is kept whole";
  EXPECT_EQ(imported_workflow_name(long_name,
                                   {core::casefold(long_name), core::casefold(std::string(191, 'l') + " Imported")}),
            std::string(189, 'l') + " Imported 2");

  // Only the last part of the path is used, with both slash and backslash as separators, so a
  // package made on another system cannot name a folder here.
  EXPECT_EQ(packaged_output_name("outputs/render.png"), "render.png");
  EXPECT_EQ(packaged_output_name("..\\..\\evil\\render.png"), "render.png");
  EXPECT_EQ(packaged_output_name("plain.jpg"), "plain.jpg");
  // A name is refused when its last part is empty, is "." or "..", or holds a control character.
  // "x\\.." belongs here because the backslash separates, leaving "..".
  for (const char* bad : {"", "a/", "a/..", "..", ".", "x\\..", "a\x01b.png", "a/b\r\n.png"}) {
    EXPECT_EQ(refusal_of([&] { packaged_output_name(bad); }).second,
              "value: The package holds an output with an invalid name")
        << bad;
  }
}

TEST(PortableRules, UnlockTokensLiveNineHundredSecondsOfTheSteadyClock) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  // The clock reads `now` by reference, so changing the variable moves the time for the store
  // without any waiting.
  DesktopPackageUnlocks unlocks([&] { return now; });
  const std::string token = unlocks.remember("/packages/a.kiv");
  // 32 hexadecimal digits, that is 128 bits, in lower case.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // 900 seconds is still within the life of a token; the second added next takes it past the end.
  now += std::chrono::seconds(900);
  EXPECT_EQ(unlocks.find(token), fs::path("/packages/a.kiv"));
  now += std::chrono::seconds(1);
  EXPECT_EQ(refusal_of([&] { unlocks.find(token); }).first, 410);
  // The clock goes back to an age of 900 seconds, which was good a moment ago. The token is still
  // refused, so the failed lookup removed it and did not merely compare times.
  now -= std::chrono::seconds(1);
  EXPECT_EQ(refusal_of([&] { unlocks.find(token); }).first, 410) << "an expired token is dropped";
  // An unknown token gets the same answer as an expired one, so the caller has one case to handle:
  // choose the package again.
  EXPECT_EQ(refusal_of([&] { unlocks.find("unknown"); }).second,
            "portable_package_expired: Choose the Kiv package again");
}

// The desktop as a test scripts it: the Save dialog answers `save_answer`,
// reveals are recorded (or refused).
class ScriptedDesktop final : public NativeDesktop {
 public:
  // Empty stands for a dialog the user cancelled.
  std::optional<fs::path> save_answer;
  bool reveal_fails = false;
  std::vector<fs::path> revealed;

 protected:
  bool available_impl() const override { return true; }
  std::vector<fs::path> run_open_dialog(const OpenDialogRequest&) override { return {}; }
  std::optional<fs::path> run_save_dialog(const SaveDialogRequest&) override { return save_answer; }
  // The failure comes before the record, so a refused reveal does not show in `revealed`.
  void reveal_file(const fs::path& resolved) override {
    if (reveal_fails) throw RuntimeError("no file manager");
    revealed.push_back(resolved);
  }
  void open_folder_impl(const fs::path& resolved) override { revealed.push_back(resolved); }
};

// Hands out the files in the order they were queued, one per call, and nothing once the queue is
// empty. The path is copied before pop_front, which ends the life of the element that front()
// refers to.
class QueuedFiles final : public DesktopOpenFiles {
 public:
  std::deque<fs::path> paths;
  std::optional<fs::path> take() override {
    if (paths.empty()) return std::nullopt;
    fs::path first = paths.front();
    paths.pop_front();
    return first;
  }
};

// The smallest graph the routes take: no nodes and no edges. Every graph from here has the same
// id, so a test that depends on the order of ids must set its own.
Json workflow(const std::string& name) {
  return Json{
      {"schema_version", 1}, {"id", "wf-portable"}, {"name", name}, {"nodes", Json::array()}, {"edges", Json::array()}};
}

// Runs the service with a scripted desktop and file queue, which the tests keep shared hold of so
// they can change the answers while it runs. Both are declared before `service`, because its
// options callback hands them over during construction. A given `data` folder lets a later service
// start on the profile an earlier one left, which the tests with a killed process rely on.
struct PortableService {
  // On its own data folder, else on `data`.
  explicit PortableService(const char* prefix, const std::optional<fs::path>& data = std::nullopt)
      : desktop(std::make_shared<ScriptedDesktop>()),
        queue(std::make_shared<QueuedFiles>()),
        service(prefix, [this, &data](AppOptions& options) {
          options.native_desktop = desktop;
          options.desktop_open_files = queue;
          if (data) options.data_root = *data;
        }) {}

  // Adds the service's own cookie and origin, so the request comes as one from its own page. The
  // body is sent as given, which lets the import helpers build multipart text by hand.
  HttpAnswer send(const std::string& path, std::string body, const std::string& content_type) const {
    auto client = test::loopback_client(service.port);
    httplib::Request raw;
    raw.method = "POST";
    raw.path = path;
    raw.headers.emplace("Cookie", service.cookie);
    raw.headers.emplace("Origin", service.origin());
    raw.headers.emplace("Content-Type", content_type);
    raw.body = std::move(body);
    return test::answer_of(client.send(raw));
  }
  HttpAnswer post_json(const std::string& path, const Json& body) const {
    return send(path, core::to_compact_json(body), "application/json");
  }
  HttpAnswer import_library(const std::string& package) const {
    const std::string body = "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"l.kiv\"\r\n\r\n" +
                             package + "\r\n--B0und--\r\n";
    return send("/api/portable/library/import", body, "multipart/form-data; boundary=B0und");
  }
  // An absent password leaves the whole form part out, whereas an empty string would send a part
  // with no content. The password part goes before the file part. The boundary is fixed, so the
  // package bytes must not contain it.
  HttpAnswer import(const std::string& package, const std::optional<std::string>& password) const {
    std::string body;
    if (password) {
      body += "--B0und\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" + *password + "\r\n";
    }
    body += "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.kiv\"\r\n\r\n" + package +
            "\r\n--B0und--\r\n";
    return send("/api/portable/workflow/import", body, "multipart/form-data; boundary=B0und");
  }
  fs::path work() const { return service.app->state().paths->work; }

  std::shared_ptr<ScriptedDesktop> desktop;
  std::shared_ptr<QueuedFiles> queue;
  PackagedAppOnLoopback service;
};

TEST(PortableRoutes, DownloadsRoundTripAndLeaveNothingBehind) {
  PortableService portable("portable-download");
  // The intent arrives as " Project " and is trimmed and folded. The query also asks for the
  // compare images, but the answer below says false: a project package does not take them.
  const HttpAnswer estimate =
      portable.post_json("/api/portable/workflow/estimate?intent=%20Project%20&include_compare_images=true",
                         Json{{"graph", workflow("Flow: one//two")}});
  ASSERT_EQ(estimate.status, 200) << estimate.body;
  const Json estimated = test::json_body_of(estimate);
  // The colon becomes a blank beside the one already there, hence two after "Flow"; the two
  // slashes make a single blank.
  EXPECT_EQ(estimated["filename"], "Flow  one two.kiv") << "each run of reserved characters is one blank";
  EXPECT_EQ(estimated["export_intent"], "project");
  EXPECT_EQ(estimated["include_compare_images"], false);
  EXPECT_EQ(estimated["requires_confirmation"], false);
  EXPECT_EQ(estimated["protected"], false);

  // The graph is sent bare here, without the "graph" wrapper used by the estimate; the route takes
  // both forms. No intent is given, and the header shows that this route then uses "handoff".
  const HttpAnswer plain = portable.post_json("/api/portable/workflow/export", workflow("Flow\r\nX-Evil: 1"));
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.header("Content-Type"), "application/vnd.kiv.package+zip");
  EXPECT_EQ(plain.header("X-Kiv-Export-Intent"), "handoff");
  EXPECT_EQ(plain.header("X-Kiv-Package-Bytes"), std::to_string(plain.body.size()));
  EXPECT_EQ(plain.header("X-Kiv-Package-Protected"), "false");
  EXPECT_EQ(plain.header("Cache-Control"), "no-store");
  // The CR and LF are dropped and the colon becomes a blank, so the title stays on one header
  // line. The next check makes sure that its second line did not become a header.
  EXPECT_EQ(plain.header("Content-Disposition"), "attachment; filename=\"FlowX-Evil  1.kiv\"");
  EXPECT_EQ(plain.header("X-Evil"), "");
  // "PK" opens a ZIP file; a protected package starts with "KIVCRYPT" instead, and its content
  // type has no "+zip".
  EXPECT_TRUE(plain.body.starts_with("PK"));
  // The response has arrived in full, so the temporary package in the work folder must be gone.
  // The same check closes the test, after the refused imports.
  EXPECT_TRUE(test::names_like(portable.work(), ".kiv-", "").empty());

  const HttpAnswer imported = portable.import(plain.body, std::nullopt);
  ASSERT_EQ(imported.status, 200) << imported.body;
  // Only the file name was cleaned: the workflow inside keeps its title with the line break.
  EXPECT_EQ(test::json_body_of(imported)["graph"]["name"], "Flow\r\nX-Evil: 1");
  // A package without protection imports with a password too.
  EXPECT_EQ(portable.import(plain.body, "unused").status, 200);

  const HttpAnswer sealed = portable.post_json(
      "/api/portable/workflow/export", Json{{"graph", workflow("Sealed")}, {"protection", {{"password", "s3cret"}}}});
  ASSERT_EQ(sealed.status, 200) << sealed.body;
  EXPECT_EQ(sealed.header("Content-Type"), "application/vnd.kiv.package");
  EXPECT_EQ(sealed.header("X-Kiv-Package-Protected"), "true");
  EXPECT_TRUE(sealed.body.starts_with("KIVCRYPT"));

  struct Case {
    const char* label;
    HttpAnswer answer;
    int status;
    std::string code;
  };
  // The requests are sent while this table is being built, one after the other, and the loop only
  // compares their answers. A missing password is a 409, which asks for one; a wrong password is a
  // 422.
  const std::vector<Case> cases = {
      {"no password", portable.import(sealed.body, std::nullopt), 409, "portable_password_required"},
      {"a wrong password", portable.import(sealed.body, "wrong"), 422, "portable_package_unlock_failed"},
      {"a password past its cap", portable.import(sealed.body, std::string(4097, 'p')), 422,
       "portable_package_invalid"},
      {"an empty package", portable.import("", std::nullopt), 422, "portable_package_invalid"},
      {"not a package", portable.import("plain text", std::nullopt), 422, "portable_package_invalid"},
      {"an unknown intent", portable.post_json("/api/portable/workflow/export?intent=all", workflow("F")), 422,
       "portable_package_invalid"},
      {"an invalid graph", portable.post_json("/api/portable/workflow/export", Json{{"nodes", 3}}), 422,
       "invalid_graph"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.answer.status, c.status) << c.answer.body;
    EXPECT_EQ(test::json_body_of(c.answer).value("code", ""), c.code) << c.answer.body;
  }
  // The right password still opens the same bytes after the refused attempts above.
  const HttpAnswer unlocked = portable.import(sealed.body, "s3cret");
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  EXPECT_EQ(test::json_body_of(unlocked)["graph"]["name"], "Sealed");
  EXPECT_TRUE(test::names_like(portable.work(), ".kiv-", "").empty());
}

TEST(PortableRoutes, FolderExportsNeverReplaceAFile) {
  PortableService portable("portable-folder");
  const fs::path folder = portable.service.dir.path() / "exports";
  fs::create_directories(folder);
  test::spit(folder / "Flow.kiv", "keep me");
  // What a killed export left (its writer is no process now) goes; a live
  // writer's stays.
  const std::string live = ".kiv-project." + core::temporary_name_unique_part() + ".part";
  // The name has the form of a live one, but 999999999 in the place of the process number is above
  // any that Linux hands out, so its writer counts as dead.
  test::spit(folder / ".kiv-project.999999999-0-6666666666666666.part", "left by a killed export");
  test::spit(folder / live, "being written");
  // Older builds wrote a temporary beside their temporary: the same rule.
  const std::string live_beside = "." + live + "." + core::temporary_name_unique_part() + ".part";
  test::spit(folder / "..kiv-project.999999999-0-6666666666666666.part.999999999-0-7777777777777777.part", "killed");
  test::spit(folder / live_beside, "being written");
  const Json body{{"graph", workflow("Flow")}, {"folder_path", folder.string()}};
  // The same request is sent twice. "Flow.kiv" is taken by the user's file, so the first export
  // becomes "Flow 2.kiv" and the second, finding that as well, "Flow 3.kiv".
  for (const std::string expected : {"Flow 2.kiv", "Flow 3.kiv"}) {
    const HttpAnswer answer = portable.post_json("/api/portable/workflow/export-to-folder", body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json result = test::json_body_of(answer);
    EXPECT_EQ(result["filename"], expected);
    EXPECT_EQ(result["exact_bytes"], fs::file_size(folder / expected));
    EXPECT_EQ(result["reveal_warning"], "");
  }
  EXPECT_EQ(test::slurp(folder / "Flow.kiv"), "keep me");
  // The body says nothing about revealing, so both exports were shown: it is the default, and the
  // next request turns it off.
  EXPECT_EQ(portable.desktop->revealed.size(), 2u);

  Json named = body;
  // ".v2" is not the package suffix, so ".kiv" is added after it. When the name is taken, the
  // number goes before the first dot: "Report 2.v2.kiv".
  named["filename"] = "Report.v2";
  named["reveal_after_export"] = false;
  const HttpAnswer suffixed = portable.post_json("/api/portable/workflow/export-to-folder", named);
  ASSERT_EQ(suffixed.status, 200) << suffixed.body;
  EXPECT_EQ(test::json_body_of(suffixed)["filename"], "Report.v2.kiv");
  const HttpAnswer again = portable.post_json("/api/portable/workflow/export-to-folder", named);
  EXPECT_EQ(test::json_body_of(again)["filename"], "Report 2.v2.kiv");

  // The file is already written when the reveal fails, so the answer carries a warning and not an
  // error.
  portable.desktop->reveal_fails = true;
  const HttpAnswer unrevealed = portable.post_json("/api/portable/workflow/export-to-folder", body);
  EXPECT_EQ(test::json_body_of(unrevealed)["reveal_warning"],
            "Project exported, but the file manager could not reveal the file.");

  Json bad_name = body;
  bad_name["filename"] = "a:b";
  const HttpAnswer refused = portable.post_json("/api/portable/workflow/export-to-folder", bad_name);
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(test::json_body_of(refused)["code"], "portable_package_failed");
  const HttpAnswer no_folder =
      portable.post_json("/api/portable/workflow/export-to-folder", Json{{"graph", workflow("Flow")}});
  EXPECT_EQ(test::json_body_of(no_folder)["code"], "portable_destination_missing");
  const HttpAnswer no_graph = portable.post_json("/api/portable/workflow/export-to-folder", Json::object());
  EXPECT_EQ(test::json_body_of(no_graph)["detail"], "Workflow data is missing");

  // The Save dialog: a cancel answers cancelled, a chosen file is written.
  Json native{{"graph", workflow("Flow")}, {"native_save", true}};
  // `save_answer` is still empty, so the dialog counts as cancelled. That is a normal answer with
  // no file written, not a failure.
  EXPECT_EQ(test::json_body_of(portable.post_json("/api/portable/workflow/export-to-folder", native)),
            Json({{"cancelled", true}}));
  portable.desktop->save_answer = folder / "Chosen.kiv";
  const HttpAnswer chosen = portable.post_json("/api/portable/workflow/export-to-folder", native);
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_TRUE(fs::exists(folder / "Chosen.kiv"));
  // Lists the names that start with a dot: the two with dead writers are gone and the two live
  // ones remain. "..kiv" sorts before ".kiv", which fixes the order of the expected list.
  EXPECT_EQ(test::names_like(folder, ".", ""), (std::vector<std::string>{live_beside, live}));
  EXPECT_EQ(test::entry_names(pending_operations_folder(portable.service.app->state().paths->root)),
            std::vector<std::string>{})
      << "every export finished its record";
}

// Bytes that do not compress.
std::string incompressible(std::size_t size) {
  // A xorshift generator with a fixed start gives the same bytes on every run. The state must not
  // be zero, since shifts and exclusive-ors would then keep it zero and the result would compress
  // to almost nothing.
  std::string bytes(size, '\0');
  std::uint32_t state = 2463534242U;
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  return bytes;
}

// A service killed while it writes a project into the user's folder leaves
// its temporary there, where no sweep of the profile looks: the profile
// remembered it, and the next start removes it.
TEST(PortableRoutes, AnExportKilledMidWriteLeavesNothingInTheFolderAfterTheNextStart) {
  test::TempDir dir("portable-export-killed");
  const fs::path data = dir.path() / "data";
  const fs::path folder = dir.path() / "exports";
  const fs::path outputs = dir.path() / "outputs";
  fs::create_directories(folder);
  fs::create_directories(outputs);
  // 3 MiB that cannot shrink bring the package past the 1 MiB at which the child is stopped,
  // whatever compression is used.
  test::spit(outputs / "big.bin", incompressible(3 * 1024 * 1024));
  test::spit(folder / "Kept.kiv", "the user's file");
  Json graph = workflow("Big");
  graph["nodes"] = Json::array(
      {Json{{"id", "a"}, {"type", "image_source"}, {"params", {{"path", (outputs / "big.bin").string()}}}}});
  {
    // Past 1 MiB only the package grows: the child stops inside its write.
    test::WriterInsideWrite writer(
        [&] {
          // The service is built inside the child, on the shared data folder, so the kill ends it
          // without its destructors and the next start finds only what is on disk.
          PortableService portable("portable-export-child", data);
          portable.service.app->state().config_store->patch(Json{{"default_output_dir", outputs.string()}});
          portable.post_json("/api/portable/workflow/export-to-folder",
                             Json{{"graph", graph}, {"folder_path", folder.string()}, {"reveal_after_export", false}});
        },
        1024 * 1024);
    // Without this the test could pass for the wrong reason: a child that had finished, or had not
    // begun to write, would leave nothing to clean up.
    ASSERT_TRUE(writer.inside_write());
    writer.kill();
  }
  // Asks for names that begin with a dot, which leaves out the user's "Kept.kiv".
  const std::vector<std::string> left = test::names_like(folder, ".", "");
  ASSERT_EQ(left.size(), 1u) << "the killed export left its temporary";
  EXPECT_TRUE(left.front().starts_with(".kiv-project.") && left.front().ends_with(".part") &&
              left.front().find(".part.") == std::string::npos)
      << "one temporary, not one beside another: " << left.front();
  // Building the service is the step under test: the cleanup must be done by the time the
  // constructor returns, as no request is sent before the checks.
  PortableService restarted("portable-export-restart", data);
  EXPECT_EQ(test::entry_names(folder), std::vector<std::string>{"Kept.kiv"});
  EXPECT_EQ(test::entry_names(pending_operations_folder(restarted.service.app->state().paths->root)),
            std::vector<std::string>{});
}

TEST(PortableRoutes, LibraryImportsSaveUnderFreeNamesCopyOutputsAndUndoAFailure) {
  PortableService portable("portable-library");
  AppState& state = portable.service.app->state();
  const fs::path outputs = portable.service.dir.path() / "outputs";
  fs::create_directories(outputs);
  // Set before anything is exported or imported: the package takes its images from this folder,
  // and the import copies them back into it.
  state.config_store->patch(Json{{"default_output_dir", outputs.string()}});
  test::spit(outputs / "render.png", "png bytes");
  // Sits beside the picture to show that it is left out: the imports below count one output, not
  // two.
  test::spit(outputs / "notes.txt", "not an image");
  state.library->save(workflows::parsed_workflow(workflow("Flow")));
  state.library->save(workflows::parsed_workflow(workflow("Second")));

  const HttpAnswer estimate = portable.post_json("/api/portable/library/estimate", Json::object());
  ASSERT_EQ(estimate.status, 200) << estimate.body;
  EXPECT_EQ(test::json_body_of(estimate)["filename"], "Kiv Library.kiv");
  const HttpAnswer package = portable.send("/api/portable/library/export", "", "application/json");
  ASSERT_EQ(package.status, 200) << package.body;
  EXPECT_NE(package.header("Content-Disposition").find("Kiv Library.kiv"), std::string::npos);

  const auto import_library = [&](const std::string& bytes) {
    const std::string body = "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"l.kiv\"\r\n\r\n" +
                             bytes + "\r\n--B0und--\r\n";
    return portable.send("/api/portable/library/import", body, "multipart/form-data; boundary=B0und");
  };
  // The same package is imported three times into the library it came from, so every name is
  // already taken. The copies of the picture are numbered by round: render_1.png, render_2.png,
  // render_3.png.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const HttpAnswer imported = import_library(package.body);
    ASSERT_EQ(imported.status, 200) << imported.body;
    const Json answer = test::json_body_of(imported);
    EXPECT_EQ(answer["graphs_imported"], 2);
    EXPECT_EQ(answer["outputs_imported"], 1);
    EXPECT_TRUE(fs::exists(outputs / ("render_" + std::to_string(round) + ".png")));
  }
  std::set<std::string> names;
  for (const auto& summary : state.library->list()) names.insert(summary.name);
  // Two workflows with their original and three imports each make eight names. Being a set, it
  // would come out smaller if two had been saved under one name.
  EXPECT_EQ(names, (std::set<std::string>{"Flow", "Flow Imported", "Flow Imported 2", "Flow Imported 3", "Second",
                                          "Second Imported", "Second Imported 2", "Second Imported 3"}));
  // The original picture keeps its content; the imports wrote beside it and not over it.
  EXPECT_EQ(test::slurp(outputs / "render.png"), "png bytes");
  EXPECT_EQ(test::slurp(outputs / "render_3.png"), "png bytes");

  // A workflow package is not a Library one.
  const HttpAnswer single = portable.post_json("/api/portable/workflow/export", workflow("One"));
  // The kind of the package is checked after it has been read, so a valid workflow package is
  // refused with its own message.
  const HttpAnswer wrong_kind = import_library(single.body);
  EXPECT_EQ(wrong_kind.status, 422);
  EXPECT_EQ(test::json_body_of(wrong_kind)["detail"], "Choose an Kiv Library package");

  // The output folder cannot be made: the workflows already saved are taken
  // back, and nothing was copied.
  fs::remove_all(outputs);
  // A file in the folder's place makes the copying of outputs fail, and that comes after the
  // workflows have been saved. This is the point where there is something to take back.
  test::spit(outputs, "a file where the folder was");
  const std::size_t before = state.library->list().size();
  const HttpAnswer failed = import_library(package.body);
  EXPECT_EQ(failed.status, 422) << failed.body;
  EXPECT_EQ(test::json_body_of(failed).value("code", ""), "portable_package_invalid");
  EXPECT_EQ(state.library->list().size(), before);
  EXPECT_TRUE(test::names_like(portable.work(), ".kiv-", "").empty());
}

// A Library import killed among its saves is taken back at the next start,
// as a failure is at once: none of it was acknowledged, and a retry imports
// the workflows under their own names, not as "Imported" copies.
TEST(PortableRoutes, ALibraryImportKilledAmongItsSavesIsTakenBackAtTheNextStart) {
  test::TempDir dir("portable-import-killed");
  const fs::path data = dir.path() / "data";
  std::string package;
  std::set<std::string> names;
  {
    // Lives in a block of its own on its own data folder, so it is shut down before the import
    // starts and shares nothing with it but the package bytes.
    PortableService source("portable-import-source");
    AppState& state = source.service.app->state();
    // The Library package carries the output folder's images: one of the
    // test's own, never the user's.
    fs::create_directories(dir.path() / "source-outputs");
    state.config_store->patch(Json{{"default_output_dir", (dir.path() / "source-outputs").string()}});
    // Starting at 10 gives every id two digits, so their order as text is also their order as
    // numbers: 10 to 15 come before 16.
    for (int n = 10; n < 22; ++n) {
      // The package lists the workflows in the order of their ids. The
      // seventh's file alone passes 1 MiB: its long list is small as the
      // package and the history hold it, but takes a line per item in the
      // file. So the import is killed writing it, six saves in.
      Json flow = workflow("Flow " + std::to_string(n));
      flow["id"] = "flow-" + std::to_string(n);
      // 1 MiB over 300,000 items is about 3.5 bytes, so the file passes the limit once each line
      // takes four: the digit, the comma, the line break and any indent.
      if (n == 16) flow["samples"] = Json(std::vector<int>(300'000, 0));
      state.library->save(workflows::parsed_workflow(flow));
      names.insert("Flow " + std::to_string(n));
    }
    const HttpAnswer exported = source.send("/api/portable/library/export", "", "application/json");
    ASSERT_EQ(exported.status, 200) << exported.body;
    package = exported.body;
    // Keeps the package well under the 1 MiB limit. Otherwise the child could be stopped while
    // writing the uploaded package itself, before any workflow was saved.
    ASSERT_LT(package.size(), 512u * 1024u);
  }
  fs::path graphs;
  {
    // Starts once to make the data folder, learn where its graphs lie and store the output folder
    // in its settings. It is closed again before the child opens the same folder.
    PortableService first("portable-import-first", data);
    graphs = first.service.app->state().paths->graphs;
    fs::create_directories(dir.path() / "outputs");
    first.service.app->state().config_store->patch(Json{{"default_output_dir", (dir.path() / "outputs").string()}});
  }
  // Counts the files on disk and not the library's list, because between the kill and the restart
  // no service is running that could be asked.
  const auto saved = [&] { return test::names_like(graphs, "", ".json").size(); };
  {
    test::WriterInsideWrite writer(
        [&] {
          PortableService importing("portable-import-child", data);
          importing.import_library(package);
        },
        1024 * 1024);
    ASSERT_TRUE(writer.inside_write());
    writer.kill();
  }
  // The six are ids 10 to 15. The seventh was cut off in its write, and its unfinished file does
  // not count as a saved ".json".
  ASSERT_EQ(saved(), 6u) << "the child was killed after some of its saves";

  PortableService restarted("portable-import-restart", data);
  AppState& state = restarted.service.app->state();
  // Checked both on disk and in the library's list, so that neither files without an entry nor
  // entries without a file remain.
  EXPECT_EQ(saved(), 0u);
  EXPECT_TRUE(state.library->list().empty());
  EXPECT_EQ(test::entry_names(pending_operations_folder(state.paths->root)), std::vector<std::string>{});
  const HttpAnswer retried = restarted.import_library(package);
  ASSERT_EQ(retried.status, 200) << retried.body;
  std::set<std::string> listed;
  for (const auto& summary : state.library->list()) listed.insert(summary.name);
  // The names are the plain ones from the source. Had one of the six killed saves stayed, its name
  // would now read "Flow 10 Imported" or the like.
  EXPECT_EQ(listed, names);
  EXPECT_EQ(test::entry_names(pending_operations_folder(state.paths->root)), std::vector<std::string>{});
}

TEST(PortableRoutes, DesktopPackagesOpenAndUnlockWithRetries) {
  PortableService portable("portable-desktop");
  // With the queue empty the answer is a plain "nothing pending", not an error, so a page can ask
  // at any time.
  const HttpAnswer nothing = portable.post_json("/api/desktop/open-package", Json::object());
  EXPECT_EQ(test::json_body_of(nothing), Json({{"enabled", true}, {"pending", false}}));

  const HttpAnswer sealed = portable.post_json(
      "/api/portable/workflow/export", Json{{"graph", workflow("Locked")}, {"protection", {{"password", "pw"}}}});
  const HttpAnswer plain = portable.post_json("/api/portable/workflow/export", workflow("Open"));
  const fs::path sealed_path = portable.service.dir.path() / "locked.kiv";
  const fs::path plain_path = portable.service.dir.path() / "open.kiv";
  test::spit(sealed_path, sealed.body);
  test::spit(plain_path, plain.body);
  // Each request takes one file from the front, so the first gets the protected package and the
  // second the open one.
  portable.queue->paths = {sealed_path, plain_path};

  const Json locked = test::json_body_of(portable.post_json("/api/desktop/open-package", Json::object()));
  EXPECT_EQ(locked["protected"], true);
  EXPECT_EQ(locked["filename"], "locked.kiv");
  // A protected package is answered with a token and not with its graph; the unlock requests name
  // the file by this token and not by its path.
  const std::string token = locked.value("unlock_token", "");
  // The second package opens while the first is still locked, and the token must outlast it.
  const Json opened = test::json_body_of(portable.post_json("/api/desktop/open-package", Json::object()));
  EXPECT_EQ(opened["graph"]["name"], "Open");

  const auto unlock = [&](const std::string& password) {
    return portable.post_json("/api/desktop/open-package/unlock",
                              Json{{"unlock_token", token}, {"password", password}});
  };
  // An empty password is refused as invalid input; the wrong ones below get as far as a failed
  // unlock.
  EXPECT_EQ(test::json_body_of(unlock("")).value("code", ""), "portable_package_invalid");
  EXPECT_EQ(unlock("wrong").status, 422);
  EXPECT_EQ(unlock("wrong again").status, 422) << "the token outlives a wrong password";
  // Works after three refused attempts with the same token. The success is what uses it up: the
  // same password again gets a 410, as an expired token does.
  const HttpAnswer right = unlock("pw");
  ASSERT_EQ(right.status, 200) << right.body;
  EXPECT_EQ(test::json_body_of(right)["graph"]["name"], "Locked");
  EXPECT_EQ(unlock("pw").status, 410) << "a used token is gone";
}

}  // namespace
}  // namespace portable_routes_test
}  // namespace tessary::server
