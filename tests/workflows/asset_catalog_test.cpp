// The reusable asset catalogue: records and their rules, names and conflicts,
// revisions, ordering, merges, owned images, and the backup, recovery and
// quarantine that keep a usable catalogue through crashes and damage.
#include "workflows/asset_catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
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

// Stands in for the brainstorm panel rules: keeps `title`, refuses a panel
// without one.
Json fake_panel(const Json& panel) {
  // The refusal text is matched word for word in the table of refused saves, which shows that an
  // error thrown by the panel callback reaches the caller of save unchanged.
  if (!panel.is_object() || !panel.contains("title")) throw ValueError("Brainstorm panel needs a title");
  // Building a new object drops the other keys, so a panel saved as title and x comes back with
  // title alone. That makes it visible that the catalogue stores what the callback returns, not
  // what it was given.
  return Json{{"title", panel["title"]}};
}

// Gives the tests a catalogue on a fresh temporary directory, with a clock and an id source they
// can predict. The data directory is not created here, so the first save has to make it.
class AssetCatalogTest : public ::testing::Test {
 protected:
  test::TempDir temp{"assets"};
  fs::path file = temp / "data" / "reusable-assets.json";
  // Advanced by one for each clock reading, so two readings never share a timestamp and a changed
  // updated_at shows without waiting.
  int tick = 0;
  int ids = 0;
  // Must stay below temp, file and the two counters. Members are initialised in declaration order,
  // and make() reads file and hands out lambdas that use the counters through this.
  ReusableAssetCatalog catalog = make();

  // Opens another catalogue on the same file, as a reopen or a second writer would. The lambdas
  // capture the fixture, so all catalogues made here draw on one clock and one id sequence: if the
  // first took id-1, the next one to ask gets id-2.
  ReusableAssetCatalog make() {
    return ReusableAssetCatalog(
        file, fake_panel, [this] { return core::TimePoint(std::chrono::seconds(1'800'000'000 + tick++)); },
        [this] { return "id-" + std::to_string(++ids); });
  }
  // Builds a prompt payload whose text is the name exactly as given. The update replaces whole
  // top-level keys, so an extra "value" takes the place of the default text instead of being
  // merged with it.
  Json prompt(const std::string& name, Json extra = Json::object()) {
    Json payload{{"type", "prompt"}, {"name", name}, {"value", {{"text", name}}}};
    payload.update(extra);
    return payload;
  }
  // Keeps the message and drops the error's kind; tests that care about the kind call outcome_of
  // directly.
  std::string error_of(const std::function<void()>& action) { return test::outcome_of(action).message; }
};

TEST_F(AssetCatalogTest, FirstSaveWritesBackupThenPrimaryAndPublicRecord) {
  EXPECT_TRUE(catalog.list().empty());
  // Reading an absent catalogue yields an empty list and must not create its directory as a side
  // effect.
  EXPECT_FALSE(fs::exists(file.parent_path()));
  // The four collection entries cover one rule apiece: " a " is trimmed, the empty one is dropped,
  // the second "a" is a duplicate after trimming, and 90 characters are cut to 80. Two entries
  // remain.
  const Json saved = catalog.save(prompt("  Café  ", {{"collections", {" a ", "", "a", std::string(90, 'x')}}}));
  EXPECT_EQ(saved["id"], "id-1");
  EXPECT_EQ(saved["name"], "Café");
  EXPECT_EQ(saved["scope"], "my");
  EXPECT_EQ(saved["source"], "native");
  EXPECT_EQ(saved["collections"], Json({"a", std::string(80, 'x')}));
  // Trimming applies to the name, not to the content, so the spaces around the text survive.
  EXPECT_EQ(saved["value"], Json({{"text", "  Café  "}}));
  EXPECT_EQ(saved["revision_history"].size(), 1u);
  // The stored key "revisions" is kept out of the public record, which carries "revision_history"
  // in its place.
  EXPECT_FALSE(saved.contains("revisions"));
  EXPECT_EQ(core::read_file(file), core::read_file(catalog.backup_path()));
  const std::string text = core::read_file(file);
  EXPECT_NE(text.find("\"Café\""), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask leaves just the permission bits, which must allow the owner to read and write and
  // nobody else anything.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(catalog.get("id-1"), saved);
  EXPECT_EQ(test::outcome_of([&] { catalog.get("nope"); }).kind, "AssetNotFoundError");
}

// Names are compared after case folding, and the comparison is limited to one type, scope and
// project. Folding is more than lower-casing: "Straße" and "STRASSE" both fold to "strasse".
TEST_F(AssetCatalogTest, NamesCollideByFoldedNameWithinOneLocation) {
  catalog.save(prompt("Straße"));
  catalog.save(prompt("Foo"));
  // Returns the name of the record that stood in the way, or "none" when the save went through. A
  // "none" therefore also means that the payload is now stored and counts in later saves.
  const auto conflict = [&](const Json& payload) {
    try {
      catalog.save(payload);
    } catch (const AssetNameConflictError& error) {
      return error.existing()["name"].get<std::string>();
    }
    return std::string("none");
  };
  EXPECT_EQ(conflict(prompt("FOO")), "Foo");
  EXPECT_EQ(conflict(prompt("STRASSE")), "Straße");
  EXPECT_EQ(conflict({{"type", "palette"}, {"name", "Foo"}, {"value", Json::object()}}), "none");
  EXPECT_EQ(conflict(prompt("Foo", {{"scope", "project"}, {"project_id", "p1"}})), "none");
  // The upper-case scope is accepted as "project", and a second project is a location of its own,
  // so the same name fits there again.
  EXPECT_EQ(conflict(prompt("Foo", {{"scope", "PROJECT"}, {"project_id", "p2"}})), "none");

  // In "new" mode a taken name gets the next free number and keeps the spelling the caller typed,
  // giving "foo 2" and then "FOO 3". The mode itself is trimmed and compared without regard to
  // case.
  EXPECT_EQ(catalog.save(prompt("foo"), std::nullopt, "new")["name"], "foo 2");
  EXPECT_EQ(catalog.save(prompt("FOO"), std::nullopt, " New ")["name"], "FOO 3");
  // In "update" mode the clash turns the save into a revision of the existing record: id-2 is
  // kept, its revision goes from 1 to 2, and its name takes the new spelling.
  const Json updated = catalog.save(prompt("FOO"), std::nullopt, "update");
  EXPECT_EQ(updated["id"], "id-2");
  EXPECT_EQ(updated["current_revision"], 2);
  EXPECT_EQ(updated["name"], "FOO");
}

// Checks that a numbered name still fits in 160 characters. The suffix has to replace the end of
// the name, since cutting after appending it would remove the number and produce the same name
// again.
TEST_F(AssetCatalogTest, NewNamesAtTheLengthCapKeepTheirSuffix) {
  for (const std::size_t length : {158u, 159u, 160u}) {
    // The three digits follow length - 1 letters, so the names are 160, 161 and 162 characters
    // long: one exactly at the cap and two beyond it. The letter changes from a to c so that the
    // three rounds do not clash with one another.
    const std::string name = std::string(length - 1, static_cast<char>('a' + length - 158)) + std::to_string(length);
    catalog.save(prompt(name));
    const std::string second = catalog.save(prompt(name), std::nullopt, "new")["name"];
    const std::string third = catalog.save(prompt(name), std::nullopt, "new")["name"];
    EXPECT_TRUE(second.ends_with(" 2")) << length;
    EXPECT_TRUE(third.ends_with(" 3")) << length;
    EXPECT_LE(second.size(), 160u);
    EXPECT_NE(second, third);
  }
  std::set<std::string> names;
  // The insert reports false for a name already in the set, so a duplicate among the nine records
  // fails here and prints its name.
  for (const auto& record : catalog.list()) EXPECT_TRUE(names.insert(record["name"]).second) << record["name"];
  // A long name without a clash is shortened to the cap, not refused.
  EXPECT_EQ(catalog.save(prompt(std::string(161, 'x')))["name"], std::string(160, 'x'));
}

TEST_F(AssetCatalogTest, RefusedSavesNameTheirRule) {
  struct Case {
    Json payload;
    std::string message;
  };
  const Json lora_base{{"url", "https://example.com/w.safetensors"}, {"compatibility", "flux1-dev"}};
  // Starts from a valid LoRA and overlays one change, so a refusal can be put down to that change
  // alone.
  const auto lora = [&](Json change) {
    Json value = lora_base;
    value.update(change);
    return Json{{"type", "lora"}, {"name", "L"}, {"value", value}};
  };
  const auto group = [](Json graph) {
    return Json{{"type", "node_group"}, {"name", "G"}, {"value", {{"graph", graph}}}};
  };
  Json nodes = Json::array();
  // Makes 201 distinct nodes, one more than the 200 that ValuesAreNormalisedByType saves
  // successfully. The ids differ so that the duplicate rule cannot be the one that refuses them.
  for (int i = 0; i < 201; ++i) nodes.push_back({{"id", "n" + std::to_string(i)}, {"type", "T"}});
  const std::string bad_url = "LoRA Assets require a public HTTPS URL without credentials or fragments";
  // Pairs a payload with the exact message it must produce. The LoRA hosts include forms that are
  // easy to miss: a .local name with a trailing dot, a private address, the short loopback form
  // 127.1 and the IPv6 loopback. In the oversized row the string alone has MAX_JSON_BYTES
  // characters, so the surrounding JSON takes it over the limit.
  const std::vector<Case> cases = {
      {{{"type", "sound"}, {"name", "x"}, {"value", Json::object()}}, "Unknown asset type"},
      {{{"type", "prompt"}, {"name", "  "}, {"value", Json::object()}}, "Asset name is required"},
      {prompt("x", {{"scope", "team"}}), "Unknown asset scope"},
      {prompt("x", {{"scope", "project"}}), "Project Assets require a project"},
      {prompt("x", {{"preset_tool", "paint"}}), "Unknown preset workspace"},
      {prompt("x", {{"preset_tool", "prompt"}, {"preset_order", -1}}), "Preset order must be a positive integer"},
      {{{"type", "prompt"}, {"name", "x"}}, "Asset content must be an object"},
      {{{"type", "prompt"}, {"name", "x"}, {"value", {1, 2}}}, "Asset content must be an object"},
      {{{"type", "prompt"}, {"name", "x"}, {"value", {{"t", std::string(MAX_JSON_BYTES, 'a')}}}},
       "Asset content is too large"},
      {{{"type", "image"}, {"name", "x"}, {"value", {{"path", " "}}}}, "Image Assets require a source path"},
      {{{"type", "video"}, {"name", "x"}, {"value", Json::object()}}, "Video Assets require a source path"},
      {lora({{"url", "http://example.com/w"}}), bad_url},
      {lora({{"url", "https://user:pw@example.com/w"}}), bad_url},
      {lora({{"url", "https://example.com/w#frag"}}), bad_url},
      {lora({{"url", "https://localhost/w"}}), bad_url},
      {lora({{"url", "https://printer.local./w"}}), bad_url},
      {lora({{"url", "https://10.0.0.1/w"}}), bad_url},
      {lora({{"url", "https://127.1/w"}}), bad_url},
      {lora({{"url", "https://[::1]/w"}}), bad_url},
      {lora({{"compatibility", "sdxl"}}), "LoRA Asset compatibility must be FLUX.1 Dev or FLUX.1 Kontext Dev"},
      {lora({{"scale", 2.0001}}), "LoRA Asset scale must be a number from 0 to 2"},
      {lora({{"scale", -0.1}}), "LoRA Asset scale must be a number from 0 to 2"},
      {lora({{"scale", "1"}}), "LoRA Asset scale must be a number from 0 to 2"},
      {group(Json::array()), "Node Group Asset content must be a graph"},
      {group({{"nodes", Json::array()}, {"edges", Json::array()}}), "Node Group Assets require at least one node"},
      {group({{"nodes", {{{"id", "a"}, {"type", "T"}}}}}), "Node Group Asset edges must be a list"},
      {group({{"nodes", nodes}, {"edges", Json::array()}}), "Node Group Asset exceeds the supported graph size"},
      {group({{"nodes", {1}}, {"edges", Json::array()}}), "Node Group Asset nodes must be objects"},
      {group({{"nodes", {{{"id", "a"}, {"type", "T"}}, {{"id", "a"}, {"type", "U"}}}}, {"edges", Json::array()}}),
       "Node Group Asset node ids and types must be unique"},
      {group({{"nodes", {{{"id", "a"}, {"type", "T"}}}}, {"edges", {1}}}), "Node Group Asset edges must be objects"},
      {group({{"nodes", {{{"id", "a"}, {"type", "T"}}}}, {"edges", {{{"source", "a"}, {"target", "outside"}}}}}),
       "Node Group Assets cannot retain external connections"},
      {{{"type", "brainstorm_panel"}, {"name", "B"}, {"value", {{"panel", Json::object()}}}},
       "Brainstorm panel needs a title"},
  };
  for (const auto& c : cases) {
    const auto outcome = test::outcome_of([&] { catalog.save(c.payload); });
    // The payload is printed on failure but cut to 200 characters, because one row is as large as
    // the content limit.
    EXPECT_EQ(outcome.message, c.message) << c.payload.dump().substr(0, 200);
    // Bad input from a caller must not be reported as damage to the stored catalogue.
    EXPECT_NE(outcome.kind, "AssetCatalogMalformedError");
  }
  // None of the refused saves may have touched the disk, not even to create an empty catalogue.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(AssetCatalogTest, ValuesAreNormalisedByType) {
  const Json lora = catalog.save({{"type", "lora"},
                                  {"name", "L"},
                                  {"value",
                                   {{"url", " HTTPS://Example.com/w.safetensors?x=1#"},
                                    {"compatibility", " FLUX1-Kontext-Dev "},
                                    {"scale", 0.1234567},
                                    {"extra", true}}}})["value"];
  // The URL is trimmed, its scheme is lower-cased, the host keeps its case, the query stays and an
  // empty fragment is dropped, while "#frag" is refused elsewhere. The scale is rounded to six
  // decimals, 0.1234567 becoming 0.123457. Unknown keys go, and the two missing text fields are
  // filled in as empty.
  EXPECT_EQ(lora, Json({{"url", "https://Example.com/w.safetensors?x=1"},
                        {"compatibility", "flux1-kontext-dev"},
                        {"scale", 0.123457},
                        {"trigger_words", ""},
                        {"note", ""}}));
  // Covers the inclusive upper bound of the scale. The JSON library compares 2 and 2.0 as equal,
  // so this checks the value and not whether it is stored as an integer.
  EXPECT_EQ(catalog.save(
                {{"type", "lora"},
                 {"name", "L2"},
                 {"value",
                  {{"url", "https://example.com/a"}, {"compatibility", "flux1-dev"}, {"scale", 2}}}})["value"]["scale"],
            2.0);
  const Json image = catalog.save({{"type", "image"},
                                   {"name", "I"},
                                   {"value", {{"path", " /a.png "}, {"source_mode", "LINKED"}, {"k", 1}}}})["value"];
  // Unlike a LoRA, an image keeps keys the catalogue does not know, such as k, and gains an empty
  // name when none was given.
  EXPECT_EQ(image, Json({{"path", "/a.png"}, {"source_mode", "linked"}, {"k", 1}, {"name", ""}}));
  // An unknown source mode falls back to "durable" instead of being refused.
  EXPECT_EQ(catalog.save({{"type", "video"},
                          {"name", "V"},
                          {"value", {{"path", "/a.mp4"}, {"source_mode", "other"}}}})["value"]["source_mode"],
            "durable");
  Json nodes = Json::array();
  Json edges = Json::array();
  for (int i = 0; i < 200; ++i) nodes.push_back({{"id", "n" + std::to_string(i)}, {"type", "T"}});
  // With the 200 nodes above, these 500 edges must still be accepted. Targets wrap around at 200,
  // so the list also holds repeated edges and edges from n0 to itself, and neither is an error.
  for (int i = 0; i < 500; ++i) edges.push_back({{"source", "n0"}, {"target", "n" + std::to_string(i % 200)}});
  const Json group = catalog.save(
      {{"type", "node_group"},
       {"name", "G"},
       {"value",
        {{"graph", {{"nodes", nodes}, {"edges", edges}, {"schema_version", 2.0}}}, {"cover", nullptr}}}})["value"];
  // A null cover is treated as no cover, so the key disappears instead of being stored as null.
  EXPECT_FALSE(group.contains("cover"));
  EXPECT_EQ(group["graph"]["schema_version"], 2);
  EXPECT_EQ(group["graph"]["name"], "Asset");
  // The value is reduced to its panel, which removes "drop", and the panel then goes through
  // fake_panel, which removes "x".
  EXPECT_EQ(catalog.save({{"type", "brainstorm_panel"},
                          {"name", "B"},
                          {"value", {{"panel", {{"title", "t"}, {"x", 1}}}, {"drop", 1}}}})["value"],
            Json({{"panel", {{"title", "t"}}}}));
}

TEST_F(AssetCatalogTest, RevisionsAreBoundedAndNumberedPastTheHighest) {
  const std::string id = catalog.save(prompt("R"))["id"];
  // Passing the id makes this a revision of that record, so the unchanged name is no conflict.
  for (int i = 0; i < 100; ++i) catalog.save(prompt("R", {{"value", {{"i", i}}}}), id);
  const Json record = catalog.get(id);
  EXPECT_EQ(record["current_revision"], 101);
  // The first save and the 100 that follow make 101 revisions. The oldest one is dropped to stay
  // within 100, so the history runs from 101 down to 2, newest first.
  EXPECT_EQ(record["revision_history"].size(), 100u);
  EXPECT_EQ(record["revision_history"].front()["revision"], 101);
  EXPECT_EQ(record["revision_history"].back()["revision"], 2);
  EXPECT_EQ(record["value"], Json({{"i", 99}}));

  // An imported history whose current revision is not its newest.
  Json document = empty_asset_catalog();
  document["assets"].push_back({{"id", "imp"},
                                {"type", "prompt"},
                                {"name", "Imported"},
                                {"scope", "my"},
                                {"current_revision", 1},
                                {"revisions",
                                 {{{"revision", 1}, {"saved_at", "a"}, {"value", {{"v", 1}}}},
                                  {{"revision", 2}, {"saved_at", "b"}, {"value", {{"v", 2}}}}}}});
  EXPECT_EQ(catalog.merge_payload(document), 1u);
  // The value shown is that of current_revision, here 1, even though the history holds a newer
  // one.
  EXPECT_EQ(catalog.get("imp")["value"], Json({{"v", 1}}));
  // The next number is one past the highest in the history, 2 + 1 = 3. Counting on from the
  // current revision would give 2, which is already taken.
  EXPECT_EQ(catalog.save(prompt("Imported"), std::string("imp"))["current_revision"], 3);
}

TEST_F(AssetCatalogTest, FullCatalogRefusesNewRecordsButRevisesOld) {
  Json document = empty_asset_catalog();
  // Fills the document to exactly MAX_ASSETS records, so one more record is the smallest step over
  // the limit.
  for (std::size_t i = 0; i < MAX_ASSETS; ++i) {
    document["assets"].push_back({{"id", "a" + std::to_string(i)},
                                  {"type", "prompt"},
                                  {"name", "n" + std::to_string(i)},
                                  {"scope", "my"},
                                  {"current_revision", 1},
                                  {"revisions", {{{"revision", 1}, {"saved_at", "t"}, {"value", Json::object()}}}}});
  }
  fs::create_directories(file.parent_path());
  core::write_file_atomic(file, document.dump());
  EXPECT_EQ(error_of([&] { catalog.save(prompt("new")); }), "Asset catalog is full");
  // A revision adds no record, so a full catalogue still takes it.
  EXPECT_EQ(catalog.save(prompt("n5"), std::string("a5"))["current_revision"], 2);
  Json one = empty_asset_catalog();
  one["assets"].push_back(document["assets"][0]);
  // The new name is essential: a record with a known name would be skipped by the merge, and the
  // limit would not be reached.
  one["assets"][0]["name"] = "other";
  EXPECT_EQ(error_of([&] { catalog.merge_payload(one); }), "Asset catalog records are invalid");
  document["assets"].push_back(one["assets"][0]);
  EXPECT_EQ(error_of([&] { catalog.validate_payload(document); }), "Asset catalog records are invalid");
}

TEST_F(AssetCatalogTest, MetadataReordersWithinOneLocation) {
  for (const char* name : {"a", "b", "c"}) catalog.save(prompt(name));     // ids 1..3, newest last
  catalog.save(prompt("p", {{"scope", "project"}, {"project_id", "P"}}));  // id-4
  EXPECT_EQ(error_of([&] {
              catalog.update_metadata("id-1", {{"before_id", "id-4"}});
            }),
            "Reorder within the same Asset location");
  // Moving a record before itself changes nothing and must not give any record an explicit
  // position.
  catalog.update_metadata("id-1", {{"before_id", "id-1"}});
  EXPECT_FALSE(catalog.get("id-1").contains("display_order"));
  // Current order: id-3, id-2, id-1 (newest first); id-3 goes to the end.
  catalog.update_metadata("id-3", {{"before_id", ""}});
  // An empty before_id means the end, so the order becomes id-2, id-1, id-3. The first real move
  // writes a position to all three records of the location, while the project record id-4 keeps
  // none.
  EXPECT_EQ(catalog.get("id-2")["display_order"], 0);
  EXPECT_EQ(catalog.get("id-1")["display_order"], 1);
  EXPECT_EQ(catalog.get("id-3")["display_order"], 2);
  EXPECT_FALSE(catalog.get("id-4").contains("display_order"));
  // The visible order swaps id-2 and id-3 in their places, then id-1 moves before id-2.
  catalog.update_metadata("id-1", {{"before_id", "id-2"}, {"visible_order", {"id-3", "id-2"}}});
  // From id-2, id-1, id-3 the visible records hold the first and third places. Refilling those in
  // the order id-3, id-2 gives id-3, id-1, id-2, where id-1 already stands before id-2. A hidden
  // record thus keeps its place when the visible ones are rearranged.
  EXPECT_EQ(catalog.get("id-3")["display_order"], 0);
  EXPECT_EQ(catalog.get("id-1")["display_order"], 1);
  EXPECT_EQ(catalog.get("id-2")["display_order"], 2);
  // The bad orders are a repeated id, an id from another location, a string instead of a list, and
  // a number. All get the same refusal as a move across locations.
  for (const Json& visible : {Json({"id-1", "id-1"}), Json({"id-4"}), Json("id-1"), Json({1})}) {
    EXPECT_EQ(error_of([&] {
                catalog.update_metadata("id-1", {{"before_id", ""}, {"visible_order", visible}});
              }),
              "Reorder within the same Asset location");
  }
  const std::string updated = catalog.get("id-1")["updated_at"];
  // Favourites and collections do not count as an edit, so updated_at stays. The values are
  // coerced, not refused: 1 becomes true, and a string in place of the collection list becomes an
  // empty list.
  EXPECT_EQ(catalog.update_metadata("id-1", {{"favorite", 1}, {"collections", "x"}})["updated_at"], updated);
  EXPECT_EQ(catalog.get("id-1")["favorite"], true);
  EXPECT_EQ(catalog.get("id-1")["collections"], Json::array());
  EXPECT_EQ(test::outcome_of([&] { catalog.update_metadata("id-1", {{"name", "B"}}); }).kind, "AssetNameConflictError");
  EXPECT_EQ(error_of([&] { catalog.update_metadata("id-1", {{"name", " "}}); }), "Asset name is required");
  // A record does not conflict with its own name. Giving a name still refreshes updated_at, even
  // the same one, but adds no revision.
  EXPECT_NE(catalog.update_metadata("id-1", {{"name", "a"}})["updated_at"], updated);
  EXPECT_EQ(catalog.get("id-1")["revision_history"].size(), 1u);
}

TEST_F(AssetCatalogTest, MergesSkipKnownNamesAndRenumberTakenIds) {
  catalog.save(prompt("Foo"));
  catalog.save(prompt("Baz"));
  Json imported = catalog.export_payload();
  imported["assets"][0]["name"] = "FOO";  // same folded name: skipped
  // The id is changed to a free one, so that the skip can come from the folded name alone.
  imported["assets"][0]["id"] = "q";
  // This is a copy, so it stays valid when the entry is erased from the array below.
  Json fresh = imported["assets"][1];
  fresh["name"] = "Bar";  // id taken, name new: new id
  imported["assets"].erase(1);
  fresh["unknown"] = {{"kept", true}};
  imported["assets"].push_back(fresh);
  Json other_type = fresh;
  // The same name under another type is no clash, and since "x" is free the record keeps its id.
  other_type["id"] = "x";
  other_type["type"] = "palette";
  imported["assets"].push_back(other_type);
  imported["migrations"] = {{"dropped", true}};
  // Of the three imported records FOO is skipped, so two are added: Bar under the next generated
  // id, id-3, and the palette as x. They follow the existing records in the order of the import.
  EXPECT_EQ(catalog.merge_payload(imported), 2u);
  const auto records = catalog.list();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2]["name"], "Bar");
  EXPECT_EQ(records[2]["id"], "id-3");
  // Record fields the catalogue does not know survive a merge, whereas the migrations of the
  // imported document are not taken over.
  EXPECT_EQ(records[2]["unknown"], Json({{"kept", true}}));
  EXPECT_EQ(records[3]["id"], "x");
  EXPECT_FALSE(catalog.has_migration("dropped"));
  imported["version"] = 3;
  EXPECT_EQ(test::outcome_of([&] { catalog.merge_payload(imported); }).kind, "AssetCatalogVersionError");
}

TEST_F(AssetCatalogTest, OwnsImagesOfEveryRevision) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const std::string id = catalog.save(prompt("I", {{"value", {{"deep", {{{"content_sha256", a}}}}}}}))["id"];
  // The second revision replaces the value that named hash a, yet a must stay owned because the
  // older revision is still in the history.
  catalog.save(prompt("I", {{"value", {{"path", "/store/" + b + ".npy"}}}}), id);
  catalog.save(prompt("J", {{"value",
                             {{"list",
                               {{{"path", std::string(64, 'C') + ".npy"}},
                                {{"path", std::string(64, 'c') + ".png"}},
                                {{"path", std::string(64, 'd') + ".icc"}}}}}}}));
  // Hashes are found at any depth, either under content_sha256 or as the file name of a path. The
  // upper-case name and the .png do not count, while .npy and .icc files do, which leaves a, b and
  // the d hash.
  EXPECT_EQ(catalog.owned_image_hashes(), (std::set<std::string>{a, b, std::string(64, 'd')}));
}

TEST_F(AssetCatalogTest, DeepValuesAreRefusedByTheReader) {
  std::string deep;
  // Nests 100,000 objects inside a record that is otherwise well formed, so the depth is what
  // makes the reader refuse it.
  for (int i = 0; i < 100'000; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 100'000; ++i) deep += "}";
  const std::string text =
      R"({"version":2,"assets":[{"id":"x","type":"prompt","name":"n","scope":"my","current_revision":1,"revisions":[{"revision":1,"saved_at":"t","value":)" +
      deep + "}]}]}";
  fs::create_directories(file.parent_path());
  core::write_file_atomic(file, text);
  EXPECT_EQ(test::outcome_of([&] { catalog.list(); }),
            (test::Outcome{"AssetCatalogMalformedError", "Asset catalog is malformed JSON"}));
  // With no backup to recover from, the refused file must be left in place byte for byte.
  EXPECT_EQ(core::read_file(file), text);
}

TEST_F(AssetCatalogTest, RecoveryTable) {
  catalog.save(prompt("Good"));
  const std::string good = core::read_file(file);
  // Empties the whole directory, including the backup and the quarantined files, so that no case
  // can recover from the leftovers of an earlier one.
  const auto reset = [&] {
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
  };
  // Deleted primary: restored from the backup.
  fs::remove(file);
  // A plain read performs the recovery: list() returns the backup's record and also writes the
  // primary again.
  EXPECT_EQ(catalog.list().size(), 1u);
  EXPECT_EQ(core::read_file(file), good);

  // Broken primary, good backup: quarantined, the older quarantine kept.
  test::spit(catalog.corrupt_path(), "older");
  test::spit(file, "{broken");
  EXPECT_EQ(catalog.list().size(), 1u);
  EXPECT_EQ(core::read_file(file), good);
  // Quarantine keeps two generations: the file already there moves to the previous slot before the
  // newly broken one takes its place.
  EXPECT_EQ(core::read_file(catalog.corrupt_path()), "{broken");
  EXPECT_EQ(core::read_file(catalog.previous_corrupt_path()), "older");

  // Both broken: nothing moves.
  reset();
  test::spit(file, "{broken");
  test::spit(catalog.backup_path(), "[]");
  // The backup "[]" is valid JSON but not a catalogue, so it cannot serve for recovery. With
  // nothing usable to restore, both files have to stay where they are.
  EXPECT_EQ(error_of([&] { catalog.list(); }), "Asset catalog is malformed JSON");
  EXPECT_FALSE(fs::exists(catalog.corrupt_path()));
  EXPECT_EQ(core::read_file(catalog.backup_path()), "[]");

  // Version 3: every operation refuses; nothing changes.
  reset();
  const std::string v3 = R"({"version": 3, "assets": []})";
  test::spit(file, v3);
  test::spit(catalog.backup_path(), good);
  // A version that is not supported is not treated as damage, so the good backup beside it must
  // not be used. The check also comes before any lookup: removing id-1 reports the version, not a
  // missing record.
  for (const auto& action : std::vector<std::function<void()>>{
           [&] { catalog.list(); }, [&] { catalog.save(prompt("x")); }, [&] { catalog.remove("id-1"); },
           [&] { catalog.owned_image_hashes(); }, [&] { catalog.export_payload(); },
           [&] {
             catalog.update_metadata("id-1", {{"favorite", true}});
           },
           [&] { catalog.has_migration("x"); }, [&] { catalog.merge_payload(empty_asset_catalog()); }}) {
    EXPECT_EQ(test::outcome_of(action), (test::Outcome{"AssetCatalogVersionError",
                                                       "Asset catalog version 3 is not supported by this Kiv build"}));
  }
  EXPECT_EQ(core::read_file(file), v3);
  EXPECT_EQ(core::read_file(catalog.backup_path()), good);

  // A link as primary: refused, the backup unused.
  reset();
  test::spit(temp / "elsewhere.json", good);
  fs::create_symlink(temp / "elsewhere.json", file);
  test::spit(catalog.backup_path(), good);
  // The link points to a perfectly good catalogue, so it is the link itself that is refused. It is
  // then left alone, neither replaced nor quarantined.
  EXPECT_EQ(test::outcome_of([&] { catalog.list(); }),
            (test::Outcome{"AssetCatalogUnreadableError", "Asset catalog cannot be a symbolic link"}));
  EXPECT_TRUE(fs::is_symlink(file));

  // Version 1: read without migrations, written back as version 2.
  reset();
  test::spit(file, R"({"version": 1, "migrations": {"x": 1}, "assets": []})");
  EXPECT_FALSE(catalog.has_migration("x"));
  catalog.save(prompt("v"));
  EXPECT_EQ(core::parse_json(core::read_file(file))["version"], 2);

  // Neither file: empty, nothing created.
  fs::remove_all(file.parent_path());
  EXPECT_TRUE(catalog.list().empty());
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(AssetCatalogTest, CrashesAndRefusingDisksLeaveAUsableCatalog) {
  catalog.save(prompt("Before"));
  const std::string before = core::read_file(file);
  {
    // Killed inside the backup write: the primary is the old catalogue.
    test::WriterInsideWrite writer([&] { make().save(prompt("After")); }, 64);
    ASSERT_TRUE(writer.inside_write());
    writer.kill();
  }
  // The backup is written before the primary, so a writer killed during the first write cannot
  // have changed the primary.
  EXPECT_EQ(core::read_file(file), before);
  EXPECT_EQ(make().list().size(), 1u);
  // Killed between the two publishes (inside the primary write): the backup
  // is new, the primary old; a reopen reads the old one, and the next write
  // makes both equal again.
  {
    // A separate catalogue in its own directory produces the newer file, so that its saves do not
    // touch the pair being examined.
    ReusableAssetCatalog scratch(temp / "scratch" / "reusable-assets.json");
    fs::create_directories(temp / "scratch");
    // Starting from a copy of the primary makes the scratch save hold both Before and After, just
    // as the interrupted save would have.
    fs::copy_file(file, temp / "scratch" / "reusable-assets.json");
    scratch.save(prompt("After"));
    fs::copy_file(temp / "scratch" / "reusable-assets.json", catalog.backup_path(),
                  fs::copy_options::overwrite_existing);
  }
  // A readable primary wins even though the backup holds one record more.
  EXPECT_EQ(make().list().size(), 1u);
  make().save(prompt("Third"));
  EXPECT_EQ(core::read_file(file), core::read_file(catalog.backup_path()));
  // The next save builds on the primary, so the result is Before and Third. After existed only in
  // the backup and is overwritten there.
  EXPECT_EQ(make().list().size(), 2u);

  const std::string primary = core::read_file(file);
  const std::string backup = core::read_file(catalog.backup_path());
  // The smaller limit stops a write near its start. The larger one lets through more bytes than
  // the old catalogue has, but the new one is longer still and fails late. Both must leave the two
  // files exactly as they were.
  for (const std::uint64_t limit : {std::uint64_t{16}, static_cast<std::uint64_t>(primary.size() + 40)}) {
    const auto refused = test::outcome_with_file_size_limit(limit, [&] { make().save(prompt("Refused")); });
    EXPECT_EQ(refused, (test::Outcome{"AssetCatalogUnreadableError", "Asset catalog could not be written safely"}))
        << limit;
    EXPECT_EQ(core::read_file(file), primary);
    EXPECT_EQ(core::read_file(catalog.backup_path()), backup);
  }
  std::vector<std::string> leftovers;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    if (entry.path().extension() == ".tmp") leftovers.push_back(entry.path().filename());
  }
  // Only the killed writer's temporary file is left behind.
  ASSERT_EQ(leftovers.size(), 1u) << ::testing::PrintToString(leftovers);
  // A refused write removes its own temporary file, but a killed process cannot. The prefix also
  // confirms that the kill came during the backup write.
  EXPECT_TRUE(leftovers[0].starts_with(".reusable-assets.json.backup.")) << leftovers[0];
}

TEST_F(AssetCatalogTest, AFailedPrimaryPublishPutsThePreviousCatalogueBackInTheBackup) {
  catalog.save(prompt("Before"));
  const std::string before = core::read_file(file);
  ASSERT_EQ(core::read_file(catalog.backup_path()), before);
  // The backup write goes through; the primary's is refused, as a disk that
  // fills between the two would.
  std::vector<fs::path> written;
  const auto refuse_primary = [&](const fs::path& target, std::string_view bytes) {
    // Noted before the refusal, so the failed attempt on the primary appears in the sequence as
    // well.
    written.push_back(target);
    if (target == file) throw OSError("No space left on device", ENOSPC);
    core::write_file_atomic(target, bytes);
  };
  ReusableAssetCatalog refusing(file, fake_panel, {}, {}, refuse_primary);
  EXPECT_EQ(test::outcome_of([&] { refusing.save(prompt("Refused")); }),
            (test::Outcome{"AssetCatalogUnreadableError", "Asset catalog could not be written safely"}));
  // The third write is the repair: the new catalogue had already reached the backup, so the old
  // one is written there again. Without it a later recovery from the backup would bring in a
  // change whose save was reported as failed.
  EXPECT_EQ(written, (std::vector<fs::path>{catalog.backup_path(), file, catalog.backup_path()}));
  EXPECT_EQ(core::read_file(file), before);
  EXPECT_EQ(core::read_file(catalog.backup_path()), before);
  EXPECT_EQ(refusing.list().size(), 1u);
  // With the primary gone, recovery brings back the catalogue before the
  // refused change, never the change.
  fs::remove(file);
  const std::vector<Json> recovered = make().list();
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0]["name"], "Before");
}

TEST_F(AssetCatalogTest, ConcurrentSavesAllLand) {
  // Built without the fixture's clock and id source, whose counters are plain integers and would
  // be raced by the eight threads.
  ReusableAssetCatalog shared(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied because the loop goes on changing t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) shared.save(prompt("t" + std::to_string(t) + "-" + std::to_string(i)));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> names;
  for (const auto& record : shared.list()) EXPECT_TRUE(names.insert(record["name"]).second);
  // 8 threads with 5 saves each give 40 names. A save working from an outdated copy of the
  // catalogue would overwrite another's record and lower the count.
  EXPECT_EQ(names.size(), 40u);
}

TEST_F(AssetCatalogTest, WhatAnotherWriterPublishedIsSeenAtTheNextCall) {
  const auto names = [](const std::vector<Json>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record["name"]);
    return out;
  };
  catalog.save(prompt("Mine"));
  make().save(prompt("Theirs"));
  EXPECT_EQ(names(catalog.list()), (std::vector<std::string>{"Mine", "Theirs"}));
  // A change made after the other writer's keeps what that writer added.
  catalog.save(prompt("Third"));
  EXPECT_EQ(names(make().list()), (std::vector<std::string>{"Mine", "Theirs", "Third"}));

  // Rewritten in place at the same size, its times set back: still a new
  // version of the file.
  std::string text = core::read_file(file);
  const auto at = text.find("\"Mine\"");
  ASSERT_NE(at, std::string::npos);
  // Both strings are six bytes with their quotes, so the file size cannot give the change away.
  text.replace(at, 6, "\"Mint\"");
  {
    core::UniqueFd fd = core::open_file(file, O_WRONLY);
    // Writing through the descriptor keeps the same file, where an atomic replacement would put a
    // new one in its place.
    ASSERT_EQ(::pwrite(fd.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    const struct timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    // This sets the access and modification times to a moment well in the past, so a check for a
    // newer modification time would miss the edit.
    ASSERT_EQ(::futimens(fd.get(), past), 0);
  }
  EXPECT_EQ(catalog.get("id-1")["name"], "Mint");
  // The primary gone: the backup's catalogue, as the last change wrote it.
  fs::remove(file);
  // The in-place edit went to the primary alone, so the backup still says "Mine". This read also
  // puts the primary back, which makes the two files equal again.
  EXPECT_EQ(catalog.get("id-1")["name"], "Mine");
  EXPECT_EQ(core::read_file(file), core::read_file(catalog.backup_path()));
}

TEST_F(AssetCatalogTest, AChangeRefusedHalfwayLeavesTheCatalogueAsStored) {
  catalog.save(prompt("a"));
  catalog.save(prompt("b"));
  const std::string stored = core::read_file(file);
  // The reorder is worked out before the new name is refused.
  EXPECT_EQ(test::outcome_of([&] {
              catalog.update_metadata("id-2", {{"before_id", "id-1"}, {"name", "A"}});
            }).kind,
            "AssetNameConflictError");
  // "A" folds to the name of id-1 and is refused. The positions already worked out for the move
  // must not remain in memory, or they would show up here.
  for (const auto& record : catalog.list()) EXPECT_FALSE(record.contains("display_order")) << record.dump();
  EXPECT_EQ(core::read_file(file), stored);
  // A revision refused after it was added to the record in memory.
  const Json huge{{"text", std::string(MAX_JSON_BYTES / 2, 'x')}};
  catalog.save(prompt("c", {{"value", huge}}));
  EXPECT_EQ(test::outcome_of([&] {
              catalog.save(prompt("c", {{"value", huge}}), std::string("id-3"));
            }).message,
            "Asset content is too large");
  EXPECT_EQ(catalog.get("id-3")["revision_history"].size(), 1u);
  catalog.save(prompt("d"));
  // Saving "d" writes the whole catalogue, so a refused revision left behind in memory would reach
  // the disk with it. The fresh instance reads what was really stored.
  EXPECT_EQ(make().get("id-3")["revision_history"].size(), 1u);
}

TEST_F(AssetCatalogTest, DeleteRemovesOnlyThatRecord) {
  catalog.save(prompt("a"));
  catalog.save(prompt("b"));
  catalog.remove("id-1");
  EXPECT_EQ(catalog.list().size(), 1u);
  // Removing a record a second time is an error, not a silent success.
  EXPECT_EQ(test::outcome_of([&] { catalog.remove("id-1"); }).kind, "AssetNotFoundError");
}

}  // namespace
}  // namespace tessary::workflows
