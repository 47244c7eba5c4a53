// The storage a combined profile's drawing launch seeds: the synthetic
// source, its reference in the image store, the Scribble workflow the
// launched service opens, and the fixture record.
#include "qualification/combined_fixture.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "image_io/image_decode.hpp"
#include "qualification/combined_persistence.hpp"
#include "qualification/launch_probe_context.hpp"
#include "support/app_on_loopback.hpp"
#include "support/test_support.hpp"

namespace tessary::qualification::combined_fixture_test {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Launches the draw phase on a private profile folder and examines what it leaves on disk: stored
// bytes and file modes, a service opened on the seeded storage, a second seeding, and
// check_combined_fixture run on altered folders. CombinedProfile holds the shared set-up and is
// built anew for each test and each table case, so no change carries over. The draw comes first,
// because the files read here exist only after it. The nonce goes into the folder name and stands
// again as a literal in the expected record, so both must change together.
constexpr std::string_view NONCE = "00112233445566778899aabbccddeeff";

// Uses lstat, so a link would show its own mode and not its target's. The mask drops the file type
// bits and keeps the permission, set-id and sticky bits.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// <dir>/kiv-combined-persistence-<nonce>/profile, owned and private.
struct CombinedProfile {
  // Must stay declared before profile, whose initializer builds on it.
  test::TempDir dir{"combined-fixture"};
  fs::path profile = dir / ("kiv-combined-persistence-" + std::string(NONCE)) / "profile";
  CombinedProfile() {
    fs::create_directories(profile);
    // create_directories leaves the mode to the umask; replacing it makes the nonce folder exactly
    // 0700. The profile folder inside keeps the mode it was created with.
    fs::permissions(profile.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::path mode_folder() const { return profile / "ui-connected"; }
  // Seeding is a side effect of building the context, so some tests only check that there is a
  // value and then read the files.
  std::optional<PackagedLaunchContext> draw() const {
    return packaged_launch_context("ui-connected", profile, {{"KIV_UI_COMBINED_ACCEPTANCE_PHASE", "draw"}});
  }
};

TEST(CombinedStorageFixture, TheDrawingLaunchSeedsTheRecordAndAnExactBlueSource) {
  CombinedProfile root;
  ASSERT_TRUE(root.draw().has_value());
  const fs::path folder = root.mode_folder();
  const fs::path source = folder / "synthetic-blue-source.png";
  const std::string fixture_text = test::slurp(folder / "combined-fixture.json");
  // Parsing and dumping again makes the literal's spacing irrelevant, while the stored text must
  // match byte for byte, final newline included. The digest comes from the PNG on disk, which ties
  // the record to that file.
  EXPECT_EQ(fixture_text, Json::parse(R"({
    "schema": "kiv-native-combined-persistence-fixture-v1", "nonce": "00112233445566778899aabbccddeeff",
    "graph_id": "packaged-scribble-workflow", "graph_name": "Synthetic Scribble Acceptance",
    "source_sha256": ")" + core::sha256_hex(test::slurp(source)) +
                                      R"(", "source_dimensions": [320, 480],
    "account_id": "22345678-1234-4234-9234-123456789abc", "occurrence_id": "12345678-1234-4234-9234-123456789abc",
    "synthetic_inputs_only": true, "paid_calls": false})")
                                  .dump(2) +
                              "\n");
  // Read-only even for the owner, which is why the cases that alter the record add the write bit
  // first.
  EXPECT_EQ(mode_of(folder / "combined-fixture.json"), 0400u);
  EXPECT_EQ(mode_of(source), 0600u);

  const image_io::DecodedSource decoded = image_io::read_source(source);
  // These checks end the test on failure, because the loop below relies on them to stay inside
  // each row: with one byte per sample, pixel 319 starts at byte 1276 of its row.
  ASSERT_EQ(decoded.pixels.width(), 320);
  ASSERT_EQ(decoded.pixels.height(), 480);
  ASSERT_EQ(decoded.pixels.bytes_per_sample(), 1u);
  for (int y = 0; y < 480; ++y) {
    const std::uint8_t* row = decoded.pixels.row(y);
    for (int x = 0; x < 320; ++x) {
      // Stops at the first wrong sample; expectations that carried on could report up to 614,400
      // failures.
      ASSERT_EQ(row[4 * x + 0], 200) << x << "," << y;  // blue (BGRA)
      ASSERT_EQ(row[4 * x + 1], 100);
      ASSERT_EQ(row[4 * x + 2], 40);
      ASSERT_EQ(row[4 * x + 3], 255);
    }
  }
  // The restart phases find the fixture, never seed again.
  test::spit(folder / "combined-draw.json",
             core::to_compact_json(Json{{"ok", true}, {"phase", "draw"}, {"nonce", NONCE}}));
  ASSERT_TRUE(
      packaged_launch_context("ui-connected", root.profile, {{"KIV_UI_COMBINED_ACCEPTANCE_PHASE", "queued-restart"}}));
  EXPECT_EQ(test::slurp(folder / "combined-fixture.json"), fixture_text);
}

TEST(CombinedStorageFixture, TheLaunchedServiceOpensTheSeededWorkflowThroughItsPointer) {
  CombinedProfile root;
  // Declared before the service, so it is destroyed after it and outlives the replacements' use
  // there.
  const auto context = root.draw();
  ASSERT_TRUE(context.has_value());
  test::AppOnLoopback service("combined-service", [&](server::AppOptions& options) {
    // With the data root cleared, the storage is named by the pointer file from the launch's
    // record.
    options.data_root.reset();
    options.locations_file = context->record->pointer;
    options.account_secret_store = context->replacements.secret_store;
    options.account_http_client = context->replacements.account_client;
    options.legacy_scaffold_source = context->replacements.legacy_source;
  });
  const test::JsonAnswer answer = service.get("/api/graphs/packaged-scribble-workflow");
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  // Accepts the graph either wrapped in a "graph" field or as the whole body.
  const Json& graph = answer.body.contains("graph") ? answer.body["graph"] : answer.body;
  EXPECT_EQ(graph["name"], "Synthetic Scribble Acceptance");
  EXPECT_EQ(graph["settings"], (Json{{"budget_ceiling", 5}}));
  // Ends the test on any other count, since nodes 0 to 2 are indexed below.
  ASSERT_EQ(graph["nodes"].size(), 3u);
  const Json& source = graph["nodes"][0];
  const fs::path source_file = root.mode_folder() / "synthetic-blue-source.png";
  EXPECT_EQ(source["id"], "synthetic-source");
  EXPECT_EQ(source["params"]["path"], source_file.string());
  const Json& result = source["generations"][0]["result"];
  // Counts all the fields, so one added or dropped is noticed although only five are compared by
  // value.
  EXPECT_EQ(result.size(), 14u) << result.dump();
  EXPECT_EQ(result["path"], source_file.string());
  EXPECT_EQ(result["name"], "synthetic-blue-source.png");
  EXPECT_EQ(result["width"], 320);
  EXPECT_EQ(result["height"], 480);
  EXPECT_EQ(result["source_size"], fs::file_size(source_file));
  // The node with the opaque background has no incoming edge; the one with four zeros is the
  // target of the graph's single edge.
  for (const auto& [index, id, background] : {std::tuple{1, "scribble-white", Json{255, 255, 255, 255}},
                                              std::tuple{2, "scribble-connected", Json{0, 0, 0, 0}}}) {
    const Json& node = graph["nodes"][index];
    EXPECT_EQ(node["id"], id);
    EXPECT_EQ(node["type"], "plugin.scribble.scribble");
    const Json& state = node["params"]["state"];
    EXPECT_EQ(state["canvas"]["width"], 320);
    EXPECT_EQ(state["canvas"]["height"], 480);
    EXPECT_EQ(state["canvas"]["background"], background);
    EXPECT_EQ(state["layers"][0]["paint"]["width"], 320);
    EXPECT_EQ(state["layers"][0]["paint"]["height"], 480);
    EXPECT_EQ(state["layers"][0]["paint"]["strokes"], Json::array());
  }
  EXPECT_EQ(graph["edges"], Json::parse(R"([{"id": "synthetic-image-edge", "source": "synthetic-source",
    "sourceHandle": "image", "target": "scribble-connected", "targetHandle": "image"}])"));
}

TEST(CombinedStorageFixture, SeedingNeverReplacesAFixtureThatIsThere) {
  CombinedProfile root;
  ASSERT_TRUE(root.draw().has_value());
  const std::string before = test::slurp(root.mode_folder() / "combined-fixture.json");
  const std::string source = test::slurp(root.mode_folder() / "synthetic-blue-source.png");
  EXPECT_EQ(test::outcome_of([&] { seed_combined_storage_fixture(root.mode_folder()); }).kind, "OSError");
  // The error alone would not show that nothing was overwritten before it was raised, so both
  // files are compared.
  EXPECT_EQ(test::slurp(root.mode_folder() / "combined-fixture.json"), before);
  EXPECT_EQ(test::slurp(root.mode_folder() / "synthetic-blue-source.png"), source);
}

TEST(CombinedStorageFixture, EveryPhaseStartsOnlyFromTheSeededIdentity) {
  const std::string missing = "Combined fixture is missing or unbounded";
  const std::string identity = "Combined fixture identity differs";
  const std::string image = "Combined synthetic image differs";
  const std::string callback = "Combined callback requires its selected connected fixture";
  // Keeps the seeded layout, indent and final newline, so only what the change touches differs.
  // The file stays writable by its owner afterwards.
  const auto rewrite = [](const fs::path& fixture, const std::function<void(Json&)>& change) {
    Json record = core::parse_json(test::slurp(fixture));
    change(record);
    fs::permissions(fixture, fs::perms::owner_write, fs::perm_options::add);
    test::spit(fixture, record.dump(2) + "\n");
  };
  // Each change runs after the draw and before the check; an empty message means the check must
  // pass.
  const struct {
    std::string name;
    std::function<void(QualificationRecord&, const fs::path& folder)> change;
    std::string message;
  } cases[] = {
      {"as seeded", [](QualificationRecord&, const fs::path&) {}, ""},
      {"no phase", [](QualificationRecord& r, const fs::path&) { r.combined_phase.reset(); }, callback},
      {"another phase", [](QualificationRecord& r, const fs::path&) { r.combined_phase = "redraw"; }, callback},
      {"fresh mode", [](QualificationRecord& r, const fs::path&) { r.mode = "ui-fresh"; }, callback},
      {"no fixture", [](QualificationRecord&, const fs::path& f) { fs::remove(f / "combined-fixture.json"); }, missing},
      {"an empty fixture",
       [](QualificationRecord&, const fs::path& f) {
         fs::permissions(f / "combined-fixture.json", fs::perms::owner_write, fs::perm_options::add);
         test::spit(f / "combined-fixture.json", "");
       },
       missing},
      {"a fixture of 8,193 bytes",
       [&](QualificationRecord&, const fs::path& f) {
         // The pad alone has 8,193 characters, so the file is longer still, while the seeded
         // fields keep their values.
         rewrite(f / "combined-fixture.json", [](Json& r) { r["pad"] = std::string(8193, 'x'); });
       },
       missing},
      {"a fixture through a link",
       [](QualificationRecord&, const fs::path& f) {
         // The link leads to the unaltered record, so it is refused for being a link and not for
         // its content.
         fs::rename(f / "combined-fixture.json", f / "elsewhere.json");
         fs::create_symlink(f / "elsewhere.json", f / "combined-fixture.json");
       },
       missing},
      {"another nonce",
       [&](QualificationRecord&, const fs::path& f) {
         rewrite(f / "combined-fixture.json", [](Json& r) { r["nonce"] = std::string(32, 'f'); });
       },
       identity},
      {"paid calls as 0",
       [&](QualificationRecord&, const fs::path& f) {
         // A number in place of the boolean: 0 does not pass for false.
         rewrite(f / "combined-fixture.json", [](Json& r) { r["paid_calls"] = 0; });
       },
       identity},
      {"another size",
       [&](QualificationRecord&, const fs::path& f) {
         rewrite(f / "combined-fixture.json", [](Json& r) { r["source_dimensions"] = {480, 320}; });
       },
       identity},
      {"a changed source",
       [](QualificationRecord&, const fs::path& f) {
         // One trailing space leaves the image data as it was, but the bytes no longer match
         // source_sha256.
         test::spit(f / "synthetic-blue-source.png", test::slurp(f / "synthetic-blue-source.png") + " ");
       },
       image},
      {"a source of 8,193 bytes",
       [](QualificationRecord&, const fs::path& f) {
         test::spit(f / "synthetic-blue-source.png", std::string(8193, 'x'));
       },
       image},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    CombinedProfile root;
    const auto context = root.draw();
    ASSERT_TRUE(context.has_value());
    // The context's const does not reach the record behind its pointer, so a case can alter the
    // mode or phase in place.
    QualificationRecord& record = *context->record;
    item.change(record, root.mode_folder());
    std::string digest;
    // The digest is assigned only if the check returns; an exception becomes the outcome's kind
    // and message.
    const test::Outcome outcome = test::outcome_of([&] { digest = check_combined_fixture(record); });
    if (item.message.empty()) {
      EXPECT_EQ(outcome, test::Outcome{});
      // The digest returned is that of the fixture record, not of the source image.
      EXPECT_EQ(digest, core::sha256_hex(test::slurp(root.mode_folder() / "combined-fixture.json")));
    } else {
      EXPECT_EQ(outcome, (test::Outcome{"RuntimeError", item.message}));
    }
  }
}

}  // namespace
}  // namespace tessary::qualification::combined_fixture_test
