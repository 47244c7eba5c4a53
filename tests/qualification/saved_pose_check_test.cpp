// The saved Pose check against a profile, fixture and stored results the
// test writes, with stand-in definitions of the Pose plug-in's two node
// types registered at the versions the build names.
#include "qualification/saved_pose_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "graph/node_builder.hpp"
#include "graph/node_definition.hpp"
#include "graph/node_registry.hpp"
#include "support/test_support.hpp"

namespace tessary::qualification {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::Json;

// Thirty-two lowercase hex digits. The profile folder's name and the fixture's nonce field both
// carry this text, and the tests below expect a refusal when the folder has a shorter or uppercase
// one, or when the fixture names another.
constexpr std::string_view POSE_NONCE = "0123456789abcdef0123456789abcdef";
// The same text goes into the fixture three times: once as keypoints_json and once in each node's
// textOutputs. Changing a single copy is enough for a refusal, as the "other keypoints" case
// shows.
const std::string KEYPOINTS = R"({"people":[{"pose_keypoints_2d":[0.5,0.25,1]}]})";

// The temporary stream is destroyed at the end of its statement, which flushes and closes the
// file, so the added bytes are in place for whoever opens it next.
void append_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// The stub Pose plug-in: its two node types at `version`.
std::unique_ptr<graph::NodeRegistry> pose_registry(const std::string& version) {
  auto registry = std::make_unique<graph::NodeRegistry>();
  for (const char* type : {"plugin.controlnet_pose.pose_extract", "plugin.controlnet_pose.pose_render"}) {
    registry->register_definition(
        graph::NodeBuilder(type, "Pose", "Pose")
            .output(graph::Port("image", graph::PortType::IMAGE, "Image"))
            .version(version)
            .handler([](graph::NodeContext&, const core::Mapping&, const core::Mapping&) -> core::Value {
              // Throwing keeps the stub honest: the definitions supply a type and a version, and a
              // check that tried to run a node would end in this error.
              throw RuntimeError("The stub runs no model.");
            })
            .build());
  }
  registry->close();
  return registry;
}

// A profile laid out as the verification tooling leaves it.
struct PoseProfile {
  // Members are initialised in the order they are declared and each path is built from the one
  // before it, so root, nonce_folder, mode_folder and image_store must stay in this order.
  test::TempDir root{"pose-check"};
  fs::path nonce_folder = root / ("kiv-pose-persistence-" + std::string(POSE_NONCE));
  fs::path mode_folder = nonce_folder / "profile" / "ui-connected";
  fs::path image_store = mode_folder / "Tessary Data" / "images";
  // The loaded version is "plugin-" followed by the current digest, the string the passing test
  // expects back for both node types.
  std::unique_ptr<graph::NodeRegistry> registry = pose_registry("plugin-" + pose_current_plugin_sha256());
  Json fixture;

  PoseProfile() {
    // Folders are made first and then narrowed to 0700 by an explicit chmod, since the mode of a
    // new folder depends on the umask. The check refuses 0750 on the mode folder and 0701 on the
    // nonce folder.
    fs::create_directories(image_store);
    ::chmod(nonce_folder.c_str(), 0700);
    ::chmod(mode_folder.c_str(), 0700);
    // Held in memory only. Nothing reaches the disk until write() is called, which lets a test
    // alter single fields first.
    fixture = {{"schema", "kiv-native-pose-persistence-fixture-v1"},
               {"graph_id", "packaged-saved-pose-workflow"},
               {"nonce", POSE_NONCE},
               {"old_plugin_version", pose_old_plugin_version()},
               {"current_plugin_sha256", pose_current_plugin_sha256()},
               {"nodes", Json::array()},
               {"previews", Json::object()},
               {"stored_files", Json::object()},
               {"keypoints_json", KEYPOINTS}};
    for (const std::string id : {"pose_extract", "pose_render"}) {
      // The text is 29 bytes for pose_extract and 28 for pose_render. Both the size and the digest
      // recorded below are computed from it, so file and fixture agree until a test changes one of
      // them.
      const std::string bytes = "stored result of " + id;
      const fs::path stored = image_store / (id + ".png");
      test::spit(stored, bytes);
      // In the generations value the extra level of braces makes an array with one object in it,
      // which is the shape the check accepts; a second entry is refused.
      fixture["nodes"].push_back(
          {{"id", id},
           {"type", "plugin.controlnet_pose." + id},
           {"params", Json::object()},
           {"generations", {{{"result", {{"path", stored.string()}, {"content_sha256", core::sha256_hex(bytes)}}}}}},
           {"ui", {{"textOutputs", {{"keypoints", KEYPOINTS}}}}}});
      // No preview file is written. Size and digest only have the accepted form: an allowed
      // content type, a size within the limit and 64 lowercase hex digits.
      fixture["previews"][id] = {{"content_type", "image/png"}, {"bytes", 1024}, {"sha256", std::string(64, 'c')}};
      fixture["stored_files"][id] = {{"bytes", bytes.size()}, {"sha256", core::sha256_hex(bytes)}};
    }
  }

  fs::path fixture_path() const { return mode_folder / "pose-persistence-fixture.json"; }

  // Writes the fixture; answers the digest the launch would be handed.
  std::string write(const std::string& text) const {
    // The digest is taken from exactly the text written, so a padded or altered fixture gets past
    // the hash comparison and is refused, if at all, for its contents or its size.
    test::spit(fixture_path(), text);
    return core::sha256_hex(text);
  }
  // Dumps the fixture as it stands at the call, so changes to it must be made before.
  std::string write() const { return write(fixture.dump()); }

  // The registry is lent as a raw pointer: the profile must outlive the inputs, and a test that
  // swaps the registry has to do so before calling this. The deadline counts five minutes from the
  // call.
  SavedPoseInputs inputs(std::string sha256, PoseRouteEvaluation evaluate) const {
    return {.mode = "ui-connected",
            .mode_folder = mode_folder,
            .registry = registry.get(),
            .image_store = image_store,
            .expected_fixture_sha256 = std::move(sha256),
            .deadline = Clock::now() + std::chrono::minutes(5),
            .evaluate = std::move(evaluate)};
  }
};

// A page that answers one passing record and keeps what it was given.
struct FakeRoutePage {
  // A list with a single object, because the check wants exactly one answer. Tests replace it to
  // play a page that misbehaves.
  std::vector<Json> answers = {{{"ok", true},
                                {"graph_id", "packaged-saved-pose-workflow"},
                                {"observed", Json::object()},
                                {"requests", Json::array()}}};
  std::vector<Json> arguments;
  // The lambda holds a pointer to this page, so the page must outlive it and stay where it is.
  // Answers are read at the time of the call, which is why a later change to them still takes
  // effect.
  PoseRouteEvaluation evaluation() {
    return [this](const std::string& body, const Json& given, Clock::time_point) {
      EXPECT_NE(body.find("Bounded saved Pose route check failed"), std::string::npos);
      // Recorded on each call, so an empty list proves that the check refused before it turned to
      // the page.
      arguments.push_back(given);
      return answers;
    };
  }
};

// Turns a thrown error into its type name and message, to be compared as a pair. A default Outcome
// stands for a check that passed.
test::Outcome checked(const SavedPoseInputs& inputs) {
  return test::outcome_of([&] { check_saved_pose_persistence(inputs); });
}

TEST(SavedPoseCheck, PassesTheSavedWorkflowAndRecordsTheFixtureAndVersions) {
  PoseProfile profile;
  const std::string sha = profile.write();
  FakeRoutePage page;
  const Json result = check_saved_pose_persistence(profile.inputs(sha, page.evaluation()));
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["fixture_sha256"], sha);
  const std::string version = "plugin-" + pose_current_plugin_sha256();
  EXPECT_EQ(result["current_definition_versions"], (Json{{"pose_extract", version}, {"pose_render", version}}));
  EXPECT_EQ(result["original_observer_budget_preserved"], true);
  EXPECT_EQ(result["models_or_generations_run"], false);
  ASSERT_EQ(page.arguments.size(), 1u);
  // The page is handed the whole fixture, parsed back from the file, and it must equal the one in
  // memory.
  EXPECT_EQ(page.arguments[0]["fixture"], profile.fixture);
  EXPECT_GT(page.arguments[0]["budget_ms"].get<std::int64_t>(), 0);
  // The deadline lies about 300,000 ms away, so a budget of at most 5,000 shows that the check
  // puts its own cap on the time it gives the page.
  EXPECT_LE(page.arguments[0]["budget_ms"].get<std::int64_t>(), 5000);
}

TEST(SavedPoseCheck, ReadsAFixtureUpTo65536BytesAndRefusesOneByteMore) {
  PoseProfile profile;
  const std::string text = profile.fixture.dump();
  // Spaces after a JSON value are allowed, so padding changes the size and not the meaning. A text
  // of 1,500 bytes, for example, would get 64,036 spaces. The text must be shorter than the bound,
  // as the unsigned subtraction would otherwise wrap round.
  const std::string at_bound = text + std::string(MAX_POSE_FIXTURE_BYTES - text.size(), ' ');
  FakeRoutePage page;
  EXPECT_EQ(checked(profile.inputs(profile.write(at_bound), page.evaluation())), test::Outcome{});
  const std::string past = at_bound + " ";
  // The digest is right for the longer text as well, so the refusal comes from the size alone. The
  // empty file below gets the same message.
  EXPECT_EQ(checked(profile.inputs(profile.write(past), page.evaluation())),
            (test::Outcome{"RuntimeError", "Saved Pose qualification fixture is missing or unbounded"}));
  EXPECT_EQ(checked(profile.inputs(profile.write(""), page.evaluation())),
            (test::Outcome{"RuntimeError", "Saved Pose qualification fixture is missing or unbounded"}));
  // Three checks ran and only the first, at the bound, got as far as the page.
  EXPECT_EQ(page.arguments.size(), 1u);
}

TEST(SavedPoseCheck, RefusesAFixtureChangedDuringItsReadALinkOrAnotherOwner) {
  PoseProfile profile;
  profile.write();
  const std::string changed = "Saved Pose qualification fixture changed during its bounded read";
  // Appended to, rewritten in place, or replaced by another file between
  // the two examinations: refused even though the bytes would hash right.
  const std::function<void()> changes[] = {
      [&] { append_bytes(profile.fixture_path(), " "); },
      [&] {
        // Rewritten in place at the same size; the clock's tick may be
        // coarser than the two writes, so the later write's time is set.
        const fs::path path = profile.fixture_path();
        const auto written = fs::last_write_time(path);
        const std::string text = test::slurp(path);
        // As many spaces as there were bytes, so comparing sizes would not notice the rewrite; the
        // modification time has to.
        test::spit(path, std::string(text.size(), ' '));
        fs::last_write_time(path, written + std::chrono::seconds(1));
      },
      [&] {
        // The replacement holds the same bytes as the fixture, so neither size nor digest tells
        // them apart. The rename puts a different file under the same path in one step.
        test::spit(profile.mode_folder / "other.json", profile.fixture.dump());
        fs::rename(profile.mode_folder / "other.json", profile.fixture_path());
      },
  };
  for (const auto& change : changes) {
    // Each change spoils the file it works on, so every round starts from a whole fixture.
    profile.write();
    // The change is passed in as a hook that runs in the middle of the read. Calling
    // read_pose_fixture directly keeps the later hash comparison out of the result.
    EXPECT_EQ(test::outcome_of([&] { read_pose_fixture(profile.fixture_path(), change); }),
              (test::Outcome{"RuntimeError", changed}));
  }
  // Untouched, the same read passes.
  const std::string sha = profile.write();
  EXPECT_EQ(core::sha256_hex(read_pose_fixture(profile.fixture_path())), sha);

  fs::rename(profile.fixture_path(), profile.mode_folder / "real.json");
  // The link leads to the intact fixture and the digest still fits, so being a link is the only
  // thing wrong with it.
  fs::create_symlink(profile.mode_folder / "real.json", profile.fixture_path());
  FakeRoutePage page;
  EXPECT_EQ(checked(profile.inputs(sha, page.evaluation())),
            (test::Outcome{"RuntimeError", "Saved Pose qualification fixture is missing or unbounded"}));
  // Removing a symbolic link leaves its target alone, so the real file can be moved back into
  // place.
  fs::remove(profile.fixture_path());
  fs::rename(profile.mode_folder / "real.json", profile.fixture_path());
  // Giving a file to another owner needs root rights on Linux. Run as an ordinary user, the test
  // fails and stops here.
  ASSERT_EQ(::chown(profile.fixture_path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(checked(profile.inputs(sha, page.evaluation())),
            (test::Outcome{"RuntimeError", "Saved Pose qualification fixture ownership or bound differs"}));
  EXPECT_TRUE(page.arguments.empty());
}

TEST(SavedPoseCheck, RefusesAProfileThatIsNotItsOwn) {
  PoseProfile profile;
  const std::string sha = profile.write();
  const std::string not_owned = "Saved Pose qualification requires its owned connected profile";
  FakeRoutePage page;
  SavedPoseInputs inputs = profile.inputs(sha, page.evaluation());
  // Only the mode's name changes. The folder is still the proper ui-connected one, so the name by
  // itself is enough for a refusal.
  inputs.mode = "ui-smoke";
  EXPECT_EQ(checked(inputs), (test::Outcome{"RuntimeError", not_owned}));

  ::chmod(profile.mode_folder.c_str(), 0750);
  // Each permission is put back before the next is tried, so that every refusal has a single
  // cause.
  EXPECT_EQ(checked(profile.inputs(sha, page.evaluation())), (test::Outcome{"RuntimeError", not_owned}));
  ::chmod(profile.mode_folder.c_str(), 0700);
  ::chmod(profile.nonce_folder.c_str(), 0701);
  EXPECT_EQ(checked(profile.inputs(sha, page.evaluation())), (test::Outcome{"RuntimeError", not_owned}));
  ::chmod(profile.nonce_folder.c_str(), 0700);

  // The same profile reached through a link on the way.
  fs::create_symlink(profile.nonce_folder, profile.root / "kiv-pose-persistence-ffffffffffffffffffffffffffffffff");
  // The name of the link is well formed, 32 hex digits, so what remains to refuse is the link
  // itself. The fixture, the registry and the image store are still those of the real profile.
  inputs = profile.inputs(sha, page.evaluation());
  inputs.mode_folder =
      profile.root / "kiv-pose-persistence-ffffffffffffffffffffffffffffffff" / "profile" / "ui-connected";
  EXPECT_EQ(checked(inputs), (test::Outcome{"RuntimeError", not_owned}));
  // Each path misses the layout in its own way: a nonce of four digits, an uppercase nonce, a
  // wrong middle folder, a wrong last folder and a relative path. No fixture or registry takes
  // part, as check_pose_profile is called directly.
  for (const fs::path& folder :
       {profile.root / "kiv-pose-persistence-0123" / "profile" / "ui-connected",
        profile.root / ("kiv-pose-persistence-" + std::string(32, 'A')) / "profile" / "ui-connected",
        profile.nonce_folder / "other" / "ui-connected", profile.nonce_folder / "profile" / "ui-smoke",
        fs::path("relative/profile/ui-connected")}) {
    EXPECT_EQ(test::outcome_of([&] { check_pose_profile(folder); }), (test::Outcome{"RuntimeError", not_owned}))
        << folder;
  }
  // With its permissions restored the profile passes again, even with the link still lying beside
  // it.
  EXPECT_EQ(checked(profile.inputs(sha, page.evaluation())), test::Outcome{});
}

TEST(SavedPoseCheck, HoldsTheFixtureToItsIdentityAndShape) {
  // Every case makes one change and names the end of the expected message. The sizes are one above
  // a round figure: 262,144 + 1 for a preview, 2,097,152 + 1 for a stored file, 16,384 + 1 for the
  // keypoints. Replaced digests and nonces keep their proper form, so it is the value that is
  // refused. The same node twice still makes two entries, so counting them would not be enough.
  const struct {
    std::string name;
    std::function<void(Json&)> change;
    std::string message;
  } cases[] = {
      {"another schema", [](Json& f) { f["schema"] = "kiv-native-pose-persistence-fixture-v2"; }, "identity differs"},
      {"another nonce", [](Json& f) { f["nonce"] = std::string(32, 'f'); }, "identity differs"},
      {"another graph", [](Json& f) { f["graph_id"] = "other"; }, "identity differs"},
      {"another old plug-in", [](Json& f) { f["old_plugin_version"] = "plugin-" + std::string(64, 'e'); },
       "identity differs"},
      {"another current plug-in", [](Json& f) { f["current_plugin_sha256"] = std::string(64, 'e'); },
       "identity differs"},
      {"one node", [](Json& f) { f["nodes"].erase(1); }, "requires both saved nodes"},
      {"the same node twice", [](Json& f) { f["nodes"][1] = f["nodes"][0]; }, "requires both saved nodes"},
      {"a third node", [](Json& f) { f["nodes"].push_back(f["nodes"][0]); }, "requires both saved nodes"},
      {"a GIF preview", [](Json& f) { f["previews"]["pose_render"]["content_type"] = "image/gif"; },
       "preview identities differ"},
      {"a preview of 262,145 bytes", [](Json& f) { f["previews"]["pose_render"]["bytes"] = 262'145; },
       "preview identities differ"},
      {"a preview of 0 bytes", [](Json& f) { f["previews"]["pose_extract"]["bytes"] = 0; },
       "preview identities differ"},
      {"an uppercase digest", [](Json& f) { f["previews"]["pose_extract"]["sha256"] = std::string(64, 'C'); },
       "preview identities differ"},
      {"a third preview", [](Json& f) { f["previews"]["other"] = f["previews"]["pose_extract"]; },
       "preview identities differ"},
      {"a stored file of 2,097,153 bytes", [](Json& f) { f["stored_files"]["pose_render"]["bytes"] = 2'097'153; },
       "stored identities differ"},
      {"empty keypoints", [](Json& f) { f["keypoints_json"] = ""; }, "stored identities differ"},
      {"keypoints of 16,385 bytes", [](Json& f) { f["keypoints_json"] = std::string(16'385, 'k'); },
       "stored identities differ"},
      {"two generations", [](Json& f) { f["nodes"][0]["generations"].push_back(f["nodes"][0]["generations"][0]); },
       "nested values differ"},
      {"a path that is not text", [](Json& f) { f["nodes"][0]["generations"][0]["result"]["path"] = 7; },
       "nested values differ"},
      {"other keypoints", [](Json& f) { f["nodes"][1]["ui"]["textOutputs"]["keypoints"] = "{}"; },
       "nested values differ"},
      {"swapped types", [](Json& f) { f["nodes"][0]["type"] = "plugin.controlnet_pose.pose_render"; },
       "node type differs"},
  };
  for (const auto& item : cases) {
    // A new profile for each case, so that no change carries over to the next.
    PoseProfile profile;
    item.change(profile.fixture);
    FakeRoutePage page;
    // write() runs after the change and gives the digest of the changed text. Without that, every
    // case would stop at the hash comparison and never reach the rule it is about.
    EXPECT_EQ(checked(profile.inputs(profile.write(), page.evaluation())),
              (test::Outcome{"RuntimeError", "Saved Pose qualification " + item.message}))
        << item.name;
    EXPECT_TRUE(page.arguments.empty()) << item.name;
  }
  PoseProfile profile;
  profile.write();
  FakeRoutePage page;
  // An intact fixture handed over with a digest that is not its own.
  EXPECT_EQ(checked(profile.inputs(std::string(64, '0'), page.evaluation())),
            (test::Outcome{"RuntimeError", "Saved Pose qualification fixture hash differs"}));
}

TEST(SavedPoseCheck, RequiresTheCurrentPluginAndIntactStoredResultsInsideTheStore) {
  const std::string escaped = "Saved Pose fixture result escaped its actual image store";
  const struct {
    std::string name;
    // Takes the whole profile, because a case may alter the registry, the fixture or the files in
    // the store.
    std::function<void(PoseProfile&)> change;
    std::string message;
  } cases[] = {
      {"the old plug-in loaded", [](PoseProfile& p) { p.registry = pose_registry(pose_old_plugin_version()); },
       "Saved Pose qualification did not load the current plugin identity"},
      {"no plug-in loaded", [](PoseProfile& p) { p.registry = std::make_unique<graph::NodeRegistry>(); },
       "Saved Pose qualification did not load the current plugin identity"},
      {"a relative result",
       [](PoseProfile& p) { p.fixture["nodes"][0]["generations"][0]["result"]["path"] = "images/pose_extract.png"; },
       escaped},
      {"a result climbing out",
       [](PoseProfile& p) {
         // The path leads back to the genuine file, since leaving images and entering it again
         // ends in the same place. It is refused for the way it is written.
         p.fixture["nodes"][0]["generations"][0]["result"]["path"] =
             (p.image_store / ".." / "images" / "pose_extract.png").string();
       },
       escaped},
      {"a result outside the store",
       [](PoseProfile& p) {
         // The contents are the very bytes of the stored result, so size and digest would match;
         // only the place is wrong.
         test::spit(p.mode_folder / "outside.png", "stored result of pose_extract");
         p.fixture["nodes"][0]["generations"][0]["result"]["path"] = (p.mode_folder / "outside.png").string();
       },
       escaped},
      {"a result that is a link",
       [](PoseProfile& p) {
         // The path in the fixture stays as it was and lies inside the store, but now names a link
         // to a file outside it.
         fs::rename(p.image_store / "pose_render.png", p.mode_folder / "real.png");
         fs::create_symlink(p.mode_folder / "real.png", p.image_store / "pose_render.png");
       },
       escaped},
      {"a result under a linked folder",
       [](PoseProfile& p) {
         // Here the last part of the path is an ordinary file and a folder on the way to it is the
         // link, so looking at the file alone would not be enough.
         fs::create_directory(p.mode_folder / "elsewhere");
         fs::rename(p.image_store / "pose_render.png", p.mode_folder / "elsewhere" / "pose_render.png");
         fs::create_directory_symlink(p.mode_folder / "elsewhere", p.image_store / "linked");
         p.fixture["nodes"][1]["generations"][0]["result"]["path"] =
             (p.image_store / "linked" / "pose_render.png").string();
       },
       escaped},
      {"a result missing", [](PoseProfile& p) { fs::remove(p.image_store / "pose_extract.png"); }, escaped},
      {"a result grown", [](PoseProfile& p) { append_bytes(p.image_store / "pose_extract.png", "!"); },
       "Saved Pose stored-result bytes differ"},
      {"a result rewritten",
       [](PoseProfile& p) {
         // Only the first letter changes, from s to S. The length stays at 28 bytes, so the size
         // comparison passes and the digest has to catch it.
         std::string bytes = test::slurp(p.image_store / "pose_render.png");
         bytes[0] = 'S';
         test::spit(p.image_store / "pose_render.png", bytes);
       },
       "Saved Pose stored-result hash differs"},
  };
  for (const auto& item : cases) {
    PoseProfile profile;
    // Must come before inputs() and write(), which take the registry pointer and the fixture text
    // as they are at that moment.
    item.change(profile);
    FakeRoutePage page;
    EXPECT_EQ(checked(profile.inputs(profile.write(), page.evaluation())),
              (test::Outcome{"RuntimeError", item.message}))
        << item.name;
    EXPECT_TRUE(page.arguments.empty()) << item.name;
  }
}

TEST(SavedPoseCheck, NeedsBudgetLeftAndExactlyOnePassingAnswerFromThePage) {
  PoseProfile profile;
  const std::string sha = profile.write();
  FakeRoutePage page;
  SavedPoseInputs inputs = profile.inputs(sha, page.evaluation());
  // A steady clock never runs backwards, so by the time the check looks at this deadline no time
  // is left.
  inputs.deadline = Clock::now();
  EXPECT_EQ(checked(inputs),
            (test::Outcome{"RuntimeError", "Saved Pose check has no remaining original observer budget"}));
  EXPECT_TRUE(page.arguments.empty());
  const std::string unfinished = "Saved Pose native route check did not finish successfully";
  // A copy, because the loop below overwrites page.answers.
  const Json passing = page.answers[0];
  // In turn: no answer, two passing answers, a failed one, an ok that is the text "true" and not a
  // boolean, and a passing record wrapped in a further array.
  for (const std::vector<Json>& answers :
       {std::vector<Json>{}, std::vector<Json>{passing, passing},
        std::vector<Json>{{{"ok", false}, {"error", "Bounded saved Pose route check failed"}}},
        std::vector<Json>{{{"ok", "true"}}}, std::vector<Json>{Json::array({passing})}}) {
    page.answers = answers;
    EXPECT_EQ(checked(profile.inputs(sha, page.evaluation())), (test::Outcome{"RuntimeError", unfinished}));
  }
}

}  // namespace
}  // namespace tessary::qualification
