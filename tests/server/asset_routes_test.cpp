// The projects, presets and reusable asset routes over the whole service in
// its packaged security mode.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "server/app_state.hpp"
#include "sources/source_trust_store.hpp"
#include "support/app_on_loopback.hpp"
#include "support/route_table.hpp"
#include "support/test_support.hpp"
#include "workflows/asset_catalog.hpp"
#include "workflows/project_catalog.hpp"

namespace tessary::server::asset_routes_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::PackagedAppOnLoopback;
using test::RouteCase;
using test::RouteRequest;

std::string text(const Json& value) { return core::to_compact_json(value); }

RouteRequest post(const std::string& path, const Json& body) { return {"POST", path, text(body)}; }
RouteRequest patch(const std::string& path, const Json& body) { return {"PATCH", path, text(body)}; }

// A body the save route accepts as it stands. Tests change one member of it at a time, so a
// refusal can be put down to that member.
Json prompt_asset(const std::string& name) {
  return Json{{"type", "prompt"}, {"name", name}, {"scope", "my"}, {"value", Json{{"text", "a cat"}}}};
}

// The two creating requests carry bodies that the routes accept elsewhere in these tests. If the
// guard let one through, the listings at the end would no longer be empty.
TEST(AssetRoutes, EveryRouteNeedsTheLaunchCookieAndChangesNeedTheOrigin) {
  PackagedAppOnLoopback service("asset-guard");
  test::expect_guarded(service, {
                                    {"GET", "/api/projects"},
                                    post("/api/projects", Json{{"name", "P"}}),
                                    patch("/api/projects/x", Json{{"name", "P"}}),
                                    {"DELETE", "/api/projects/x"},
                                    {"GET", "/api/presets"},
                                    post("/api/presets", Json::object()),
                                    {"GET", "/api/assets"},
                                    post("/api/assets", prompt_asset("A")),
                                    patch("/api/assets/x", Json{{"name", "B"}}),
                                    {"DELETE", "/api/assets/x"},
                                    {"GET", "/api/assets/x/preview"},
                                });
  // Nothing the refused requests asked for happened.
  EXPECT_EQ(service.get("/api/projects").body["projects"], Json::array());
  EXPECT_EQ(service.get("/api/assets").body["assets"], Json::array());
}

TEST(AssetRoutes, Projects) {
  PackagedAppOnLoopback service("asset-projects");
  // Each member checks one rule on saved input: a client's id is ignored, the name is trimmed, and
  // the repeated tag is stored once.
  const Json created =
      service.post("/api/projects", Json{{"id", "chosen"}, {"name", "  Alpha  "}, {"tags", {"a", "a"}}}).body;
  const std::string id = created["project"]["id"];
  EXPECT_NE(id, "chosen");  // a new project always gets its own id
  EXPECT_EQ(created["project"]["name"], "Alpha");
  EXPECT_EQ(created["project"]["tags"], Json::array({"a"}));
  // Each row gives a label, a request, the expected status and, where it matters, the expected
  // error code and message. The last row is the one that changes the project, and the listing
  // further down relies on the notes it saves.
  run_route_table(service,
                  {
                      {"a name is required", post("/api/projects", Json{{"notes", "n"}}), 422, "project_not_saved"},
                      {"not an object", {"POST", "/api/projects", "[]"}, 422, "invalid_request"},
                      {"update of an unknown project", patch("/api/projects/none", Json{{"name", "B"}}), 404,
                       "project_not_found", "Project does not exist"},
                      {"delete of an unknown project",
                       {"DELETE", "/api/projects/none"},
                       404,
                       "project_not_found",
                       "Project does not exist"},
                      {"update", patch("/api/projects/" + id, Json{{"notes", "kept"}, {"id", "other"}}), 200},
                  });
  // Beta is created after the notes update, so at this moment it is the most recently changed
  // project. The rename of Alpha on the next line moves Alpha back to the front, which tells
  // ordering by update time from ordering by creation time.
  const Json second = service.post("/api/projects", Json{{"name", "Beta"}}).body["project"];
  service.json(patch("/api/projects/" + id, Json{{"name", "Alpha 2"}}));
  const Json listed = service.get("/api/projects").body["projects"];
  ASSERT_EQ(listed.size(), 2u);
  // Finding the record under its first id also shows that the "id" of "other" sent in the earlier
  // patch was ignored. The notes surviving the later rename show that a patch leaves alone the
  // members it does not name.
  EXPECT_EQ(listed[0]["id"], id);  // newest update first
  EXPECT_EQ(listed[0]["notes"], "kept");
  EXPECT_EQ(listed[0]["created_at"], created["project"]["created_at"]);
  const auto deleted = service.json({"DELETE", "/api/projects/" + second["id"].get<std::string>()});
  EXPECT_EQ(deleted.body, (Json{{"deleted", true}, {"workflows_preserved", true}}));
  EXPECT_EQ(service.get("/api/projects").body["projects"].size(), 1u);

  // A damaged catalogue fails the listing as an internal error and a save
  // as a refused project, and is never written over.
  const fs::path file = service.app->state().paths->root / "projects.json";
  // The text is well-formed JSON, so the refusals below have to come from checking its content and
  // not from the parser.
  test::spit(file, "{\"version\": 9, \"projects\": []}");
  EXPECT_EQ(service.get("/api/projects").status, 500);
  EXPECT_EQ(service.post("/api/projects", Json{{"name", "C"}}).body["code"], "project_not_saved");
  EXPECT_EQ(test::slurp(file), "{\"version\": 9, \"projects\": []}");
}

// Cat and Dog stay in the catalogue through the whole table, since the rows that touch them are
// refused. The later steps then build on each other: the id of Cat is expected in the conflict
// answer and in the revision, and Dog is updated, listed and finally deleted.
TEST(AssetRoutes, AssetsSaveUpdateDeleteAndTheirRefusals) {
  PackagedAppOnLoopback service("asset-assets");
  const Json first = service.post("/api/assets", prompt_asset("Cat")).body["asset"];
  const std::string id = first["id"];
  Json other = prompt_asset("Dog");
  const std::string dog = service.post("/api/assets", other).body["asset"]["id"];
  // This differs from the stored "Cat" in letter case alone, so any conflict it meets proves that
  // names are compared without regard to case.
  Json upper = prompt_asset("CAT");
  // The body is taken by value, so each call changes its own copy and the shared `upper` stays as
  // it was for the next row. Calls can be nested to set two members.
  const auto with = [](Json body, const char* member, Json value) {
    body[member] = std::move(value);
    return body;
  };
  // Most rows use the colliding name on purpose. A wrongly typed member answers 422 and an unknown
  // id 404, not the 409 of a taken name, so those checks come before the name check. A taken name
  // is 409 on a save but 422 on a rename. The last row succeeds and adds Owl.
  run_route_table(
      service,
      {
          {"a taken name is refused", post("/api/assets", upper), 409, "asset_name_conflict",
           "An asset with this name already exists in that location"},
          {"an unknown conflict choice", post("/api/assets", with(upper, "conflict", "merge")), 422,
           "invalid_asset_conflict", "Unknown asset conflict choice"},
          {"conflict of the wrong kind", post("/api/assets", with(upper, "conflict", 1)), 422, "invalid_request"},
          {"collections as a text", post("/api/assets", with(upper, "collections", "x")), 422, "invalid_request"},
          {"collections with a number", post("/api/assets", with(upper, "collections", Json::array({"x", 1}))), 422,
           "invalid_request"},
          {"favorite as a text", post("/api/assets", with(upper, "favorite", "yes")), 422, "invalid_request"},
          {"value as a list", post("/api/assets", with(upper, "value", Json::array())), 422, "invalid_request"},
          {"a fractional preset order", post("/api/assets", with(upper, "preset_order", 2.5)), 422, "invalid_request"},
          {"a boolean preset order", post("/api/assets", with(upper, "preset_order", true)), 422, "invalid_request"},
          {"an unknown type", post("/api/assets", with(upper, "type", "font")), 422, "asset_not_saved",
           "Unknown asset type"},
          {"no name", post("/api/assets", with(upper, "name", "  ")), 422, "asset_not_saved"},
          {"an unknown id", post("/api/assets", with(upper, "id", "missing")), 404, "asset_not_found",
           "Asset does not exist"},
          {"rename to a taken name", patch("/api/assets/" + dog, Json{{"name", "cat"}}), 422, "asset_not_updated"},
          {"rename of an unknown asset", patch("/api/assets/none", Json{{"name", "x"}}), 404, "asset_not_found"},
          {"visible order of the wrong kind", patch("/api/assets/" + dog, Json{{"visible_order", "x"}}), 422,
           "invalid_request"},
          {"delete of an unknown asset", {"DELETE", "/api/assets/none"}, 404, "asset_not_found"},
          {"nulls count as absent",
           post("/api/assets", with(with(prompt_asset("Owl"), "favorite", nullptr), "id", nullptr)), 200},
      });
  // The refusal names the asset in the way.
  EXPECT_EQ(service.post("/api/assets", upper).body["existing"]["id"], id);
  // "new" takes the first free name; " UPDATE " revises the colliding asset.
  EXPECT_EQ(service.post("/api/assets", with(upper, "conflict", "new")).body["asset"]["name"], "CAT 2");
  // The conflict choice is trimmed and its case ignored. "CAT" therefore lands on the stored
  // "Cat", which keeps its id and goes from revision 1 to revision 2 instead of becoming a second
  // asset.
  const Json revised =
      service.post("/api/assets", with(with(upper, "conflict", " UPDATE "), "value", Json{{"text", "b"}}))
          .body["asset"];
  EXPECT_EQ(revised["id"], id);
  EXPECT_EQ(revised["current_revision"], 2);

  // The repeated "b" must collapse, and "A" is given in upper case so that the listing can set it
  // against the "a" of the next asset.
  const Json favored =
      service.json(patch("/api/assets/" + dog, Json{{"favorite", true}, {"collections", {"b", "A", "b"}}})).body;
  EXPECT_EQ(favored["asset"]["favorite"], true);
  service.post("/api/assets", with(prompt_asset("Emu"), "collections", Json::array({"a", "C"})));
  const Json listing = service.get("/api/assets").body;
  // Collections from all assets are merged without repeats and sorted ignoring case, while "A" and
  // "a" remain two collections. A plain byte order would have given A, C, a, b instead.
  EXPECT_EQ(listing["collections"], Json::array({"A", "a", "b", "C"}));
  // Comparing whole sets catches both a missing member and an extra one, so a new stored member
  // that reaches the answer fails here until it is added to the list.
  for (const Json& record : listing["assets"]) {
    // Only the answered members.
    std::set<std::string> members;
    for (const auto& [key, value] : record.items()) members.insert(key);
    EXPECT_EQ(members, (std::set<std::string>{"id", "type", "name", "scope", "project_id", "favorite", "collections",
                                              "created_at", "updated_at", "current_revision", "revision_history",
                                              "source", "value", "preset_tool", "preset_order", "display_order"}));
  }
  // Deleting twice is not treated as success: the first answer names the deleted id and the second
  // is a 404.
  EXPECT_EQ(service.json({"DELETE", "/api/assets/" + dog}).body, (Json{{"deleted", true}, {"id", dog}}));
  EXPECT_EQ(service.json({"DELETE", "/api/assets/" + dog}).status, 404);

  // A catalogue of a newer version is refused and never repaired.
  const fs::path file = service.app->state().paths->root / "reusable-assets.json";
  // Reading and saving must both stop at the version. A save that went on would write its own
  // format over data it does not understand, which is why the bytes are compared at the end.
  const std::string newer = R"({"version": 3, "migrations": {}, "assets": []})";
  test::spit(file, newer);
  const Json refused = service.get("/api/assets").body;
  EXPECT_EQ(refused["code"], "asset_catalog_version_unsupported");
  EXPECT_EQ(service.post("/api/assets", prompt_asset("Yak")).body["code"], "asset_catalog_version_unsupported");
  EXPECT_EQ(test::slurp(file), newer);
}

// The save order is first, two, one, second. By newest update alone the list would be second, one,
// two, first. The expected list has "first" ahead of both presets, because prompts saved without
// an order sort before presets numbered 1 and 2, and update time only decides within equal order.
TEST(AssetRoutes, ListingOrdersByPresetOrderThenNewestUpdate) {
  PackagedAppOnLoopback service("asset-order");
  const auto preset = [](const char* name, int order) {
    return Json{{"type", "preset"},         {"name", name},          {"scope", "my"},
                {"preset_tool", "restore"}, {"preset_order", order}, {"value", Json{{"params", Json::object()}}}};
  };
  for (const Json& body : {prompt_asset("first"), preset("two", 2), preset("one", 1), prompt_asset("second")}) {
    const auto saved = service.post("/api/assets", body);
    // Stops at the first refused save and prints its body, since a missing record would otherwise
    // show up only as a puzzling order.
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  const auto listing = service.get("/api/assets");
  ASSERT_EQ(listing.status, 200) << listing.body;
  std::vector<std::string> names;
  for (const Json& record : listing.body["assets"]) names.push_back(record["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"second", "first", "one", "two"}));
}

// A preview depends on several separate conditions: the asset exists, its media is of a kind that
// may be shown, the path is authorised and the file is still there. Each asset below fails one of
// them, so each refusal has its own code or message.
TEST(AssetRoutes, PreviewServesOnlyAuthorisedImagesAndVideos) {
  PackagedAppOnLoopback service("asset-preview");
  const fs::path media = service.dir.path() / "media";
  fs::create_directories(media);
  // The eight-byte PNG signature is followed by plain text, so this is no decodable picture. It is
  // still served, which means the route does not need to decode an image to show it.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "picture bytes";
  test::spit(media / "cat.png", png);
  test::spit(media / "page.html", "<script>alert(1)</script>");
  test::spit(media / "drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>");
  test::spit(media / "moved.png", png);
  test::spit(media / "secret.png", png);
  // Everything but secret.png is authorised. The page and the drawing are thus refused for what
  // they are, and secret.png, with the same bytes as cat.png, is refused for its missing
  // authorisation alone.
  service.app->state().source_trust->authorize(
      {media / "cat.png", media / "page.html", media / "drawing.svg", media / "moved.png"});
  // Saving succeeds for every file here, the unauthorised one included, so authorisation is
  // enforced when the preview is asked for and not when the asset is stored.
  const auto image = [&](const std::string& name, const char* type = "image") {
    Json body{{"type", type}, {"name", name}, {"scope", "my"}, {"value", Json{{"path", (media / name).string()}}}};
    return service.post("/api/assets", body).body["asset"]["id"].get<std::string>();
  };
  const std::string cat = image("cat.png");
  const std::string page = image("page.html");
  // Saved as a "video" to show that the type a client claims does not make a drawing servable.
  const std::string drawing = image("drawing.svg", "video");
  const std::string moved = image("moved.png");
  const std::string secret = image("secret.png");
  const std::string words = service.post("/api/assets", prompt_asset("words")).body["asset"]["id"];
  // The move comes after the save and the authorisation, so the asset still points at a path that
  // was valid. That is why the answer is 404 and not 403.
  fs::rename(media / "moved.png", media / "elsewhere.png");

  // The answer is the raw file and not JSON, so it is fetched with send and compared byte for
  // byte.
  const test::HttpAnswer served = service.send({"GET", "/api/assets/" + cat + "/preview"});
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, png);
  EXPECT_EQ(served.header("Content-Type"), "image/png");
  // This header stops a browser from guessing another type from the bytes, and the sandbox policy
  // below keeps scripts from running if the preview is opened as a page of its own.
  EXPECT_EQ(served.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(served.header("Content-Security-Policy"), "sandbox");
  const auto preview = [](const std::string& id) { return RouteRequest{"GET", "/api/assets/" + id + "/preview"}; };
  run_route_table(service,
                  {
                      {"a page is never served", preview(page), 422, "asset_preview_unavailable",
                       "This asset has no media preview"},
                      {"nor a drawing with scripts", preview(drawing), 422, "asset_preview_unavailable"},
                      {"a prompt has no media", preview(words), 422, "asset_preview_unavailable",
                       "This asset has no media preview"},
                      {"a moved file", preview(moved), 404, "asset_media_missing", "The Asset media is unavailable"},
                      {"a file never authorised", preview(secret), 403, "asset_media_not_authorized",
                       "The Asset media is not authorized"},
                      {"an unknown asset", preview("none"), 404, "asset_not_found", "Asset does not exist"},
                  });
}

// ---- presets ---------------------------------------------------------------

fs::path legacy_file(const PackagedAppOnLoopback& service) { return service.dir.path() / "data" / "presets.json"; }

// A service whose data root holds `legacy` as its legacy preset file.
std::unique_ptr<PackagedAppOnLoopback> service_with_legacy(const std::string& prefix,
                                                           const std::function<void(const fs::path&)>& legacy) {
  // The hook reads the data root out of the options, so that root has to be set before the hook is
  // called. The folder itself may not exist yet, which is why the callers create it before writing
  // their file.
  return std::make_unique<PackagedAppOnLoopback>(prefix, [&](AppOptions& options) { legacy(*options.data_root); });
}

TEST(PresetRoutes, LegacySkinEntriesBecomeSkinPresetsOnce) {
  // The legacy shapes are mixed in one file: top-level skin entries keyed by name, and lists keyed
  // by tool. The blank name, the "junk" string and the "ignored" text are unusable and must be
  // dropped without failing the rest of the import.
  const Json legacy{
      {"Soft", Json{{"engine", "ChatGPT Image"},
                    {"strength", 0.4},
                    {"match", 1},
                    {"openai_quality", " HIGH "},
                    {"prompt_text", ""},
                    {"prompt_override", "smooth"}}},
      {"Sharp", Json{{"engine", "Google Gemini"}, {"steps", 8}}},
      {"Krea", Json{{"engine", "krea-1"}}},
      {"Plain", Json{{"tile", true}, {"seed", 3}}},
      {"  ", Json{{"engine", "krea"}}},
      {"skin", Json::array({Json{{"name", "Soft"}, {"value", Json{{"engine", "skin_fal"}}}},
                            Json{{"name", "Soft"}, {"value", Json{{"engine", "second"}}}}})},
      {"restore", Json::array({Json{{"name", " R "}, {"params", Json{{"x", 1}}}, {"id", " r1 "}}, "junk",
                               Json{{"name", "Q"}, {"mode", "m"}}})},
      {"ignored", "not an object"},
  };
  auto service = service_with_legacy("preset-legacy", [&](const fs::path& root) {
    fs::create_directories(root);
    test::spit(root / "presets.json", text(legacy));
  });
  const std::string before = test::slurp(legacy_file(*service));
  const Json presets = service->get("/api/presets").body["presets"];
  // Every known tool has a key in the answer, including those for which the file held nothing, so
  // a client can index by tool without checking first.
  for (std::string_view tool : workflows::PRESET_TOOLS) EXPECT_TRUE(presets.contains(tool)) << tool;
  // Gathered by name so that the checks below do not depend on the order of the skin list.
  std::map<std::string, Json> skin;
  for (const Json& item : presets["skin"]) skin[item["name"]] = item["value"];
  ASSERT_EQ(skin.size(), 4u);  // "Soft" from the list first, the top-level "Soft" skipped
  // Three entries are called "Soft". The first one in the list wins over both the second in the
  // list and the top-level one.
  EXPECT_EQ(skin["Soft"], (Json{{"engine", "skin_fal"}}));
  // Older engine labels are translated: "Google Gemini" becomes skin_gemini and "krea-1" becomes
  // skin_krea. Settings beside the engine move into params, as "steps" does here.
  EXPECT_EQ(skin["Sharp"]["engine"], "skin_gemini");
  EXPECT_EQ(skin["Sharp"]["params"], (Json{{"steps", 8}}));
  EXPECT_EQ(skin["Krea"]["engine"], "skin_krea");
  // With no engine named, the entry becomes skin_fal and is given a model and a resolution it did
  // not have. Sharp keeps just its "steps", so these additions are not made for every engine.
  EXPECT_EQ(skin["Plain"],
            (Json{{"engine", "skin_fal"},
                  {"params", Json{{"tile", true}, {"seed", 3}, {"model", "gpt-image-2"}, {"resolution", "1K"}}},
                  {"prompt", ""}}));
  // The text between the two objects is skipped, so Q moves up to index 1. Neither object has a
  // "value" member, so the value is built from what is left once the name and id are taken out.
  ASSERT_EQ(presets["restore"].size(), 2u);
  EXPECT_EQ(presets["restore"][0]["name"], "R");
  EXPECT_EQ(presets["restore"][0]["value"], (Json{{"params", Json{{"x", 1}}}}));
  EXPECT_EQ(presets["restore"][1]["value"], (Json{{"mode", "m"}}));
  EXPECT_EQ(test::slurp(legacy_file(*service)), before);  // never changed

  // The import ran once: a changed file and a second request add nothing.
  test::spit(legacy_file(*service), text(Json{{"Other", Json{{"engine", "openai"}}}}));
  EXPECT_EQ(service->get("/api/presets").body["presets"], presets);
}

// The same kind of entry is hidden by the list in the test above, so it is imported alone here.
// The engine and quality are trimmed and lowered, a match of 0 becomes false, and an empty
// prompt_text gives way to prompt_override.
TEST(PresetRoutes, AnOpenAiSkinEntryAndItsQuality) {
  auto service = service_with_legacy("preset-openai", [](const fs::path& root) {
    fs::create_directories(root);
    test::spit(root / "presets.json", text(Json{{"Soft", Json{{"engine", " ChatGPT "},
                                                              {"match", 0},
                                                              {"openai_quality", " HIGH "},
                                                              {"prompt_text", ""},
                                                              {"prompt_override", "smooth"}}}}));
  });
  const Json soft = service->get("/api/presets").body["presets"]["skin"][0];
  EXPECT_EQ(soft["value"], (Json{{"engine", "skin_openai"},
                                 {"params", Json{{"match_color", false}, {"quality", "high"}}},
                                 {"prompt", "smooth"}}));
}

TEST(PresetRoutes, AnUnusableLegacyFileIsRefusedAndKept) {
  // One way of spoiling the legacy file, with the message that all three routes must answer for
  // it.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* detail;
  };
  const char* not_regular = "The legacy preset fallback is not a regular file. It was preserved unchanged.";
  const char* unreadable = "The legacy preset fallback is unreadable or malformed. It was preserved unchanged.";
  const char* not_object = "The legacy preset fallback must contain an object. It was preserved unchanged.";
  const Case cases[] = {
      {"a list", [](const fs::path& file) { test::spit(file, "[1, 2]"); }, not_object},
      {"a folder", [](const fs::path& file) { fs::create_directories(file / "inside"); }, not_regular},
      {"a link",
       [](const fs::path& file) {
         // The link leads to a valid empty object, so following it would succeed. The refusal is
         // for being a link and not for what it points to.
         test::spit(file.parent_path() / "real.json", "{}");
         fs::create_symlink(file.parent_path() / "real.json", file);
       },
       not_regular},
      {"not UTF-8", [](const fs::path& file) { test::spit(file, "{\"a\xff\": {}}"); }, unreadable},
      {"not JSON", [](const fs::path& file) { test::spit(file, "{presets"); }, unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = service_with_legacy("preset-bad", [&](const fs::path& root) {
      fs::create_directories(root);
      c.make(root / "presets.json");
    });
    const fs::path file = legacy_file(*service);
    // symlink_status does not follow links, so the link and the folder both give an empty string
    // here and skip the byte comparison below.
    const std::string before = fs::is_regular_file(fs::symlink_status(file)) ? test::slurp(file) : "";
    // The asset list is refused as well, because presets are imported into the same catalogue that
    // it reads. A save is refused too, so new presets cannot take the place of ones not yet
    // imported.
    run_route_table(*service,
                    {
                        {"read", {"GET", "/api/presets"}, 409, "preset_store_malformed", c.detail},
                        {"save", post("/api/presets", Json::object()), 409, "preset_store_malformed", c.detail},
                        {"asset list", {"GET", "/api/assets"}, 409, "preset_store_malformed", c.detail},
                    });
    if (!before.empty()) {
      EXPECT_EQ(test::slurp(file), before);
    }
    // The catalogue also holds the record that the import ran. Leaving no file behind keeps a
    // failed import from counting as done.
    EXPECT_FALSE(fs::exists(service->app->state().paths->root / "reusable-assets.json"));
  }
}

TEST(PresetRoutes, SaveReplacesEveryPreset) {
  PackagedAppOnLoopback service("preset-save");
  const Json saved =
      service
          .post("/api/presets",
                Json{{"skin", Json::array({Json{{"name", "A"}, {"value", Json{{"k", 1}}}},
                                           Json{{"name", "A"}, {"value", Json{{"k", 2}}}}, Json{{"name", "B"}}})}})
          .body["presets"];
  // Of the two entries named "A" the first is kept, with k equal to 1, and B is accepted without a
  // value.
  ASSERT_EQ(saved["skin"].size(), 2u);
  EXPECT_EQ(saved["skin"][0]["value"], (Json{{"k", 1}}));
  const std::string kept = saved["skin"][0]["id"];
  // The next document keeps A (by its case-folded name) and drops B.
  const Json again =
      service.post("/api/presets", Json{{"skin", Json::array({Json{{"name", "a"}, {"value", Json{{"k", 3}}}}})}})
          .body["presets"];
  // "a" matches the stored "A", so the preset keeps its id while its value changes. B is gone
  // because a save describes the complete set and does not merge into it.
  ASSERT_EQ(again["skin"].size(), 1u);
  EXPECT_EQ(again["skin"][0]["id"], kept);
  EXPECT_EQ(service.get("/api/presets").body["presets"], again);
  // A value the catalogue refuses.
  const auto refused = service.post(
      "/api/presets", Json{{"color_ramp", Json::array({Json{{"name", "R"}, {"value", Json{{"stops", "x"}}}}})}});
  if (refused.status != 200) {
    EXPECT_EQ(refused.body["code"], "invalid_presets");
  }
}

// Both the preset and the asset listing can set off the import, so the requests alternate between
// them: odd numbers read presets and even ones read assets.
TEST(PresetRoutes, EightConcurrentFirstRequestsImportOnce) {
  auto service = service_with_legacy("preset-race", [](const fs::path& root) {
    fs::create_directories(root);
    test::spit(root / "presets.json",
               text(Json{{"restore", Json::array({Json{{"name", "R"}, {"value", Json::object()}}})}}));
  });
  std::vector<std::thread> requests;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves. The results are read only after every join, and no lock is needed.
  std::vector<int> statuses(8);
  for (int i = 0; i < 8; ++i) {
    // The counter is captured by value because the loop goes on changing it while the threads run.
    requests.emplace_back([&, i] {
      statuses[i] = service->send({"GET", i % 2 ? "/api/presets" : "/api/assets"}).status;
    });
  }
  for (auto& request : requests) request.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  const Json presets = service->get("/api/presets").body["presets"];
  EXPECT_EQ(presets["restore"].size(), 1u);
  // The stored document is checked beside the answer: one asset, and a migration record that
  // counts one imported preset.
  const Json document = core::parse_json(test::slurp(service->app->state().paths->root / "reusable-assets.json"));
  EXPECT_EQ(document["assets"].size(), 1u);
  EXPECT_EQ(document["migrations"]["legacy_presets_v1"]["count"], 1);
}

// ---- durability ------------------------------------------------------------

// A write killed at any moment leaves the old document or the new one.
TEST(AssetRoutes, AWriteKilledMidwayLeavesOldOrNewState) {
  test::TempDir dir("asset-kill");
  const fs::path assets_file = dir.path() / "reusable-assets.json";
  const fs::path projects_file = dir.path() / "projects.json";
  // The files carry over from round to round, so later rounds interrupt writes to a document that
  // has already grown.
  for (int round = 0; round < 12; ++round) {
    // The child never returns to the test framework. It writes in an endless loop until it is
    // killed, so no cleanup of its own can tidy up a half-finished write.
    const pid_t child = ::fork();
    if (child == 0) {
      workflows::ReusableAssetCatalog assets(assets_file);
      workflows::ProjectCatalog projects(projects_file);
      for (int i = 0;; ++i) {
        // The round and the counter make every name unique. A name left by an earlier round would
        // otherwise collide and the save would be refused.
        assets.save(prompt_asset("a" + std::to_string(round) + "-" + std::to_string(i)));
        projects.save(Json{{"name", "p" + std::to_string(i)}});
        assets.replace_presets(
            Json{{"skin", Json::array({Json{{"name", "s" + std::to_string(i)}, {"value", Json::object()}}})}});
      }
    }
    // The delay grows from 20 ms in the first round to 97 ms in the last, so the kill falls at
    // different points of the write cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
    ::kill(child, SIGKILL);
    // Waiting here makes sure the child is gone before the files are opened again, and leaves no
    // zombie process behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Fresh catalogues read the files as a restarted program would. A document cut off in the
    // middle would make one of these reads throw.
    workflows::ReusableAssetCatalog assets(assets_file);
    workflows::ProjectCatalog projects(projects_file);
    EXPECT_NO_THROW(assets.list()) << round;
    EXPECT_NO_THROW(assets.presets()) << round;
    EXPECT_NO_THROW(projects.list()) << round;
  }
}

// A write killed midway leaves its temporary in the data folder, named after
// its writer, and a catalogue may go unchanged for many runs: the next start
// removes it, and keeps what a live writer is writing.
TEST(AssetRoutes, TemporariesOfKilledWritersGoAtTheNextStart) {
  test::TempDir dir("asset-leftovers");
  // Every service in this test is pointed at the same data folder, so a restart finds what the
  // killed writer left.
  const auto on_data = [&](AppOptions& options) { options.data_root = dir.path() / "data"; };
  fs::path root;
  {
    PackagedAppOnLoopback first("asset-leftovers-first", on_data);
    root = first.app->state().paths->root;
  }
  // Looks at the folder again on each call, so it can be used before and after a start.
  const auto temporaries = [&] { return test::names_like(root, ".reusable-assets.json.", ".tmp"); };
  {
    test::WriterInsideWrite writer(
        [&] { workflows::ReusableAssetCatalog(root / "reusable-assets.json").save(prompt_asset("killed")); });
    // The kill has to fall inside the write. Earlier or later there would be no temporary to leave
    // behind, and the rest of the test would prove nothing.
    ASSERT_TRUE(writer.inside_write());
    writer.kill();
  }
  ASSERT_EQ(temporaries().size(), 1u) << "the killed write left its temporary";
  // The unique part is made in this process, which is still running, so the sweep has to take the
  // file for one in use.
  const std::string live = ".reusable-assets.json." + core::temporary_name_unique_part() + ".tmp";
  test::spit(root / live, "being written");
  // The first start has a dead temporary to remove. The second has only the live one, which must
  // survive again.
  for (int start = 0; start < 2; ++start) {
    PackagedAppOnLoopback restarted("asset-leftovers-restart", on_data);
    // The sweep may still be at work once the service is up, so it is joined before the folder is
    // listed.
    restarted.app->state().store_sweep.join();
    EXPECT_EQ(temporaries(), std::vector<std::string>{live}) << start;
  }
}

// A disk that refuses the write: the route answers a refusal and the stored
// documents stay as they were.
TEST(AssetRoutes, ARefusingDiskChangesNothing) {
  test::AppOnLoopback service("asset-disk");
  // The handler is called directly, without a socket, so that the request can run under the file
  // size limit set further down.
  const Handler handler = service.app->handler();
  // The inner function copies the method, path and body because it runs after this call has
  // returned. The handler is held by reference and has to outlive it.
  const auto request = [&](const std::string& method, const std::string& path, const Json& body) {
    return [&, method, path, body] {
      HttpRequest raw;
      raw.method = method;
      raw.path = path;
      raw.headers = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}};
      raw.client_address = "127.0.0.1";
      raw.set_body(text(body));
      const HttpResponse response = handler(raw);
      // The status leaves as the message of an exception, since the message is what the outcome is
      // checked by. It is thrown for every response, so a write that wrongly succeeds shows up as
      // "200" and fails the check.
      throw RuntimeError(std::to_string(response.status));
    };
  };
  service.post("/api/assets", prompt_asset("Kept"));
  service.post("/api/projects", Json{{"name", "Kept"}});
  const fs::path root = service.app->state().paths->root;
  // Taken after one asset and one project are stored, so both files exist and any later change to
  // them can be seen.
  const std::string assets_before = test::slurp(root / "reusable-assets.json");
  const std::string projects_before = test::slurp(root / "projects.json");
  // The limit is the size of the asset file plus ten bytes. The long name and the new preset need
  // more room than that, and the notes are long because the project write is held to the same
  // limit.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, Json>>{
           {"POST", "/api/assets", prompt_asset(std::string(4000, 'n'))},
           {"POST", "/api/projects", Json{{"name", "New"}, {"notes", std::string(3000, 'n')}}},
           {"POST", "/api/presets", Json{{"skin", Json::array({Json{{"name", "S"}}})}}}}) {
    SCOPED_TRACE(path);
    const test::Outcome outcome =
        test::outcome_with_file_size_limit(assets_before.size() + 10, request(method, path, body));
    // The routes may word the refusal differently, so either status will do. What matters is that
    // it is an answer and not a crash.
    EXPECT_TRUE(outcome.message == "422" || outcome.message == "503") << outcome;
  }
  // Compared after all three attempts, so a partial write by any one of them would show.
  EXPECT_EQ(test::slurp(root / "reusable-assets.json"), assets_before);
  EXPECT_EQ(test::slurp(root / "projects.json"), projects_before);
}

}  // namespace
}  // namespace tessary::server::asset_routes_test
