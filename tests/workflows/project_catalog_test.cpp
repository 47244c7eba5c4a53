// Projects: the exact file, member rules, merges, covers, damage and a writer
// killed inside its write.
#include "workflows/project_catalog.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "support/test_support.hpp"

namespace tessary::workflows {
namespace {
namespace fs = std::filesystem;
using core::Json;

class ProjectsTest : public ::testing::Test {
 protected:
  // The image has to be on disk before a test sends cover(). Its content is just the text "png",
  // so the digest and dimensions in cover() are simply what the caller claims.
  ProjectsTest() { test::spit_with_parents(temp / "out" / "cover.png", "png"); }
  test::TempDir temp{"projects"};
  fs::path file = temp / "data" / "projects.json";
  // Each reading of the clock moves it one second on, starting at 2027-01-15T08:00:00Z, so later
  // saves get a different updated_at and newest-first order has no ties.
  int tick = 0;
  int ids = 0;
  // Declared after file, which its initialiser reads, and after the two counters its callbacks
  // use.
  ProjectCatalog catalog{
      file,
      [this] { return core::TimePoint(std::chrono::seconds(1'800'000'000 + tick++)); },
      [this] { return "id-" + std::to_string(++ids); }};
  Json cover(const std::string& digest = std::string(64, 'c')) {
    return {{"path", (temp / "out" / "cover.png").string()}, {"content_sha256", digest}, {"width", 4}, {"height", 3}};
  }
};

TEST_F(ProjectsTest, WritesTheExactDocument) {
  const Json stored = catalog.save({{"name", "  Café  "}, {"workflow_ids", {"a", "b", "a", ""}}, {"extra", 1}});
  const std::string expected = R"({
  "version": 1,
  "projects": [
    {
      "id": "id-1",
      "name": "Caf\u00e9",
      "workflow_ids": [
        "a",
        "b"
      ],
      "output_paths": [],
      "versions": [],
      "thumbnail_path": "",
      "notes": "",
      "tags": [],
      "archived": false,
      "created_at": "2027-01-15T08:00:00+00:00",
      "updated_at": "2027-01-15T08:00:00+00:00",
      "last_opened_at": ""
    }
  ]
}
)";
  EXPECT_EQ(core::read_file(file), expected);
  EXPECT_EQ(stored["name"], "Café");
  EXPECT_EQ(test::mode_of(file) & 0777, 0600u);
  EXPECT_EQ(test::mode_of(file.parent_path()) & 0777, 0700u);
  EXPECT_EQ(test::files_ending_with(file.parent_path(), ".tmp"), std::vector<std::string>{});
}

TEST_F(ProjectsTest, MemberRules) {
  // Text that is too long is handled in two ways: name and notes are cut, to 160 and 4000
  // characters, but an 81-character tag is dropped whole. Lists are trimmed and lose duplicates
  // and empty texts, and the number 7 becomes "7". In versions a non-list entry is dropped while
  // an empty list stays.
  const Json stored = catalog.save({{"name", std::string(200, 'n')},
                                    {"output_paths", {" /a.png ", "/a.png", "", 7}},
                                    {"versions", Json::array({Json::array({"v1", "v1", "v2"}), "dropped", Json::array()})},
                                    {"tags", {"  a  ", "a", std::string(81, 'w'), "", std::string(80, 'w')}},
                                    {"notes", std::string(4001, 'x')},
                                    {"thumbnail_path", " /t.png "},
                                    {"archived", 1},
                                    {"last_opened_at", "whenever"}});
  EXPECT_EQ(stored["name"], std::string(160, 'n'));
  EXPECT_EQ(stored["output_paths"], Json({"/a.png", "7"}));
  EXPECT_EQ(stored["versions"], Json::array({Json::array({"v1", "v2"}), Json::array()}));
  EXPECT_EQ(stored["tags"], Json({"a", std::string(80, 'w')}));
  EXPECT_EQ(stored["notes"], std::string(4000, 'x'));
  EXPECT_EQ(stored["thumbnail_path"], "/t.png");
  EXPECT_EQ(stored["archived"], true);
  EXPECT_EQ(stored["last_opened_at"], "whenever");
  EXPECT_FALSE(stored.contains("cover"));

  struct Case {
    Json payload;
    std::string message;
  };
  // nlohmann reads the braces {{"a", 1}} as an object, not a list, which is why that versions
  // value is refused. The empty message in the last case means that just the error type is
  // checked.
  const std::vector<Case> refused = {
      {Json::array(), "Project entry must be an object"},
      {{{"name", "   "}}, "Project id and name are required"},
      {{{"name", "n"}, {"workflow_ids", "a"}}, "Project workflow ids must be a list"},
      {{{"name", "n"}, {"versions", {{"a", 1}}}}, "Project versions must be a list"},
      {{{"name", "n"}, {"cover", "https://example.invalid/a.png"}}, ""},
  };
  for (const auto& c : refused) {
    try {
      catalog.save(c.payload);
      ADD_FAILURE() << c.payload.dump();
    } catch (const ValueError& error) {
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    }
  }
  // Only the first project is there, so no refused payload left a partial entry behind.
  EXPECT_EQ(catalog.list().size(), 1u);
}

TEST_F(ProjectsTest, UpdatesMergeAndCoversFollowTheRules) {
  // For a new project the caller's id and created_at are ignored: the id comes from the counter
  // and the time from the clock.
  const Json created = catalog.save({{"name", "P"}, {"notes", "kept"}, {"id", "ignored"}, {"created_at", "x"}});
  const std::string id = created["id"];
  EXPECT_EQ(id, "id-1");
  // A cover sets the thumbnail and joins the outputs once, however often sent.
  for (int i = 0; i < 2; ++i) {
    // Passing the id makes this an update, so members missing from the payload, such as notes,
    // keep their stored values.
    const Json updated = catalog.save({{"cover", cover()}}, id);
    EXPECT_EQ(updated["thumbnail_path"], cover()["path"]);
    EXPECT_EQ(updated["output_paths"], Json::array({cover()["path"]}));
    EXPECT_EQ(updated["notes"], "kept");
    EXPECT_EQ(updated["created_at"], created["created_at"]);
    EXPECT_NE(updated["updated_at"], created["updated_at"]);
  }
  EXPECT_EQ(catalog.owned_cover_image_hashes(), std::set<std::string>{std::string(64, 'c')});
  // A null cover removes it and keeps the thumbnail.
  const Json cleared = catalog.save({{"cover", nullptr}}, id);
  EXPECT_FALSE(cleared.contains("cover"));
  EXPECT_EQ(cleared["thumbnail_path"], cover()["path"]);
  EXPECT_TRUE(catalog.owned_cover_image_hashes().empty());

  // Newest first; an unknown id is not found.
  catalog.save({{"name", "Q"}});
  const auto listed = catalog.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "Q");
  EXPECT_THROW(catalog.save({{"name", "x"}}, "nope"), ProjectNotFoundError);
  EXPECT_THROW(catalog.remove("nope"), ProjectNotFoundError);
  // EXPECT_THROW above cannot look at the message, so the call is repeated. Catching KeyError also
  // shows that callers handling that base type see the error, whose text is the bare id.
  try {
    catalog.remove("nope");
  } catch (const KeyError& error) {
    EXPECT_EQ(std::string(error.what()), "nope");
  }
  // Removing a project touches no workflow or file it named.
  catalog.remove(id);
  EXPECT_EQ(catalog.list().size(), 1u);
  EXPECT_TRUE(fs::exists(temp / "out" / "cover.png"));
}

TEST_F(ProjectsTest, DamagedDocumentsFailEveryCall) {
  // A top-level array gets the same message as a wrong version, because neither has the expected
  // version member.
  const std::vector<std::pair<std::string, std::string>> documents = {
      {R"({"version": 2, "projects": []})", "Unsupported Projects catalog"},
      {R"([])", "Unsupported Projects catalog"},
      {R"({"version": 1, "projects": {}})", "Projects catalog is malformed"},
      {R"({"version": 1, "projects": [3]})", "Project entry must be an object"},
      {"{broken", "Projects catalog could not be read"},
  };
  for (const auto& [text, message] : documents) {
    test::spit_with_parents(file, text);
    test::expect_error<ValueError>([&] { catalog.list(); }, message);
    test::expect_error<ValueError>([&] { catalog.save({{"name", "n"}}); }, message);
    // No project "x" exists, yet the damage is what gets reported: the document is read and
    // checked before the id is looked up.
    test::expect_error<ValueError>([&] { catalog.remove("x"); }, message);
    // The damaged text must survive the refused save. Replacing it with a fresh document would
    // destroy whatever could still be recovered by hand.
    EXPECT_EQ(core::read_file(file), text);
  }
}

// A writer killed inside its write, or refused by the disk, leaves the
// previous document whole.
TEST_F(ProjectsTest, InterruptedWritesKeepThePreviousDocument) {
  catalog.save({{"name", "Before"}});
  const std::string before = core::read_file(file);
  {
    test::WriterInsideWrite writer([&] { ProjectCatalog(file).save({{"name", "After"}}); });
    // An assertion and not an expectation, because killing the writer before or after its write
    // would let the test pass without testing anything.
    ASSERT_TRUE(writer.inside_write());
    writer.kill();
  }
  EXPECT_EQ(core::read_file(file), before);
  // Ten bytes cannot hold even an empty catalog, so the write is certain to be cut short.
  const auto refused = test::outcome_with_file_size_limit(10, [&] { ProjectCatalog(file).save({{"name", "After"}}); });
  EXPECT_NE(refused.kind, "ok");
  EXPECT_EQ(core::read_file(file), before);
  // A new object reads from disk, so the count does not depend on anything the fixture's catalog
  // may hold.
  EXPECT_EQ(ProjectCatalog(file).list().size(), 1u);
}

}  // namespace
}  // namespace tessary::workflows
