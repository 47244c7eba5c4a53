// The private profile of a visible qualification launch: what each mode
// writes, what stays out of the process environment, the refusals made
// before anything starts, and the fixture account service the launch's
// real account client talks to.
#include "qualification/launch_probe_context.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "account/kiv_account_client.hpp"
#include "core/byte_encoding.hpp"
#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "net/http_client.hpp"
#include "settings/settings_document.hpp"
#include "support/json_http.hpp"
#include "support/loopback_client.hpp"
#include "support/test_support.hpp"

namespace tessary::qualification {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Thirty-two lowercase hex characters. CombinedRoot puts them in the directory name and receipt_of
// in the receipts, so the two agree unless a case changes one on purpose.
constexpr std::string_view NONCE = "0123456789abcdef0123456789abcdef";

Json read_json(const fs::path& path) { return core::parse_json(test::slurp(path)); }

// An environment whose ordinary profile lies under `home`.
storage::EnvironmentMap environment_at(const fs::path& home) {
  // The data and cache homes are given explicitly, so the ordinary locations always fall inside
  // the temporary directory and do not depend on the account that runs the test.
  return {{"HOME", home.string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()}};
}

// Both modes share one root and one ordinary environment, and each gets a subfolder named after
// its mode. Running them through the same checks leaves the version numbers and the stored refresh
// token as the only expected differences.
TEST(LaunchProbeContext, FreshAndConnectedProfilesDifferOnlyInTheAccountAndOnboarding) {
  test::TempDir dir;
  const auto environment = environment_at(dir / "home");
  const char* review_before = std::getenv("KIV_MANAGED_REVIEW");
  for (const bool connected : {false, true}) {
    const std::string mode = connected ? "ui-connected" : "ui-fresh";
    SCOPED_TRACE(mode);
    auto context = packaged_launch_context(mode, dir / "smoke", environment);
    ASSERT_TRUE(context.has_value());
    // The path is resolved after the call because fs::canonical needs an existing path, and the
    // test never creates the root itself. Resolving links also makes it comparable with the paths
    // the record holds.
    const fs::path folder = fs::canonical(dir / "smoke") / mode;
    EXPECT_EQ(context->record->root, folder);
    EXPECT_EQ(context->record->pointer, folder / "locations.json");
    EXPECT_EQ(context->record->credential_store, "isolated-fixture");
    const Json pointer = read_json(folder / "locations.json");
    EXPECT_EQ(pointer["tessary_data"], (folder / "Tessary Data").string());
    EXPECT_EQ(pointer["transient"], (folder / "Cache").string());
    const Json config = read_json(folder / "Tessary Data" / "config.json");
    EXPECT_EQ(config["default_output_dir"], (folder / "Exports").string());
    EXPECT_EQ(config["notify_on_finish"], false);
    EXPECT_EQ(config["notify_sound"], false);
    // The fresh profile starts at 0 for both versions, while the connected one carries the current
    // constants. A raised constant therefore needs no change here.
    EXPECT_EQ(config["onboarding_version_completed"], connected ? settings::CURRENT_ONBOARDING_VERSION : 0);
    EXPECT_EQ(config["beta_terms_version_accepted"], connected ? settings::CURRENT_BETA_TERMS_VERSION : 0);
    // The raw bytes are compared, so the closing newline is part of what is expected.
    EXPECT_EQ(test::slurp(folder / "Tessary Data" / "presets.json"), "{}\n");

    auto& secrets = *context->replacements.secret_store;
    EXPECT_EQ(secrets.get(ACCOUNT_REFRESH_SECRET),
              connected ? std::optional<std::string>(fixture_refresh_token()) : std::nullopt);
    // The legacy path is named but must not be there. Checking both shows that setting up the
    // profile does not create the folder along the way.
    EXPECT_EQ(context->replacements.legacy_source, folder / "AbsentLegacy");
    EXPECT_FALSE(fs::exists(folder / "AbsentLegacy"));
    const auto& values = context->replacements.environment;
    EXPECT_EQ(values.at("KIV_MANAGED_REVIEW"), "0");
    EXPECT_EQ(values.at("KIV_MODEL_CACHE"), (folder / "Cache" / "models").string());
    EXPECT_EQ(values.at("HF_HOME"), (folder / "Cache" / "huggingface").string());
    EXPECT_EQ(values.at("TORCH_HOME"), (folder / "Cache" / "torch").string());
    // Unlike the legacy folder, the model cache has to exist by the time the context is returned.
    EXPECT_TRUE(fs::is_directory(folder / "Cache" / "models"));
    // The values are the launcher's to set before any thread starts: the
    // context itself never touches the process environment.
    const char* review_now = std::getenv("KIV_MANAGED_REVIEW");
    // Only whether the variable is set is compared, against the reading taken before the loop. If
    // it was unset then, getenv must still return null here, although the replacement map already
    // holds "0".
    EXPECT_EQ(review_now == nullptr, review_before == nullptr);
    // The account client goes to the fixture server by its IP literal.
    ASSERT_TRUE(context->replacements.account_client);
    const auto& endpoints = context->replacements.account_client->endpoints();
    // The port follows this prefix and is not fixed, so only the beginning of the origin can be
    // compared.
    EXPECT_TRUE(endpoints.account.origin.starts_with("http://127.0.0.1:")) << endpoints.account.origin;
    EXPECT_EQ(endpoints.account.website_origin, endpoints.account.origin);
    EXPECT_TRUE(endpoints.allow_loopback_http);
  }
}

// A mode outside the visible set is no error: the result is simply empty. A visible mode without a
// root is an error and throws.
TEST(LaunchProbeContext, ModesOutsideTheVisibleOnesGetNoContextAndAVisibleOneNeedsARoot) {
  test::TempDir dir;
  // The comparison is exact, so "UI-FRESH" gets nothing although "ui-fresh" is a visible mode.
  for (const char* mode : {"", "1", "nodes", "ui-other", "UI-FRESH"}) {
    EXPECT_FALSE(packaged_launch_context(mode, dir.path(), {}).has_value()) << mode;
  }
  EXPECT_EQ(test::outcome_of([] { packaged_launch_context("ui-fresh", std::nullopt, {}); }).message,
            "Visible qualification requires an isolated profile");
}

// The order matters here: the refusals are tried while the root is unused, then one call succeeds,
// and the last two calls rely on the profile that call left behind.
TEST(LaunchProbeContext, TheExistingStarterProfileIsFreshPrivateAndOutsideTheOrdinaryProfile) {
  test::TempDir dir;
  const auto environment = environment_at(dir / "home");
  EXPECT_EQ(test::outcome_of([&] { existing_starter_context(std::nullopt, environment); }).message,
            "Existing-account qualification needs an isolated profile");
  // The ordinary Library, the ordinary cache, and a Library the user moved.
  const fs::path moved = dir / "moved-library";
  // This file in the ordinary profile points the Library at a folder outside home. The third
  // refused path below can only be recognised by reading it, since nothing in the path itself lies
  // under the ordinary locations.
  test::spit_with_parents(dir / "home" / "data" / "Kiv" / "locations.json",
                          core::to_compact_json(Json{{"tessary_data", moved.string()}}));
  // Each path lies below a protected folder and is not equal to it, so the refusal has to cover
  // descendants too.
  for (const fs::path& inside : {dir / "home" / "data" / "Kiv" / "Tessary Data" / "smoke",
                                 dir / "home" / "cache" / "Kiv" / "smoke", moved / "smoke"}) {
    SCOPED_TRACE(inside.string());
    const auto refused = test::outcome_of([&] { existing_starter_context(inside, environment); });
    EXPECT_EQ(refused.message, "Qualification cannot use the normal Library or cache");
    // The refusal must come before any folder is made, or a rejected launch would leave traces in
    // the user's own Library or cache.
    EXPECT_FALSE(fs::exists(inside));
  }

  const auto context = existing_starter_context(dir / "smoke", environment);
  const fs::path profile = fs::canonical(dir / "smoke") / "ui-existing-starter";
  EXPECT_EQ(context.record->mode, "ui-existing-starter");
  EXPECT_EQ(context.record->root, profile);
  // The mask keeps the permission bits only, so the comparison is with exactly 0700: full access
  // for the owner and none for group or others.
  EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);
  const Json config = read_json(profile / "Tessary Data" / "config.json");
  // The profile is new on disk but already carries the current versions, like the connected one
  // and unlike the fresh one.
  EXPECT_EQ(config["onboarding_version_completed"], settings::CURRENT_ONBOARDING_VERSION);
  EXPECT_EQ(config["beta_terms_version_accepted"], settings::CURRENT_BETA_TERMS_VERSION);
  EXPECT_EQ(config["default_output_dir"], (profile / "Exports").string());
  // The user's own credential store and account service stay in use.
  EXPECT_FALSE(context.replacements.secret_store);
  EXPECT_FALSE(context.replacements.account_client);
  // With no fixture transport in the record, there is no local account service behind this launch.
  EXPECT_FALSE(context.record->transport);
  EXPECT_EQ(context.replacements.legacy_source, profile / "AbsentLegacy");
  EXPECT_EQ(context.replacements.environment.at("KIV_MANAGED_REVIEW"), "0");

  // The call above already created the mode folder under this root, so the same arguments that
  // succeeded once are now refused.
  EXPECT_EQ(test::outcome_of([&] { existing_starter_context(dir / "smoke", environment); }).message,
            "Qualification needs a fresh profile");
  // Through the dispatcher too.
  EXPECT_EQ(
      test::outcome_of([&] { packaged_launch_context("ui-existing-starter", dir / "smoke", environment); }).message,
      "Qualification needs a fresh profile");
}

// A combined launch's owned profile: <dir>/kiv-combined-persistence-<nonce>/profile.
struct CombinedRoot {
  test::TempDir dir{"combined"};
  // Members are initialised in declaration order: dir, then parent from dir, then profile from
  // parent. Moving one of these lines up would build a path from a member that does not exist yet.
  fs::path parent = dir / ("kiv-combined-persistence-" + std::string(NONCE));
  fs::path profile = parent / "profile";
  CombinedRoot() {
    fs::create_directories(profile);
    // Directories are created subject to the umask, which often leaves group and other bits.
    // Replacing them with 0700 gives a root that passes the ownership check, so each case can
    // break one thing only.
    fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace);
  }
  // Only the path is computed. The folder stays absent until a phase or prior_receipt creates it,
  // which matters because the drawing phase refuses a used folder.
  fs::path mode_folder() const { return profile / "ui-connected"; }
  // Plays the part of an earlier phase by leaving its receipt as combined-<phase>.json, creating
  // the mode folder if needed. The text is written as given, so cases can supply broken receipts.
  void prior_receipt(std::string_view phase, const std::string& text) const {
    fs::create_directories(mode_folder());
    test::spit(mode_folder() / ("combined-" + std::string(phase) + ".json"), text);
  }
};

// Builds the three fields a restart compares. With the default ok and the shared nonce the receipt
// is acceptable, and a case changes one argument to spoil it.
std::string receipt_of(std::string_view phase, std::string_view nonce, bool ok = true) {
  return core::to_compact_json(Json{{"ok", ok}, {"phase", phase}, {"nonce", nonce}});
}

// Each row starts from a valid CombinedRoot, lets arrange spoil one thing, and passes on the root
// that arrange returns. The six messages separate the stages of checking, so an expected message
// also tells which check must answer first.
TEST(CombinedFixtureProfile, EachRefusalComesBeforeTheServiceWithItsOwnMessage) {
  constexpr std::string_view PHASE = "Combined acceptance requires its connected fixture phase";
  constexpr std::string_view OWNED = "Combined acceptance requires its owned private profile";
  constexpr std::string_view OWNERSHIP = "Combined fixture directory ownership differs";
  constexpr std::string_view FRESH = "Combined drawing phase requires a fresh fixture";
  constexpr std::string_view PRIOR = "Combined restart requires its prior successful native receipt";
  constexpr std::string_view DIFFERS = "Combined prior native receipt differs";
  struct Case {
    const char* name;
    std::string mode = "ui-connected";
    std::string phase = "draw";
    // May change the directories on disk and returns the root to hand over. An empty optional
    // stands for a launch given no root at all.
    std::function<std::optional<fs::path>(const CombinedRoot&)> arrange;
    std::string_view refusal;
  };
  // Leaves the valid profile untouched, for rows where the mode, the phase or an absent receipt is
  // the reason for refusal.
  const auto root_of = [](const CombinedRoot& root) { return std::optional<fs::path>(root.profile); };
  // This receipt is acceptable in content. The rows that use it differ only in file size or file
  // type, so its text cannot be what causes their refusal.
  const std::string padded = receipt_of("draw", NONCE);
  const Case cases[] = {
      {"an unknown phase", "ui-connected", "paint", root_of, PHASE},
      {"the fresh mode", "ui-fresh", "draw", root_of, PHASE},
      {"no root", "ui-connected", "draw", [](const CombinedRoot&) { return std::optional<fs::path>(); }, PHASE},
      {"a relative root", "ui-connected", "draw",
       [](const CombinedRoot&) { return std::optional<fs::path>("kiv/profile"); }, OWNED},
      {"a root not named profile", "ui-connected", "draw",
       [](const CombinedRoot& root) {
         // The folder exists inside the accepted parent, which leaves its own name as the only
         // difference.
         fs::create_directories(root.parent / "other");
         return std::optional<fs::path>(root.parent / "other");
       },
       OWNED},
      {"a parent of another name", "ui-connected", "draw",
       [](const CombinedRoot& root) {
         // The suffix is not the 32 hex characters of a nonce. The parent and its profile folder
         // are both created, so a missing directory cannot explain the refusal.
         fs::create_directories(root.dir / "kiv-combined-persistence-XYZ" / "profile");
         return std::optional<fs::path>(root.dir / "kiv-combined-persistence-XYZ" / "profile");
       },
       OWNED},
      {"a linked profile", "ui-connected", "draw",
       [](const CombinedRoot& root) {
         // The path keeps its right spelling and still leads to a directory, but its last part is
         // now a link. A check that followed links would accept it.
         fs::rename(root.profile, root.parent / "real");
         fs::create_directory_symlink(root.parent / "real", root.profile);
         return std::optional<fs::path>(root.profile);
       },
       OWNED},
      {"a parent with group bits", "ui-connected", "draw",
       [](const CombinedRoot& root) {
         // The mode changes from 0700 to 0750 while the owner stays the same, so group access
         // alone has to be enough for a refusal.
         fs::permissions(root.parent, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                         fs::perm_options::replace);
         return std::optional<fs::path>(root.profile);
       },
       OWNERSHIP},
      {"a parent of another user", "ui-connected", "draw",
       [](const CombinedRoot& root) {
         // The mode stays 0700 and only the owner changes. Giving a directory to another user
         // needs a privileged process, and the expectation reports it if the change itself failed.
         EXPECT_EQ(::chown(root.parent.c_str(), 65534, 65534), 0);
         return std::optional<fs::path>(root.profile);
       },
       OWNERSHIP},
      {"draw in a used folder", "ui-connected", "draw",
       [](const CombinedRoot& root) {
         // Settings left in the mode folder are enough to make it used, even without any receipt.
         test::spit_with_parents(root.mode_folder() / "Tessary Data" / "config.json", "{}");
         return std::optional<fs::path>(root.profile);
       },
       FRESH},
      {"draw after a fixture", "ui-connected", "draw",
       [](const CombinedRoot& root) {
         // A fixture file alone, without settings, counts as earlier use as well.
         test::spit_with_parents(root.mode_folder() / "combined-fixture.json", "{}");
         return std::optional<fs::path>(root.profile);
       },
       FRESH},
      {"a restart without its previous receipt", "ui-connected", "queued-restart", root_of, PRIOR},
      {"a restart after the wrong phase's receipt", "ui-connected", "preference-restart",
       [](const CombinedRoot& root) {
         // The phases form a chain: draw, queued-restart, preference-restart. This receipt is
         // valid but belongs two steps back, and the last phase asks for the one directly before
         // it.
         root.prior_receipt("draw", receipt_of("draw", NONCE));
         return std::optional<fs::path>(root.profile);
       },
       PRIOR},
      {"an empty previous receipt", "ui-connected", "queued-restart",
       [](const CombinedRoot& root) {
         // An empty file gets the message for a missing receipt and not the one for differing
         // content, so it is turned away before its text is judged.
         root.prior_receipt("draw", "");
         return std::optional<fs::path>(root.profile);
       },
       PRIOR},
      {"a previous receipt of 65,537 bytes", "ui-connected", "queued-restart",
       [padded](const CombinedRoot& root) {
         // Trailing spaces keep the JSON valid, so only the length is wrong. A receipt of n bytes
         // gets 65,537 - n spaces, one byte more than the largest size accepted in the next test.
         root.prior_receipt("draw", padded + std::string(65'537 - padded.size(), ' '));
         return std::optional<fs::path>(root.profile);
       },
       PRIOR},
      {"a linked previous receipt", "ui-connected", "queued-restart",
       [padded](const CombinedRoot& root) {
         test::spit(root.dir / "elsewhere.json", padded);
         fs::create_directories(root.mode_folder());
         // The link leads to an acceptable receipt. It is refused for being a link, whatever its
         // target holds.
         fs::create_symlink(root.dir / "elsewhere.json", root.mode_folder() / "combined-draw.json");
         return std::optional<fs::path>(root.profile);
       },
       PRIOR},
      {"a previous receipt of another nonce", "ui-connected", "queued-restart",
       [](const CombinedRoot& root) {
         // This nonce has the right length and alphabet, but it is not the one in the parent
         // directory's name.
         root.prior_receipt("draw", receipt_of("draw", "ffffffffffffffffffffffffffffffff"));
         return std::optional<fs::path>(root.profile);
       },
       DIFFERS},
      {"a failed previous receipt", "ui-connected", "queued-restart",
       [](const CombinedRoot& root) {
         // Phase and nonce match here, so a false ok must be enough to stop the restart.
         root.prior_receipt("draw", receipt_of("draw", NONCE, false));
         return std::optional<fs::path>(root.profile);
       },
       DIFFERS},
      {"a previous receipt that is no JSON", "ui-connected", "queued-restart",
       [](const CombinedRoot& root) {
         // The text is short and not empty, so it passes the size limits. The parse failure must
         // surface as the usual message and not as the parser's own error.
         root.prior_receipt("draw", "{ok");
         return std::optional<fs::path>(root.profile);
       },
       DIFFERS},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    // A new root for every row keeps links, permissions and receipts of one case from reaching the
    // next.
    CombinedRoot root;
    const auto given = entry.arrange(root);
    // The arrangement is finished before this call, so only an exception from the function under
    // test is turned into the message compared below.
    const auto refused = test::outcome_of([&] { combined_fixture_profile(entry.mode, given, entry.phase); });
    EXPECT_EQ(refused.message, entry.refusal);
  }
}

// Walks the three phases in their real order, with the test writing the receipt each restart looks
// for. Every step uses the same root, so the steps cannot be reordered.
TEST(CombinedFixtureProfile, APhaseAcceptsItsOwnedProfileAndAPreviousReceiptAtTheCap) {
  CombinedRoot root;
  // The constructor made only the profile folder, so this call must create the mode folder as well
  // as return it.
  EXPECT_EQ(combined_fixture_profile("ui-connected", root.profile, "draw"), root.mode_folder());
  EXPECT_EQ(fs::status(root.mode_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string receipt = receipt_of("draw", NONCE);
  // Padded to exactly 65,536 bytes, the receipt is still accepted, while the table above refuses
  // 65,537. The limit is therefore inclusive.
  root.prior_receipt("draw", receipt + std::string(65'536 - receipt.size(), ' '));
  EXPECT_EQ(combined_fixture_profile("ui-connected", root.profile, "queued-restart"), root.mode_folder());
  root.prior_receipt("queued-restart", receipt_of("queued-restart", NONCE));
  EXPECT_EQ(combined_fixture_profile("ui-connected", root.profile, "preference-restart"), root.mode_folder());

  // Through the launch context: a restart keeps the settings the draw saved.
  test::spit_with_parents(root.mode_folder() / "Tessary Data" / "config.json", R"({"notify_sound": true})");
  // The phase reaches the launch context through the environment map, not as an argument. The
  // receipt of the queued restart written above is what lets this phase through.
  const auto context = packaged_launch_context("ui-connected", root.profile,
                                               {{"KIV_UI_COMBINED_ACCEPTANCE_PHASE", "preference-restart"}});
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->record->combined_phase, "preference-restart");
  // The file is compared byte for byte. Had the launch written its usual defaults, notify_sound
  // would be false, as in the first test.
  EXPECT_EQ(test::slurp(root.mode_folder() / "Tessary Data" / "config.json"), R"({"notify_sound": true})");
}

// The same requests go to both variants of the service. The list of paths is compared at the end
// of each pass, so adding or moving a request here means changing that list too.
TEST(FixtureAccountTransport, AnswersItsTableByPathAndRecordsEveryPath) {
  for (const bool combined : {false, true}) {
    SCOPED_TRACE(combined ? "combined" : "plain");
    FixtureAccountTransport transport(combined);
    ASSERT_TRUE(transport.origin().starts_with("http://127.0.0.1:"));
    const int port = std::stoi(transport.origin().substr(transport.origin().rfind(':') + 1));
    auto client = test::loopback_client(port);

    const auto refresh = test::answer_of(client.Post("/v1/device-sessions/refresh", "{}", "application/json"));
    EXPECT_EQ(refresh.status, 200);
    const Json tokens = core::parse_json(refresh.body);
    EXPECT_EQ(tokens["refresh_token"], fixture_refresh_token());
    const std::string access = tokens["access_token"];
    if (combined) {
      // The combined token has parts separated by dots, and the middle one is cut out. For
      // "aa.bbb.c" the dots are at 2 and 6, so 6 - 2 - 1 = 3 characters are taken from index 3.
      const auto first = access.find('.');
      const auto second = access.find('.', first + 1);
      std::string middle = access.substr(first + 1, second - first - 1);
      // The part uses the URL-safe alphabet without padding, so both are turned back into ordinary
      // base64 before decoding. A part of 70 characters, for example, gets two '=' to reach 72.
      std::replace(middle.begin(), middle.end(), '-', '+');
      std::replace(middle.begin(), middle.end(), '_', '/');
      while (middle.size() % 4 != 0) middle += '=';
      // The whole object is compared, so the payload may hold the account id and nothing else.
      EXPECT_EQ(core::parse_json(*core::base64_decode_strict(middle)), Json({{"account_id", COMBINED_ACCOUNT}}));
    } else {
      EXPECT_EQ(access, FIXTURE_ACCESS_TOKEN);
    }
    const auto summary = test::answer_of(client.Get("/v1/account/summary"));
    EXPECT_EQ(core::parse_json(summary.body)["data"]["account"]["id"],
              combined ? std::string(COMBINED_ACCOUNT) : "packaged-fixture");

    const auto output = test::answer_of(client.Get("/v1/managed/runs/output?run_id=packaged-fixture"));
    EXPECT_EQ(output.status, 200);
    EXPECT_EQ(output.body, "Packaged managed transport fixture.");
    // Pins the length in the test itself. The Content-Length header here and the byte_count values
    // in the download tests depend on the same 35 bytes.
    EXPECT_EQ(output.body.size(), 35u);
    EXPECT_EQ(output.header("Content-Type"), "text/plain");
    EXPECT_EQ(output.header("Content-Length"), "35");
    // The header carries the hash in base64, while a failure prints the hash of the received body
    // in hex. A changed fixture body needs a new value here as well as a new length.
    EXPECT_EQ(output.header("Digest"), "sha-256=O3feC0HkqjZcBfWvHPQe7jt6SA14RMPrl0TJxQfcutM=")
        << "sha-256 of the body: " << core::sha256_hex(output.body);

    // The two diagnostics routes belong to the combined variant only. The plain one must answer
    // them like any unknown path.
    const auto capabilities = test::answer_of(client.Get("/v1/diagnostics/capabilities"));
    const auto reports = test::answer_of(client.Post("/v1/diagnostics/reports", "{}", "application/json"));
    if (combined) {
      EXPECT_EQ(capabilities.status, 200);
      EXPECT_EQ(capabilities.header("X-Kiv-Diagnostic-Notice"), "alert-context-v2");
      // This 503 is a planned answer with its own code, which sets it apart from the 404 of a path
      // the table does not know.
      EXPECT_EQ(reports.status, 503);
      EXPECT_EQ(core::parse_json(reports.body), Json({{"code", "synthetic_offline"}}));
    } else {
      EXPECT_EQ(capabilities.status, 404);
      EXPECT_EQ(reports.status, 404);
    }
    // The query must be dropped: "secret=1" may appear neither in the reply nor in the recorded
    // paths.
    const auto stray = test::answer_of(client.Get("/v1/other?secret=1"));
    EXPECT_EQ(stray.status, 404);
    EXPECT_EQ(stray.body, "Unexpected fixture request: /v1/other");

    // Comparing the full list fixes the order and shows that requests answered with 404 are
    // recorded too.
    EXPECT_EQ(transport.requests(),
              (std::vector<std::string>{"/v1/device-sessions/refresh", "/v1/account/summary", "/v1/managed/runs/output",
                                        "/v1/diagnostics/capabilities", "/v1/diagnostics/reports", "/v1/other"}));
  }
}

TEST(FixtureAccountTransport, TheRealAccountClientSignsInAndFetchesTheManagedFixture) {
  test::TempDir dir;
  FixtureAccountTransport transport(false);
  // Endpoints and HTTP client both come from the transport, so the client talks to the local
  // service. The seeded secret store takes the place of an interactive sign-in.
  account::KivAccountClient client({.enabled = true,
                                    .secret_store = std::make_shared<FixtureSecrets>(true),
                                    .endpoints = transport.client()->endpoints(),
                                    .client = transport.client(),
                                    .fingerprint = std::string(64, 'a')});
  EXPECT_TRUE(client.connected());
  const Json download = client.download_managed_output("packaged-fixture", "text/plain", dir / "Delivery");
  EXPECT_EQ(download["byte_count"], 35);
  EXPECT_TRUE(download["sha256"].is_string());
  // The file is read from the path the client reports, which checks that path along with the saved
  // content.
  EXPECT_EQ(test::slurp(download["path"].get<std::string>()), MANAGED_FIXTURE_BODY);
  const auto paths = transport.requests();
  // The refresh may happen at any point before the download, so its position is left open. Only
  // the output request has a fixed place, at the end.
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/v1/device-sessions/refresh"), paths.end());
  EXPECT_EQ(paths.back(), "/v1/managed/runs/output");
}

}  // namespace
}  // namespace tessary::qualification
