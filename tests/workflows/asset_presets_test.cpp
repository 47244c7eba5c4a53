// Preset lists kept inside the asset catalogue: the one-time legacy import,
// replacement of all lists, merges of package presets and the tool types.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "support/test_support.hpp"
#include "workflows/asset_catalog.hpp"

namespace tessary::workflows {
namespace {
namespace fs = std::filesystem;
using core::Json;

// Exercises a ReusableAssetCatalog stored in a temporary folder, with a clock and an id source the
// test controls. Each test feeds preset lists keyed by tool name into the catalogue, then compares
// what presets() returns per tool with the flat records from list() and get(). Both callbacks
// capture this and advance the counters tick and ids, so every catalogue made by one test draws
// from the same sequence. The counters and temp are declared before catalog because make() uses
// them while catalog is being initialised.
class AssetPresetsTest : public ::testing::Test {
 protected:
  test::TempDir temp{"presets"};
  int tick = 0;
  int ids = 0;
  ReusableAssetCatalog make(const std::string& folder = "data") {
    return ReusableAssetCatalog(
        temp / folder / "reusable-assets.json", {},
        [this] { return core::TimePoint(std::chrono::seconds(1'800'000'000 + tick++)); },
        [this] { return "id-" + std::to_string(++ids); });
  }
  ReusableAssetCatalog catalog = make();
};

// The last row shows the fallback: a tool name the mapping does not know still gets the type
// "preset" and is not refused.
TEST_F(AssetPresetsTest, ToolTypes) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"restore", "preset"},        {"skin", "preset"},           {"upscale", "preset"},
      {"color_ramp", "color_ramp"}, {"color_palette", "palette"}, {"material_swatch", "preset"},
      {"prompt", "prompt"},         {"replay", "preset"},         {"model3d_viewer", "preset"},
      {"unknown", "preset"}};
  for (const auto& [tool, type] : table) EXPECT_EQ(preset_asset_type(tool), type) << tool;
}

TEST_F(AssetPresetsTest, MigrationRunsOnceWithStableIds) {
  // Of the four skin entries, the one with an empty name and the bare number 3 are dropped, while
  // "Soft" and "SOFT" both stay although they differ in case alone. With the single prompt entry
  // this makes the count of 3 expected in the marker below.
  const Json legacy{{"skin", {{{"name", "Soft"}, {"value", {{"a", 1}}}}, {{"name", ""}}, {{"name", "SOFT"}}, 3}},
                    {"prompt", {{{"name", "P"}, {"value", {{"t", "x"}}}, {"saved_at", "then"}}}}};
  // The blank digest is stored as "none" in the marker.
  catalog.ensure_preset_migration(legacy, "  ");
  const Json lists = catalog.presets();
  // presets() returns a list for each of nine tools, including the seven for which nothing was
  // imported. The size checks are ASSERTs because the lines below index into these lists.
  ASSERT_EQ(lists.size(), 9u);
  ASSERT_EQ(lists["skin"].size(), 2u);
  const std::string soft = lists["skin"][0]["id"];
  const std::string upper = lists["skin"][1]["id"];
  // The hashed text is "skin", NUL, "0", NUL, "soft": 4 + 1 + 1 + 1 + 4 = 11 bytes. The length is
  // passed explicitly because a plain C string would end at the first NUL, and the literal is
  // split so that "\0" followed by "0" is not read as one octal escape.
  EXPECT_EQ(soft, "preset:skin:" + core::sha256_hex(std::string("skin\0"
                                                                "0\0soft",
                                                                11))
                                       .substr(0, 24));
  EXPECT_NE(soft, upper);
  EXPECT_EQ(lists["prompt"][0]["saved_at"], "then");
  EXPECT_TRUE(catalog.has_migration("legacy_presets_v1"));
  const Json marker = catalog.export_payload()["migrations"]["legacy_presets_v1"];
  EXPECT_EQ(marker["digest"], "none");
  EXPECT_EQ(marker["count"], 3);
  EXPECT_EQ(catalog.list()[2]["type"], "prompt");

  // A different digest does not reopen the import: the existing marker is enough to skip it.
  catalog.ensure_preset_migration(legacy, "again");
  EXPECT_EQ(catalog.list().size(), 3u);
  // By now the shared clock has moved on, so an equal id in a second catalogue shows that it comes
  // from the legacy content and not from the time of the import.
  auto other = make("other");
  other.ensure_preset_migration(legacy, "d");
  EXPECT_EQ(other.presets()["skin"][0]["id"], soft);

  // A value that fails its rules leaves no marker behind.
  auto refused = make("refused");
  // The string alone fills MAX_JSON_BYTES, so the object around it pushes the value over the
  // limit.
  EXPECT_NE(test::outcome_of([&] {
              refused.ensure_preset_migration(
                  {{"prompt", {{{"name", "Huge"}, {"value", {{"t", std::string(MAX_JSON_BYTES, 'a')}}}}}}}, "d");
            }).kind,
            "");
  EXPECT_FALSE(refused.has_migration("legacy_presets_v1"));
}

TEST_F(AssetPresetsTest, ReplacementMatchesByIdThenFoldedName) {
  // This asset is saved directly and not through a preset list. Its type is the one the prompt
  // tool uses, yet it must survive every replacement below.
  catalog.save({{"type", "prompt"}, {"name", "Native"}, {"value", Json::object()}});
  Json lists = catalog.replace_presets(
      {{"skin", {{{"name", "A"}, {"value", {{"v", 1}}}}, {{"name", "B"}, {"value", {{"v", 2}}}}}}});
  const std::string a = lists["skin"][0]["id"];
  const std::string b = lists["skin"][1]["id"];
  // Rename by id, same value: no revision; B matched by its folded name with a changed value: a revision.
  lists = catalog.replace_presets({{"skin",
                                    {{{"name", "b"}, {"value", {{"v", 3}}}},
                                     {{"id", a}, {"name", "A2"}, {"value", {{"v", 1}}}},
                                     {{"name", "  "}}}}});
  // The result follows the order of the new list, so b now comes before a. The entry with the
  // blank name is dropped.
  EXPECT_EQ(lists["skin"][0]["id"], b);
  EXPECT_EQ(lists["skin"][0]["name"], "b");
  EXPECT_EQ(lists["skin"][1]["id"], a);
  EXPECT_EQ(catalog.get(a)["current_revision"], 1);
  EXPECT_EQ(catalog.get(a)["name"], "A2");
  EXPECT_EQ(catalog.get(b)["current_revision"], 2);
  EXPECT_EQ(catalog.get(b)["value"], Json({{"v", 3}}));
  const auto records = catalog.list();
  EXPECT_EQ(records.front()["name"], "Native");
  EXPECT_EQ(records.size(), 3u);

  // A merge leaves existing presets alone and returns how many it added. "A2" matches exactly and
  // "B" matches the stored "b" after folding, so the result is 0.
  EXPECT_EQ(catalog.merge_presets({{"skin", {{{"name", "A2"}}, {{"name", "B"}}}}}), 0u);
  EXPECT_EQ(catalog.merge_presets({{"skin", {{{"name", "C"}, {"value", 5}}}}, {"color_palette", {{{"name", "P"}}}}}),
            2u);
  EXPECT_EQ(catalog.get(a)["current_revision"], 1);
  // An entry without a value is stored with an empty object.
  EXPECT_EQ(catalog.presets()["color_palette"][0]["value"], Json::object());
  EXPECT_EQ(catalog.list().back()["type"], "palette");

  // Duplicate ids in one replacement are refused and nothing changes.
  const Json before = catalog.export_payload();
  EXPECT_EQ(test::outcome_of([&] {
              catalog.replace_presets({{"skin", {{{"id", "x"}, {"name", "1"}}, {{"id", "x"}, {"name", "2"}}}}});
            }).message,
            "Asset catalog ids must be unique");
  EXPECT_TRUE(core::json_equal(catalog.export_payload(), before));

  // An empty object removes the presets of every tool, leaving the directly saved record. The tool
  // keys remain in presets() with empty arrays.
  catalog.replace_presets(Json::object());
  EXPECT_EQ(catalog.list().size(), 1u);
  EXPECT_EQ(catalog.presets()["skin"], Json::array());
}

TEST_F(AssetPresetsTest, RepeatedNamesTakeStoredPresetsInTheirOrderAndToolsStayApart) {
  // All three skin names fold to "soft", as does the one under restore, so names alone cannot tell
  // these records apart.
  Json lists = catalog.replace_presets(
      {{"skin", {{{"name", "Soft"}}, {{"name", "SOFT"}}, {{"name", "soft"}}}}, {"restore", {{{"name", "Soft"}}}}});
  const std::vector<std::string> skin = {lists["skin"][0]["id"], lists["skin"][1]["id"], lists["skin"][2]["id"]};
  const std::string restore = lists["restore"][0]["id"];
  // The first entry names the last stored one by id: the folded names of
  // the others then take the stored ones left, in stored order.
  lists = catalog.replace_presets(
      {{"skin", {{{"id", skin[2]}, {"name", "Soft"}}, {{"name", "soft"}}, {{"name", "Soft"}}, {{"name", "soft"}}}},
       {"restore", {{{"name", "soft"}}}}});
  ASSERT_EQ(lists["skin"].size(), 4u);
  EXPECT_EQ(lists["skin"][0]["id"], skin[2]);
  EXPECT_EQ(lists["skin"][1]["id"], skin[0]);
  EXPECT_EQ(lists["skin"][2]["id"], skin[1]);
  // The first replacement used four ids, three for skin and one for restore. Getting "id-5" here
  // shows that the matched entries drew no new ids.
  EXPECT_EQ(lists["skin"][3]["id"], "id-5");  // none left: a new one
  // The restore entry keeps its own record even though skin had one entry more than it had stored
  // "soft" presets: matching does not cross tools.
  EXPECT_EQ(lists["restore"][0]["id"], restore);
  EXPECT_EQ(lists["restore"][0]["name"], "soft");
}

}  // namespace
}  // namespace tessary::workflows
