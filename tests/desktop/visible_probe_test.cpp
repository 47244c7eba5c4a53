// The visible qualification launches of the installed program on a virtual
// display: the receipts of a fresh, a connected and an existing-starter
// launch, the capture of the Kiv window, an injected failure, and the starts
// refused before any window opens.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "diagnostics/automatic_diagnostic_runtime.hpp"
#include "qualification/storage_preservation_check.hpp"
#include "storage/sqlite_connection.hpp"
#include "support/combined_page.hpp"
#include "support/desktop_launch.hpp"
#include "support/test_support.hpp"

namespace tessary::desktop::visible_probe_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// A launch ends by its probe well within this on a busy machine.
constexpr auto LAUNCH_BUDGET = 200s;

struct Pixel {
  int red = -1, green = -1, blue = -1;
  bool operator==(const Pixel&) const = default;
};

struct Picture {
  int width = 0;
  int height = 0;
  Pixel centre;
};

Picture picture_of(const fs::path& png) {
  GError* error = nullptr;
  GdkPixbuf* pixels = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (pixels == nullptr) {
    ADD_FAILURE() << "not a picture: " << (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return {};
  }
  Picture picture{gdk_pixbuf_get_width(pixels), gdk_pixbuf_get_height(pixels), {}};
  const guchar* data = gdk_pixbuf_get_pixels(pixels);
  const int stride = gdk_pixbuf_get_rowstride(pixels);
  const int channels = gdk_pixbuf_get_n_channels(pixels);
  const guchar* at = data + (picture.height / 2) * stride + (picture.width / 2) * channels;
  picture.centre = {at[0], at[1], at[2]};
  g_object_unref(pixels);
  return picture;
}

class VisibleProbe : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new test::TempDir("tessary-probe-install");
    const std::string command = std::string(TESSARY_CMAKE) + " --install '" + TESSARY_BUILD_DIR + "' --prefix '" +
                                prefix_->path().string() + "' > '" + (prefix_->path() / "install.log").string() +
                                "' 2>&1";
    installed_ = std::system(command.c_str()) == 0;
    test::set_launched_program((prefix_->path() / "bin" / "tessary").string());
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(installed_) << test::slurp(prefix_->path() / "install.log"); }

  static fs::path web() { return prefix_->path() / "share" / "tessary" / "web"; }

  // A page of one colour that shows the application shell.
  static void serve_shell_page(const std::string& colour) {
    test::spit(web() / "index.html",
               "<!doctype html><html><head><meta charset='utf-8'><title>fixture</title></head>"
               "<body style='margin:0;height:100vh;background:" +
                   colour + "'><main class='tessary-shell'></main></body></html>");
  }
  static void restore_shipped(const std::string& name) {
    fs::copy_file(fs::path(TESSARY_SOURCE_ROOT) / "web" / name, web() / name, fs::copy_options::overwrite_existing);
  }

  struct Run {
    int status = -1;
    std::string stderr_text;
  };
  // One qualification launch in `mode`; its receipt is `report`.
  Run launch(const std::string& mode, const fs::path& root, const fs::path& report,
             std::vector<std::string> extra = {}) {
    extra.push_back("KIV_SMOKE_TEST=" + mode);
    extra.push_back("KIV_SMOKE_ROOT=" + root.string());
    extra.push_back("KIV_SMOKE_REPORT=" + report.string());
    test::DesktopLaunch program(dir_.path(), {"--port", "0"}, std::move(extra), test::LaunchDisplay::session);
    Run run;
    run.status = program.wait(LAUNCH_BUDGET);
    run.stderr_text = program.stderr_text();
    return run;
  }

  // One launch that must end normally, and its receipt.
  Json receipt_of_launch(const std::string& mode, const fs::path& root, const fs::path& report,
                         std::vector<std::string> extra = {}) {
    const Run run = launch(mode, root, report, std::move(extra));
    EXPECT_EQ(run.status, 0) << run.stderr_text;
    return fs::exists(report) ? core::parse_json(test::slurp(report)) : Json::object();
  }

  static inline test::TempDir* prefix_ = nullptr;
  static inline bool installed_ = false;
  test::TempDir dir_{"visible-probe"};
};

Json receipt_at(const fs::path& path) { return core::parse_json(test::slurp(path)); }

TEST_F(VisibleProbe, AFreshLaunchReachesTheShellWritesItsReceiptAndCapturesTheKivWindow) {
  serve_shell_page("rgb(40, 100, 200)");
  // An older installation's workflow in the user's home: the launch's
  // migration reads a folder of its own, so nothing of it is taken.
  test::spit_with_parents(dir_ / "home" / ".tessary" / "graphs" / "from-the-user.json",
                          R"({"id": "from-the-user", "name": "Mine", "nodes": [], "edges": []})");
  const fs::path root = dir_ / "smoke";
  const fs::path report = dir_ / "ui-fresh.json";
  const Run run = launch("ui-fresh", root, report);
  restore_shipped("index.html");
  ASSERT_EQ(run.status, 0) << run.stderr_text;
  const Json receipt = receipt_at(report);
  EXPECT_EQ(receipt["mode"], "ui-fresh");
  EXPECT_EQ(receipt["ok"], true) << receipt.dump(2);
  EXPECT_EQ(receipt["errors"], Json::array());
  EXPECT_EQ(receipt["last_path"], "/");
  EXPECT_EQ(receipt["snapshot"]["shell"], true);
  EXPECT_EQ(receipt["credential_store"], "isolated-fixture");
  EXPECT_EQ(receipt["connected"], false);
  EXPECT_EQ(receipt["account_enabled"], true);
  EXPECT_FALSE(receipt.contains("managed_fixture"));
  EXPECT_EQ(receipt["requests"], Json::array());
  const fs::path folder = fs::canonical(root) / "ui-fresh";
  EXPECT_EQ(receipt["profile"], folder.string());
  // The trace saw the window's own requests, bootstrap and page included.
  const Json& rows = receipt["local_requests"];
  ASSERT_TRUE(rows.is_array());
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const Json& row) {
    return row["path"] == "/" && row["status"] == 200 && row["completed"] == true;
  })) << rows.dump();

  const Json config = receipt_at(folder / "Tessary Data" / "config.json");
  EXPECT_EQ(config["onboarding_version_completed"], 0);
  EXPECT_EQ(config["notify_on_finish"], false);
  EXPECT_EQ(receipt_at(folder / "locations.json")["tessary_data"], (folder / "Tessary Data").string());
  EXPECT_EQ(test::slurp(folder / "Tessary Data" / "presets.json"), "{}\n");
  EXPECT_FALSE(fs::exists(folder / "AbsentLegacy"));
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename().string().find("from-the-user"), std::string::npos) << entry.path();
  }

  // The Kiv window alone, at its size on a display without a window manager.
  ASSERT_EQ(receipt["screenshot"], "ui-fresh.png");
  const Picture capture = picture_of(dir_ / "ui-fresh.png");
  EXPECT_EQ(capture.width, 1540);
  EXPECT_EQ(capture.height, 980);
  EXPECT_EQ(capture.centre, (Pixel{40, 100, 200}));
}

TEST_F(VisibleProbe, AConnectedLaunchSignsInAtTheFixtureServiceAndFetchesItsDelivery) {
  const fs::path root = dir_ / "smoke";
  const fs::path report = dir_ / "ui-connected.json";
  const Run run = launch("ui-connected", root, report);
  ASSERT_EQ(run.status, 0) << run.stderr_text;
  const Json receipt = receipt_at(report);
  EXPECT_EQ(receipt["ok"], true) << receipt.dump(2);
  EXPECT_EQ(receipt["connected"], true);
  EXPECT_EQ(receipt["credential_store"], "isolated-fixture");
  EXPECT_EQ(receipt["managed_fixture"], Json({{"validated", true}, {"byte_count", 35}}));
  const fs::path folder = fs::canonical(root) / "ui-connected";
  EXPECT_EQ(test::slurp(folder / "Delivery" / "managed-packaged-fixture.txt"), "Packaged managed transport fixture.");
  const Json& requests = receipt["requests"];
  EXPECT_NE(std::find(requests.begin(), requests.end(), "/v1/managed/runs/output"), requests.end());
  const Json config = receipt_at(folder / "Tessary Data" / "config.json");
  EXPECT_GE(config["onboarding_version_completed"].get<int>(), 1);
  EXPECT_GE(config["beta_terms_version_accepted"].get<int>(), 1);
  // Nothing reached the user's own keyring: the run had no session bus.

  // The storage acceptance ran through the page of the installed program,
  // and the release tooling's validator takes its receipt.
  EXPECT_EQ(receipt["storage_acceptance"]["frozen"], true) << receipt.dump(2);
  const Json validated = qualification::validate_storage_preservation_report(report);
  EXPECT_EQ(validated["typed_refusals"], 8);
  const Json& rows = receipt["local_requests"];
  for (const std::string path : {"/api/export-result", "/api/storage/plan",
                                 "/api/kiv-account/managed/delivery-inbox/qualification-storage-run/dismiss-queue"}) {
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const Json& row) {
      return row["path"] == path && row["completed"] == true;
    })) << path;
  }
}

TEST_F(VisibleProbe, TheSavedPoseSwitchRunsItsCheckAfterTheStorageAcceptance) {
  // A profile outside the Pose check's own: the check runs, and refuses it.
  const Json receipt = receipt_of_launch("ui-connected", dir_ / "smoke", dir_ / "ui-connected.json",
                                         {"KIV_UI_POSE_PERSISTENCE_CHECK=1"});
  EXPECT_EQ(receipt["ok"], false);
  EXPECT_EQ(receipt["errors"], Json::array({"Saved Pose qualification requires its owned connected profile"}))
      << receipt.dump(2);
  ASSERT_TRUE(receipt.contains("storage_acceptance"));
  EXPECT_EQ(receipt.at("storage_acceptance").value("ok", Json()), true);
  EXPECT_FALSE(receipt.contains("saved_pose_persistence"));
}

TEST_F(VisibleProbe, AnInjectedFailureIsReportedAfterTheShellShowed) {
  const Json receipt =
      receipt_of_launch("ui-fresh", dir_ / "smoke", dir_ / "ui-fresh.json", {"KIV_UI_PROBE_FORCE_FAILURE=1"});
  EXPECT_EQ(receipt["ok"], false);
  ASSERT_EQ(receipt["errors"].size(), 2u) << receipt.dump(2);
  EXPECT_EQ(receipt["errors"][0], "Injected native-window qualification failure");
}

TEST_F(VisibleProbe, TheExistingStarterRunsThePagesModuleOnceAndRefusesASecondRun) {
  const fs::path root = dir_ / "smoke";
  const fs::path report = dir_ / "starter.json";
  Run run = launch("ui-existing-starter", root, report);
  ASSERT_EQ(run.status, 0) << run.stderr_text;
  Json receipt = receipt_at(report);
  EXPECT_EQ(receipt["mode"], "ui-existing-starter");
  EXPECT_EQ(receipt["fresh_sign_in"], "pending");
  EXPECT_EQ(receipt["ok"], true) << receipt.dump(2);
  EXPECT_EQ(receipt["errors"], Json::array());
  EXPECT_EQ(receipt["profile"], (fs::canonical(root) / "ui-existing-starter").string());
  ASSERT_TRUE(receipt["workflows"].is_array());
  EXPECT_FALSE(receipt["workflows"].empty());

  run = launch("ui-existing-starter", root, report);
  EXPECT_EQ(run.status, 1);
  receipt = receipt_at(report);
  EXPECT_EQ(receipt["ok"], false);
  EXPECT_EQ(receipt["errors"], Json::array({"Kiv could not open.\n\nQualification needs a fresh profile"}));

  // A page module that throws: its error and the probe's verdict.
  test::spit(web() / "bundled_workflow_qualification.mjs",
             "export async function qualifyBundledWorkflows() { throw new Error('page module failed'); }\n");
  run = launch("ui-existing-starter", dir_ / "second", report);
  restore_shipped("bundled_workflow_qualification.mjs");
  ASSERT_EQ(run.status, 0) << run.stderr_text;
  receipt = receipt_at(report);
  EXPECT_EQ(receipt["ok"], false);
  EXPECT_EQ(receipt["errors"],
            Json::array({"page module failed", "Packaged bundled-workflow qualification did not pass"}));
}

// A combined profile of its own: <dir>/kiv-combined-persistence-<nonce>/profile.
fs::path combined_profile(const fs::path& dir, const std::string& nonce) {
  const fs::path parent = dir / ("kiv-combined-persistence-" + nonce);
  fs::create_directories(parent / "profile");
  fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace);
  return parent / "profile";
}

unsigned mode_bits(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

struct OutboxRow {
  std::string id;
  std::string account;
  std::string payload;
  std::string kind;
  bool sent = false;
};

std::vector<OutboxRow> outbox_of(const fs::path& mode_folder) {
  storage::SqliteConnection db(mode_folder / "Tessary Data" / std::string(diagnostics::OPTIONAL_DIAGNOSTICS_DATABASE),
                               {});
  auto query = db.prepare("SELECT id, account_id, payload, delivery_kind, receipt FROM reports ORDER BY id");
  std::vector<OutboxRow> rows;
  while (query.step()) {
    rows.push_back({query.text(0), query.optional_text(1).value_or(""), query.text(2),
                    query.optional_text(3).value_or(""), !query.is_null(4)});
  }
  return rows;
}

TEST_F(VisibleProbe, ThreeCombinedLaunchesKeepTheDrawingTheChoiceAndTheReportsOfOneProfile) {
  test::spit(web() / "index.html", std::string(test::COMBINED_PAGE));
  const std::string nonce = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  const fs::path profile = combined_profile(dir_.path(), nonce);
  const fs::path folder = profile / "ui-connected";
  std::map<std::string, Json> phases;
  for (const std::string phase : {"draw", "queued-restart", "preference-restart"}) {
    SCOPED_TRACE(phase);
    const fs::path report = dir_ / ("launch-" + phase + ".json");
    const Run run = launch("ui-connected", profile, report, {"KIV_UI_COMBINED_ACCEPTANCE_PHASE=" + phase});
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    const Json receipt = receipt_at(report);
    ASSERT_EQ(receipt["ok"], true) << receipt.dump(2);
    // The phase's own receipt is what the launch reported, private to the owner.
    const fs::path own = folder / ("combined-" + phase + ".json");
    EXPECT_EQ(receipt_at(own), receipt["combined_persistence"]);
    EXPECT_EQ(mode_bits(own), 0600u);
    EXPECT_EQ(receipt["combined_reopen_wait"]["sampled"], true);
    EXPECT_EQ(receipt["combined_reopen_wait"]["last"]["ready"], true);
    EXPECT_FALSE(receipt.contains("storage_acceptance"));
    phases[phase] = receipt["combined_persistence"];
  }
  restore_shipped("index.html");

  const Json& draw = phases["draw"];
  const Json& queued = phases["queued-restart"];
  const Json& preference = phases["preference-restart"];
  const std::string fixture_sha = core::sha256_hex(test::slurp(folder / "combined-fixture.json"));
  for (const Json* phase : {&draw, &queued, &preference}) {
    EXPECT_EQ((*phase)["nonce"], nonce);
    EXPECT_EQ((*phase)["fixture_sha256"], fixture_sha);
    EXPECT_EQ((*phase)["native_input"], "owned-gtk-events");
    EXPECT_EQ((*phase)["drawing_sha256"], draw["drawing_sha256"]);
    EXPECT_EQ((*phase)["reopened_canvas"]["ready"], true);
    EXPECT_EQ((*phase)["paid_calls"], false);
  }
  ASSERT_EQ(draw["trusted_pointer_downs"].size(), 6u);
  for (std::size_t index = 0; index < 6; ++index) {
    EXPECT_EQ(draw["trusted_pointer_downs"][index]["node"], index < 3 ? "scribble-white" : "scribble-connected");
    EXPECT_EQ(draw["trusted_pointer_downs"][index]["trusted"], true);
  }
  EXPECT_EQ(draw["notice_initially_unchecked"], true);
  EXPECT_EQ(draw["pre_choice_optional_requests"], 0);
  EXPECT_EQ(draw["report_status"], "queued");
  EXPECT_GE(draw["offline_attempts"].get<int>(), 1);
  EXPECT_EQ(queued["report_status_before"], "queued");
  EXPECT_EQ(queued["report_status_after"], "off");
  EXPECT_EQ(queued["preference_before"], true);
  EXPECT_EQ(queued["preference_after"], false);
  EXPECT_EQ(preference["report_status_before"], "off");
  EXPECT_EQ(preference["report_status_after"], "unavailable");
  EXPECT_EQ(preference["preference_after"], true);
  EXPECT_EQ(preference["manual_occurrence_id"], queued["manual_occurrence_id"]);
  EXPECT_EQ(preference["manual_consent_sha256"], queued["manual_consent_sha256"]);

  // The outbox keeps the one manual report, account-bound and without the
  // private text; the automatic one went with the opt-out.
  const std::vector<OutboxRow> rows = outbox_of(folder);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, queued["manual_occurrence_id"]);
  EXPECT_EQ(rows[0].kind, "manual");
  EXPECT_EQ(rows[0].account, "22345678-1234-4234-9234-123456789abc");
  EXPECT_FALSE(rows[0].sent);
  EXPECT_EQ(rows[0].payload.find("synthetic-private-content"), std::string::npos);
}

TEST_F(VisibleProbe, AFailedCombinedPhaseReportsItsStepAndWritesNoPhaseReceipt) {
  // A notice that comes checked already: the phase must refuse it.
  std::string page(test::COMBINED_PAGE);
  const std::string unchecked = "const choice = element('input', {type: 'checkbox'});\n  const action";
  ASSERT_NE(page.find(unchecked), std::string::npos);
  page.replace(page.find(unchecked), unchecked.size(),
               "const choice = element('input', {type: 'checkbox', checked: ''});\n  const action");
  test::spit(web() / "index.html", page);
  const fs::path profile = combined_profile(dir_.path(), "ffeeddccbbaa99887766554433221100");
  const fs::path report = dir_ / "launch-draw.json";
  const Run run = launch("ui-connected", profile, report, {"KIV_UI_COMBINED_ACCEPTANCE_PHASE=draw"});
  restore_shipped("index.html");
  ASSERT_EQ(run.status, 0) << run.stderr_text;
  const Json receipt = receipt_at(report);
  EXPECT_EQ(receipt["ok"], false);
  EXPECT_EQ(receipt["errors"], Json::array({"Actual optional notice was missing, hidden or preselected"}));
  EXPECT_FALSE(receipt.contains("combined_persistence"));
  EXPECT_FALSE(fs::exists(profile / "ui-connected" / "combined-draw.json"));
  // The next phase is refused before its window.
  const Run next =
      launch("ui-connected", profile, dir_ / "launch-queued.json", {"KIV_UI_COMBINED_ACCEPTANCE_PHASE=queued-restart"});
  EXPECT_EQ(next.status, 1);
  EXPECT_EQ(receipt_at(dir_ / "launch-queued.json")["errors"],
            Json::array({"Kiv could not open.\n\nCombined restart requires its prior successful native receipt"}));
}

TEST_F(VisibleProbe, StartsRefusedBeforeTheWindowWriteTheFailureReceiptAndExitOne) {
  struct Case {
    const char* name;
    std::string mode;
    fs::path root;
    std::vector<std::string> extra;
    std::string message;
  };
  const Case cases[] = {
      {"a profile inside the ordinary data folder",
       "ui-existing-starter",
       dir_ / "home" / "data" / "Kiv" / "Tessary Data",
       {},
       "Qualification cannot use the normal Library or cache"},
      {"a combined phase off its owned profile",
       "ui-connected",
       dir_ / "smoke",
       {"KIV_UI_COMBINED_ACCEPTANCE_PHASE=draw"},
       "Combined acceptance requires its owned private profile"},
      {"a combined phase of the fresh mode",
       "ui-fresh",
       dir_ / "smoke",
       {"KIV_UI_COMBINED_ACCEPTANCE_PHASE=draw"},
       "Combined acceptance requires its connected fixture phase"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    const fs::path report = dir_ / "refused.json";
    const Run run = launch(entry.mode, entry.root, report, entry.extra);
    EXPECT_EQ(run.status, 1) << run.stderr_text;
    EXPECT_EQ(receipt_at(report), Json({{"errors", {"Kiv could not open.\n\n" + entry.message}}, {"ok", false}}));
    EXPECT_NE(run.stderr_text.find(entry.message), std::string::npos) << run.stderr_text;
  }
}

}  // namespace
}  // namespace tessary::desktop::visible_probe_test
