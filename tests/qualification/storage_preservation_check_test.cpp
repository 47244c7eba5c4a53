// The storage acceptance's page requests and the validator of its receipt.
#include "qualification/storage_preservation_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "exports/export_provenance.hpp"
#include "image_io/workflow_metadata.hpp"
#include "managed/managed_delivery_inbox.hpp"
#include "qualification/launch_probe_context.hpp"
#include "support/app_on_loopback.hpp"
#include "support/loopback_client.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"

namespace tessary::qualification {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The baseline for the validator tests: each refusal case starts from this record and changes one
// thing, so it must itself pass. A predicate added to the validator has to be added here too, or
// every case would fail for the wrong reason.
Json passing_receipt() {
  return Json::parse(R"({
    "mode": "ui-connected", "ok": true, "errors": [],
    "storage_acceptance": {
      "schema": "kiv-windows-storage-v1", "ok": true, "frozen": true, "collision_preserved": true,
      "same_png_finalization": true, "older_file_preserved": true, "explicit_overwrite": true,
      "synthetic_inputs_only": true, "paid_calls": false,
      "invalid_utf8": [
        {"location": "retained", "typed_refusals": 4, "bytes_preserved": true},
        {"location": "index", "typed_refusals": 4, "bytes_preserved": true}]}})");
}

void write_text(const fs::path& path, const std::string& text) { test::spit(path, text); }

// Turns a throw into a comparable value. A default Outcome{} stands for a call that returned
// normally.
test::Outcome validated(const fs::path& path) {
  return test::outcome_of([&] { validate_storage_preservation_report(path); });
}

TEST(StoragePreservationReport, AcceptsTheFullRecordAndNamesItsDigest) {
  test::TempDir dir;
  // The indentation and the final newline are deliberate: the digest expected below is taken over
  // the file's exact bytes, so hashing a re-serialised record would give another value.
  const std::string text = passing_receipt().dump(2) + "\n";
  write_text(dir / "receipt.json", text);
  const Json result = validate_storage_preservation_report(dir / "receipt.json");
  // The 8 is the sum over the two corruption rows, 4 for "retained" and 4 for "index".
  EXPECT_EQ(result, (Json{{"ok", true}, {"report_sha256", core::sha256_hex(text)}, {"typed_refusals", 8}}));
}

TEST(StoragePreservationReport, RefusesEachMissingOrWrongPredicate) {
  const std::string predicates = "Frozen storage acceptance predicates are missing or refused";
  const std::string corruption = "Frozen storage acceptance lacks both typed corruption cases";
  const std::string not_object = "Frozen storage acceptance report must be an object";
  // The message tells which stage refused: the top-level shape, the predicates, or the corruption
  // rows. Types count as well as values, so 1 for true, 0 for false, and 4.0 or "4" for 4 are
  // refused. Exactly one row per location is needed: two rows with the same location fail although
  // the count is right, and a third row fails although both locations are present.
  const struct {
    std::string name;
    std::function<void(Json&)> change;
    std::string message;
  } cases[] = {
      {"another mode", [](Json& r) { r["mode"] = "ui-smoke"; }, predicates},
      {"not ok", [](Json& r) { r["ok"] = false; }, predicates},
      {"ok as 1", [](Json& r) { r["ok"] = 1; }, predicates},
      {"an error recorded", [](Json& r) { r["errors"] = Json::array({"x"}); }, predicates},
      {"errors missing", [](Json& r) { r.erase("errors"); }, predicates},
      {"record missing", [](Json& r) { r.erase("storage_acceptance"); }, predicates},
      {"record a list", [](Json& r) { r["storage_acceptance"] = Json::array(); }, predicates},
      {"another schema", [](Json& r) { r["storage_acceptance"]["schema"] = "kiv-storage-v2"; }, predicates},
      {"not frozen", [](Json& r) { r["storage_acceptance"]["frozen"] = false; }, predicates},
      {"collision as text", [](Json& r) { r["storage_acceptance"]["collision_preserved"] = "true"; }, predicates},
      {"finalization missing", [](Json& r) { r["storage_acceptance"].erase("same_png_finalization"); }, predicates},
      {"older file lost", [](Json& r) { r["storage_acceptance"]["older_file_preserved"] = false; }, predicates},
      {"overwrite refused", [](Json& r) { r["storage_acceptance"]["explicit_overwrite"] = nullptr; }, predicates},
      {"inputs not synthetic", [](Json& r) { r["storage_acceptance"]["synthetic_inputs_only"] = false; }, predicates},
      {"paid calls 0", [](Json& r) { r["storage_acceptance"]["paid_calls"] = 0; }, predicates},
      {"paid calls true", [](Json& r) { r["storage_acceptance"]["paid_calls"] = true; }, predicates},
      {"paid calls missing", [](Json& r) { r["storage_acceptance"].erase("paid_calls"); }, predicates},
      {"index twice", [](Json& r) { r["storage_acceptance"]["invalid_utf8"][0]["location"] = "index"; }, corruption},
      {"retained twice", [](Json& r) { r["storage_acceptance"]["invalid_utf8"][1]["location"] = "retained"; },
       corruption},
      {"one row", [](Json& r) { r["storage_acceptance"]["invalid_utf8"].erase(1); }, corruption},
      {"three rows",
       [](Json& r) { r["storage_acceptance"]["invalid_utf8"].push_back(r["storage_acceptance"]["invalid_utf8"][0]); },
       corruption},
      {"three refusals", [](Json& r) { r["storage_acceptance"]["invalid_utf8"][0]["typed_refusals"] = 3; }, corruption},
      {"refusals as 4.0", [](Json& r) { r["storage_acceptance"]["invalid_utf8"][0]["typed_refusals"] = 4.0; },
       corruption},
      {"refusals as text", [](Json& r) { r["storage_acceptance"]["invalid_utf8"][1]["typed_refusals"] = "4"; },
       corruption},
      {"bytes changed", [](Json& r) { r["storage_acceptance"]["invalid_utf8"][1]["bytes_preserved"] = false; },
       corruption},
      {"row not an object", [](Json& r) { r["storage_acceptance"]["invalid_utf8"][1] = "index"; }, corruption},
      {"rows an object", [](Json& r) { r["storage_acceptance"]["invalid_utf8"] = Json::object(); }, corruption},
      {"a list", [](Json& r) { r = Json::array({r}); }, not_object},
      {"a number", [](Json& r) { r = 7; }, not_object},
  };
  test::TempDir dir;
  for (const auto& item : cases) {
    // A fresh copy for each case, so that changes do not pile up and each refusal has a single
    // cause.
    Json receipt = passing_receipt();
    item.change(receipt);
    const fs::path path = dir / "receipt.json";
    write_text(path, receipt.dump());
    EXPECT_EQ(validated(path), (test::Outcome{"RuntimeError", item.message})) << item.name;
  }
  // JSON that breaks off is reported like a list or a number, as not an object, and the parser's
  // own error does not come through.
  write_text(dir / "receipt.json", "{\"mode\": ");
  EXPECT_EQ(validated(dir / "receipt.json"), (test::Outcome{"RuntimeError", not_object}));
}

TEST(StoragePreservationReport, ReadsOnlyABoundedRegularFileNeverThroughALink) {
  const std::string unavailable = "Storage acceptance report is unavailable or unbounded";
  test::TempDir dir;
  // The padding below is measured from this length: the bound minus text.size() spaces brings the
  // file to exactly the bound. JSON allows trailing whitespace, so the padded record still parses
  // and only its size can decide the outcome.
  const std::string text = passing_receipt().dump();
  // Padded with JSON whitespace to exactly the bound, and one byte past it.
  write_text(dir / "at-bound.json", text + std::string(MAX_STORAGE_REPORT_BYTES - text.size(), ' '));
  EXPECT_EQ(validated(dir / "at-bound.json"), test::Outcome{});
  // The content is still a valid record, so one byte too many is the only reason to refuse it.
  write_text(dir / "past-bound.json", text + std::string(MAX_STORAGE_REPORT_BYTES + 1 - text.size(), ' '));
  write_text(dir / "empty.json", "");
  write_text(dir / "real.json", text);
  // The link leads to a record that would pass, so the refusal can only be about the link.
  fs::create_symlink(dir / "real.json", dir / "link.json");
  fs::create_directory(dir / "folder.json");
  // Opening a FIFO for reading normally blocks until a writer comes, and none comes here. A
  // validator that opened it in the ordinary way would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  for (const char* name : {"past-bound.json", "empty.json", "link.json", "folder.json", "fifo.json", "missing.json"}) {
    EXPECT_EQ(validated(dir / name), (test::Outcome{"RuntimeError", unavailable})) << name;
  }
  // A receipt its reader may not open is unavailable too, never a crash.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir / "real.json").c_str(), 0600);
  // The folder's mode 0755 lets the child reach the file, so it is the file's own 0600 that stops
  // it. The child is needed because the owner, or root, could read the file.
  EXPECT_EQ(test::outcome_as_unprivileged([&] { validate_storage_preservation_report(dir / "real.json"); }),
            (test::Outcome{"RuntimeError", unavailable}));
}

TEST(StorageAcceptanceInputs, TheFillerIsFixedIncompressibleHexInTheExportedWorkflow) {
  const std::string filler = storage_filler_text();
  // Two hex digits stand for one byte, so the text spells out 90,000 bytes.
  EXPECT_EQ(filler.size(), 180'000u);
  EXPECT_EQ(filler.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second call has to give the same text: the filler may not depend on a clock or on unseeded
  // randomness.
  EXPECT_EQ(storage_filler_text(), filler);
  // Every byte value turns up: nothing a compressor could fold away.
  std::set<std::string> pairs;
  // Steps of two keep the pairs aligned to whole bytes. Two hex digits can form 16 x 16 = 256
  // pairs, so the count below means that each of them occurs.
  for (std::size_t at = 0; at < filler.size(); at += 2) pairs.insert(filler.substr(at, 2));
  EXPECT_EQ(pairs.size(), 256u);

  const Json workflow = storage_filler_workflow("Second Workflow");
  EXPECT_EQ(workflow["name"], "Second Workflow");
  EXPECT_EQ(workflow["id"], "qualification-storage");
  EXPECT_EQ(workflow["nodes"].size(), 1u);
  EXPECT_EQ(workflow["nodes"][0]["type"], "prompt");
  EXPECT_EQ(workflow["nodes"][0]["params"]["text"], filler);
  const Json source = {{"path", "/store/qualification-storage/synthetic.jpg"}, {"content_sha256", "a"}};
  const Json plain = storage_export_request(source, workflow);
  // Without the third argument the key is absent altogether, not set to some default, so the
  // export route's own handling of an existing file applies. Passing true asks for "overwrite".
  EXPECT_EQ(plain["params"].contains("on_existing"), false);
  EXPECT_EQ(plain["params"]["format"], "jpg");
  EXPECT_EQ(storage_export_request(source, workflow, true)["params"]["on_existing"], "overwrite");
  // The source object goes into the item unchanged, as the result of its single entry.
  EXPECT_EQ(storage_inbox_item(source)["entries"], (Json::array({{{"result", source}}})));
}

TEST(StorageAcceptanceInputs, RunsOnlyInTheIsolatedConnectedProfileBeforeItsDeadline) {
  test::TempDir dir;
  const fs::path mode = dir / "profile" / "ui-connected";
  fs::create_directories(mode / "Tessary Data");
  // This second folder has real data of its own, so the case that uses it is refused for the mode
  // folder and not for lacking data.
  fs::create_directories(dir / "profile" / "ui-smoke" / "Tessary Data");
  // The link resolves to the connected profile's own data folder and is accepted, so the data path
  // is judged by where it leads and not by its spelling.
  fs::create_directory_symlink(mode / "Tessary Data", dir / "data-link");
  const auto later = CheckClock::now() + std::chrono::minutes(5);
  const std::string refused = "Storage acceptance requires the isolated connected profile and original deadline";
  // Each refused row departs from the accepted one in one respect. The last takes its deadline
  // from the clock while the table is being built, so it has been reached by the time the call is
  // made. An empty phase means no combined phase, and any row with one, here "draw", is refused.
  const struct {
    std::string name;
    fs::path mode_folder;
    std::string mode;
    std::string phase;
    fs::path data;
    CheckClock::time_point deadline;
    bool accepted;
  } cases[] = {
      {"the connected profile", mode, "ui-connected", "", mode / "Tessary Data", later, true},
      {"data reached through a link", mode, "ui-connected", "", dir / "data-link", later, true},
      {"another mode folder", dir / "profile" / "ui-smoke", "ui-connected", "",
       dir / "profile" / "ui-smoke" / "Tessary Data", later, false},
      {"another mode", mode, "ui-smoke", "", mode / "Tessary Data", later, false},
      {"a combined phase", mode, "ui-connected", "draw", mode / "Tessary Data", later, false},
      {"data elsewhere", mode, "ui-connected", "", dir / "profile" / "ui-smoke" / "Tessary Data", later, false},
      {"no such data", mode, "ui-connected", "", mode / "Missing", later, false},
      {"the deadline passed", mode, "ui-connected", "", mode / "Tessary Data", CheckClock::now(), false},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(test::outcome_of(
                  [&] { check_storage_profile(item.mode_folder, item.mode, item.phase, item.data, item.deadline); }),
              (item.accepted ? test::Outcome{} : test::Outcome{"RuntimeError", refused}))
        << item.name;
  }
}

TEST(StorageAcceptanceInputs, AcceptsOnlyAPngExportOfAtMost2MiBInsideTheProfilesExports) {
  test::TempDir dir;
  const fs::path mode = dir / "ui-connected";
  fs::create_directories(mode / "Exports");
  // The contents are plain text, not images: the check goes by place, extension, kind of file and
  // size, and does not decode the picture.
  test::spit(mode / "Exports" / "qualification-storage.png", "png");
  test::spit(mode / "Exports" / "qualification-storage.jpg", "jpg");
  // The export shares its size bound with the receipt. A file of exactly that size passes and one
  // byte more is refused.
  test::spit(mode / "Exports" / "at-bound.png", std::string(MAX_STORAGE_REPORT_BYTES, 'p'));
  test::spit(mode / "Exports" / "past-bound.png", std::string(MAX_STORAGE_REPORT_BYTES + 1, 'p'));
  // This file really exists, so the rows that point to it are refused for its place and not for
  // its absence.
  test::spit(mode / "outside.png", "png");
  fs::create_symlink(mode / "Exports" / "qualification-storage.png", mode / "Exports" / "linked.png");
  fs::create_directory(mode / "Exports" / "folder.png");
  const std::string escaped = "Storage acceptance export escaped its synthetic output";
  // The row with ".." begins with the Exports folder as text but leads to outside.png, so
  // comparing prefixes alone would let it through. The link is refused although its target is the
  // accepted file. A path that is a number, or no path at all, has to end in the same refusal and
  // not in a JSON type error.
  const struct {
    Json answer;
    bool accepted;
  } cases[] = {
      {{{"path", (mode / "Exports" / "qualification-storage.png").string()}}, true},
      {{{"path", (mode / "Exports" / "at-bound.png").string()}}, true},
      {{{"path", (mode / "Exports" / "past-bound.png").string()}}, false},
      {{{"path", (mode / "Exports" / "qualification-storage.jpg").string()}}, false},
      {{{"path", (mode / "Exports" / "linked.png").string()}}, false},
      {{{"path", (mode / "Exports" / "folder.png").string()}}, false},
      {{{"path", (mode / "outside.png").string()}}, false},
      {{{"path", (mode / "Exports" / ".." / "outside.png").string()}}, false},
      {{{"path", (mode / "Exports" / "missing.png").string()}}, false},
      {{{"path", 7}}, false},
      {Json::object(), false},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(test::outcome_of([&] { accepted_export_path(item.answer, mode); }),
              (item.accepted ? test::Outcome{} : test::Outcome{"RuntimeError", escaped}))
        << item.answer;
  }
}

// A page stand-in that answers from a table and records each request.
struct FakePage {
  // Unless a test replaces it, the page answers 200 with an empty object, which storage_api
  // accepts when no status or code is given.
  PageAnswer answer{200, Json::object()};
  std::vector<std::string> paths;
  bool slow = false;
  // The returned function keeps a pointer to this page, so the page must outlive it. In return,
  // changes to answer or slow made between calls take effect at once.
  PagePost post() {
    return [this](std::string_view path, const Json&, CheckClock::time_point deadline) {
      // Recorded before any wait, so paths also counts requests whose answer comes too late.
      paths.emplace_back(path);
      if (slow) std::this_thread::sleep_until(deadline);
      return answer;
    };
  }
};

TEST(StorageApi, CallsOnlyItsNineRoutesWithinTheDeadline) {
  const auto later = CheckClock::now() + std::chrono::minutes(5);
  FakePage page;
  for (const std::string path :
       {"/api/image/specs", "/api/export-result", "/api/workflow/from-image", "/api/generation/export/remove",
        "/api/generation/export/restore", "/api/storage/plan", "/api/kiv-account/managed/delivery-inbox",
        "/api/kiv-account/managed/delivery-inbox/qualification-storage-run/dismiss-queue",
        "/api/kiv-account/managed/delivery-inbox/qualification-storage-run/library-visibility"}) {
    EXPECT_EQ(test::outcome_of([&] { storage_api(page.post(), path, Json::object(), later); }), test::Outcome{})
        << path;
  }
  const std::string refused = "Storage acceptance refused route or expired original deadline";
  // The count after the accepted routes. It has to stay the same through every refusal below,
  // which proves that the route and the deadline are checked before anything is sent.
  const size_t sent = page.paths.size();
  // The paths have to match exactly: a trailing slash, a query, a lost leading slash or other
  // letter case is enough to be refused. The run id is part of the route, so another run's inbox
  // entry is out of reach, and so is a path that climbs out with "..".
  for (const std::string path :
       {"/api/config", "/api/image/specs/", "/api/image/specs?x=1", "api/image/specs", "/API/IMAGE/SPECS",
        "/api/kiv-account/managed/delivery-inbox/other-run/dismiss-queue",
        "/api/kiv-account/managed/delivery-inbox/qualification-storage-run/../../../config", ""}) {
    EXPECT_EQ(test::outcome_of([&] { storage_api(page.post(), path, Json::object(), later); }),
              (test::Outcome{"RuntimeError", refused}))
        << path;
  }
  // A deadline already passed sends nothing.
  EXPECT_EQ(test::outcome_of([&] { storage_api(page.post(), "/api/storage/plan", Json::object(), CheckClock::now()); }),
            (test::Outcome{"RuntimeError", refused}));
  EXPECT_EQ(page.paths.size(), sent);
  // An answer that comes only once the deadline has passed fails as late.
  page.slow = true;
  // The deadline lies 20 ms ahead, so the request passes the first check and is sent. The page
  // then sleeps until that moment, which leaves the check after the answer to fail, with a message
  // of its own.
  EXPECT_EQ(test::outcome_of([&] {
              storage_api(page.post(), "/api/storage/plan", Json::object(),
                          CheckClock::now() + std::chrono::milliseconds(20));
            }),
            (test::Outcome{"RuntimeError", "Storage acceptance exceeded its original deadline"}));
}

TEST(StorageApi, ReturnsTheExpectedStatusAndCodeAndRefusesAnyOther) {
  const auto later = CheckClock::now() + std::chrono::minutes(5);
  const std::string differs = "Storage acceptance API status or category differs";
  const std::string plan = "/api/storage/plan";
  // An empty message marks a row that has to succeed. Status and code must both match: a 409 with
  // another code, with a number as its code, with none, or with a list as its body is refused, and
  // so is a 500 whose code is the expected "internal".
  const struct {
    PageAnswer answer;
    int status;
    std::optional<std::string_view> code;
    std::string message;
  } cases[] = {
      {{200, Json{{"moved", true}}}, 200, std::nullopt, ""},
      {{409, Json{{"code", "storage_ownership_unavailable"}}}, 409, "storage_ownership_unavailable", ""},
      {{409, Json{{"code", "storage_ownership_unavailable"}}}, 200, std::nullopt, differs},
      {{200, Json::object()}, 409, "storage_ownership_unavailable", differs},
      {{409, Json{{"code", "managed_delivery_inbox_unavailable"}}}, 409, "storage_ownership_unavailable", differs},
      {{409, Json::object()}, 409, "storage_ownership_unavailable", differs},
      {{409, Json{{"code", 409}}}, 409, "storage_ownership_unavailable", differs},
      {{409, Json::array({"storage_ownership_unavailable"})}, 409, "storage_ownership_unavailable", differs},
      {{500, Json{{"code", "internal"}}}, 409, "internal", differs},
  };
  for (const auto& item : cases) {
    FakePage page;
    page.answer = item.answer;
    Json value;
    const test::Outcome outcome = test::outcome_of(
        [&] { value = storage_api(page.post(), plan, Json::object(), later, item.status, item.code); });
    if (item.message.empty()) {
      EXPECT_EQ(outcome, test::Outcome{});
      // The whole body comes back, also for an expected 409, so a caller can go on to inspect a
      // refusal it asked for.
      EXPECT_EQ(value, item.answer.value);
    } else {
      EXPECT_EQ(outcome, (test::Outcome{"RuntimeError", item.message})) << item.answer.value.dump();
    }
  }
}

// A connected qualification profile served by the real application, with
// the page's requests sent straight to it.
struct ConnectedLaunch {
  // The order of the members matters: context is built from home, and service reads context while
  // it is set up. Destruction runs the other way, so the application is gone before its context
  // and its folder.
  test::TempDir home{"storage-home"};
  // HOME and both XDG folders point inside the temporary folder, so the launch does not touch the
  // profile of whoever runs the tests.
  std::optional<PackagedLaunchContext> context =
      packaged_launch_context("ui-connected", home / "smoke",
                              {{"HOME", (home / "home").string()},
                               {"XDG_DATA_HOME", (home / "home" / "data").string()},
                               {"XDG_CACHE_HOME", (home / "home" / "cache").string()}});
  // The application gets the location pointer, secret store, account client and legacy source that
  // the launch context prepared, so that it runs on the connected profile and not on the helper's
  // own folder.
  test::AppOnLoopback service{"storage-service", [this](server::AppOptions& options) {
                                options.data_root.reset();
                                options.locations_file = context->record->pointer;
                                options.account_secret_store = context->replacements.secret_store;
                                options.account_http_client = context->replacements.account_client;
                                options.legacy_scaffold_source = context->replacements.legacy_source;
                              }};
  // Answers a path listed in `refused` with 500 instead of sending it.
  std::set<std::string> refused;

  fs::path mode_folder() const { return context->record->root; }
  PagePost post() {
    return [this](std::string_view path, const Json& body, CheckClock::time_point) {
      // The 500 is made up here and never reaches the application, so its state stays as the
      // earlier requests left it.
      if (refused.contains(std::string(path))) return PageAnswer{500, Json{{"code", "refused_by_test"}}};
      // A new client for each request, so no connection state carries over. The deadline argument
      // is not used here: storage_api does the checking of time itself.
      auto client = test::loopback_client(service.port);
      const auto result = client.Post(std::string(path), core::to_compact_json(body), "application/json");
      if (!result) throw RuntimeError("Storage acceptance page request did not complete");
      return PageAnswer{result->status, core::parse_json(result->body)};
    };
  }
  // The services come from the running application's state, so the check works on the same objects
  // that answer the page's requests. Each run gets a new deadline of five minutes.
  Json run() {
    return check_storage_preservation(post(), storage_check_services_of(service.app->state()), *context->record,
                                      CheckClock::now() + std::chrono::minutes(5));
  }
  // The application's own inbox takes an item again, in its own folder.
  void expect_own_inbox_answers() {
    // Taken from the state at the moment of the call, so this is whatever inbox the application
    // holds once the acceptance has ended.
    managed::ManagedDeliveryInbox& inbox = *service.app->state().managed_delivery_inbox;
    Json item = storage_inbox_item(Json{{"path", "unused"}});
    // A run id other than the acceptance's own, so the item found below can only be the one staged
    // here.
    item["run_id"] = "after-the-acceptance";
    EXPECT_NO_THROW(inbox.stage(item));
    EXPECT_TRUE(fs::is_regular_file(inbox.root() / "index.json"));
    EXPECT_TRUE(inbox.find("after-the-acceptance", "packaged-fixture").has_value());
  }
};

// The regular files of `folder`, by name, the export lock left out.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> found;
  // The walk is recursive and names are relative to the folder, so a file left behind in a
  // subfolder shows up in the list as well, with its subfolder in the name.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().filename() != ".kiv-export.lock") {
      found.push_back(fs::relative(entry.path(), folder).string());
    }
  }
  // Directory iteration has no specified order, and the tests compare the list as a whole.
  std::sort(found.begin(), found.end());
  return found;
}

TEST(StorageAcceptance, PreservesEveryFileAndAnswersBothCorruptionsWithTypedRefusals) {
  ConnectedLaunch launch;
  const Json record = launch.run();
  // "frozen" is false because the acceptance runs here inside a test program. The receipt
  // validator demands true, so this record would not pass it as it stands.
  EXPECT_EQ(record, Json::parse(R"({
    "schema": "kiv-windows-storage-v1", "ok": true, "collision_preserved": true,
    "same_png_finalization": true, "older_file_preserved": true, "explicit_overwrite": true,
    "invalid_utf8": [
      {"location": "retained", "typed_refusals": 4, "bytes_preserved": true},
      {"location": "index", "typed_refusals": 4, "bytes_preserved": true}],
    "synthetic_inputs_only": true, "paid_calls": false, "frozen": false})"));
  // Two exports (the overwrite replaced the first), no temporary left.
  // The first export is back in place (nothing left among the removed
  // generations), and the overwrite replaced it rather than adding a file.
  EXPECT_EQ(files_in(launch.mode_folder() / "Exports"),
            (std::vector<std::string>{"qualification-storage.png", "qualification-storage_1.png"}));
  // The finalised export is recorded in the application's own provenance
  // register: the service itself knows the file as its own export.
  const fs::path second = launch.mode_folder() / "Exports" / "qualification-storage_1.png";
  // The workflow is read back from the file on disk, so the name checked below is what was really
  // embedded in the PNG and not what a response claimed.
  const std::optional<Json> embedded = image_io::read_workflow_metadata(second, true);
  ASSERT_TRUE(embedded.has_value());
  EXPECT_EQ((*embedded)["name"], "Finalized Workflow 1");
  EXPECT_EQ(launch.service.app->state().export_provenance->classify(second, *embedded), "local");
  // The corrupted records are exactly as the acceptance left them.
  const fs::path retained = launch.mode_folder() / "qualification-storage-retained";
  EXPECT_EQ(test::slurp(retained / "retained-outputs" / (core::sha256_hex("qualification-storage-run") + ".json")),
            "\xFF\xFE");
  // The second corruption hits the index in a folder of its own, apart from the retained record,
  // so each case is staged separately.
  EXPECT_EQ(test::slurp(launch.mode_folder() / "qualification-storage-index" / "index.json"), "\xFF\xFE");
  launch.expect_own_inbox_answers();
  // The acceptance owns its source folder: a second run refuses to reuse it.
  EXPECT_EQ(test::outcome_of([&] { launch.run(); }).kind, "OSError");
}

TEST(StorageAcceptance, AFailedCorruptionCasePutsTheApplicationsInboxBack) {
  ConnectedLaunch launch;
  // This route belongs to the corruption cases, so the run gets through the export steps and
  // breaks off while the inbox is under test.
  launch.refused.insert("/api/kiv-account/managed/delivery-inbox/qualification-storage-run/library-visibility");
  EXPECT_EQ(test::outcome_of([&] { launch.run(); }),
            (test::Outcome{"RuntimeError", "Storage acceptance API status or category differs"}));
  // The run ended in a throw, so the application's inbox can only answer here if it is put back on
  // the failure path too.
  launch.expect_own_inbox_answers();
}

TEST(StorageAcceptance, RunsOnlyInAConnectedProfileOutsideTheCombinedPhases) {
  ConnectedLaunch launch;
  // Changed after the launch is built, so the profile and the service are sound and the phase
  // alone causes the refusal.
  launch.context->record->combined_phase = "draw";
  EXPECT_EQ(test::outcome_of([&] { launch.run(); }),
            (test::Outcome{"RuntimeError",
                           "Storage acceptance requires the isolated connected profile and original deadline"}));
  // The acceptance would create its source folder under images. Its absence shows that the profile
  // is checked before anything is written.
  EXPECT_FALSE(fs::exists(launch.service.app->state().paths->images / "qualification-storage"));
}

}  // namespace
}  // namespace tessary::qualification
