// Generation sources of a loaded workflow: refreshed file-backed results, the
// selected generation following them, what is left as saved, profile imports
// and many workers over one file set.
#include "sources/generation_sources.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "image_io/image_descriptor.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_array.hpp"
#include "support/test_support.hpp"

namespace tessary::sources {
namespace {
namespace fs = std::filesystem;
using core::Json;

// A grey PNG `side` pixels square, written afresh.
void picture(const fs::path& path, int side) {
  // Calling this again for the same path truncates and rewrites the file. Tests pass another
  // `side` the second time so that both the width and the encoded bytes change.
  fs::create_directories(path.parent_path());
  image_io::PixelArray pixels(side, side, 8);
  // Each pixel has four 8-bit samples, so a row spans 4 * side bytes.
  for (int y = 0; y < side; ++y) std::fill(pixels.row(y), pixels.row(y) + 4 * side, std::uint8_t{90});
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A fatal assertion leaves only this helper, not the calling test, which would go on without the
  // file.
  ASSERT_GE(fd, 0) << path;
  image_io::encode_image(image_io::CodecImage::view(pixels), "png", {}, fd);
  ::close(fd);
}

// Gives each test its own image store, media folder and refresh settings below one temporary
// folder. Members are initialised in declaration order, and the later ones use `temp`, `store` and
// `media`, so the order must stay.
class GenerationSourcesTest : public ::testing::Test {
 protected:
  test::TempDir temp{"generation-sources"};
  image_io::ImageStore store{temp / "images", temp / "cache" / "source-image-metadata-v1.json"};
  fs::path media = temp / "media";
  GenerationSourceRefresh refresh{store,
                                  [this](const std::vector<std::string>& paths) {
                                    // The answer holds one flag for each path, in the order asked.
                                    // Approval is a plain text prefix test on the media folder, so
                                    // a file beside that folder is refused.
                                    std::vector<bool> authorized;
                                    for (const std::string& path : paths)
                                      authorized.push_back(path.starts_with(media.string()));
                                    return authorized;
                                  },
                                  temp / "Portable Assets"};
  // Describes the file as it is on disk at the moment of the call. Called before a rewrite it
  // yields the saved, outdated descriptor; called afterwards it yields the expected one.
  Json described(const fs::path& path, const std::string& name = "") {
    return image_io::image_descriptor(store.reference(path, name));
  }
};

// `identity` names the selected generation by the content_sha256 of its result; null means nothing
// is selected.
Json node_with(const std::string& id, const Json& generations, const Json& identity) {
  return Json{{"id", id}, {"generations", generations}, {"generation_identity", identity}};
}

TEST_F(GenerationSourcesTest, RefreshesAuthorisedFilesAndFollowsTheSelection) {
  const fs::path a = media / "a.png";
  const fs::path gone = media / "gone.png";
  const fs::path outside = temp / "outside" / "o.png";
  picture(a, 2);
  picture(gone, 2);
  picture(outside, 2);
  // These three are taken while the files are 2 pixels wide, so they play the part of what a
  // workflow saved earlier.
  const Json stale = described(a, "a");
  const Json stale_gone = described(gone);
  const Json stale_outside = described(outside);
  picture(a, 3);  // rewritten since the workflow was saved
  picture(outside, 3);
  fs::remove(gone);
  const std::string old_digest = stale["content_sha256"];

  // Each node isolates one rule: a selection that must follow its result, the same file under a
  // foreign selection, a file used only as a before-image, and two results that cannot be
  // refreshed. The stray number and strings check that entries and nodes of the wrong type pass
  // through.
  const Json workflow = {
      {"nodes", Json::array({
                    node_with("selected", Json::array({{{"result", stale}, {"before_result", stale}}}), old_digest),
                    node_with("same-file", Json::array({{{"result", stale}}, 3, "x"}), "other"),
                    node_with("before-only", Json::array({{{"before_result", stale}}}), old_digest),
                    node_with("left-alone", Json::array({{{"result", stale_gone}}, {{"result", stale_outside}}}),
                              stale_outside["content_sha256"]),
                    "not a node",
                })}};
  const Json before = workflow;
  const Json loaded = refresh_generation_sources(workflow, refresh);
  // The const overload must work on a copy; the caller's workflow stays as it was.
  EXPECT_EQ(workflow, before);
  // A workflow moved in is refreshed where it lies, to the same answer.
  Json moved = before;
  EXPECT_EQ(refresh_generation_sources(std::move(moved), refresh), loaded);

  const Json& nodes = loaded["nodes"];
  const Json fresh = nodes[0]["generations"][0]["result"];
  EXPECT_NE(fresh["content_sha256"], old_digest);
  EXPECT_EQ(fresh["width"], 3);
  // The refreshed descriptor must match a reference made now in all members, including the name
  // "a" that the saved one carried.
  EXPECT_EQ(fresh, described(a, "a"));
  EXPECT_EQ(nodes[0]["generations"][0]["before_result"], fresh);
  EXPECT_EQ(nodes[0]["generation_identity"], fresh["content_sha256"]);
  EXPECT_EQ(nodes[1]["generations"][0]["result"], fresh);
  EXPECT_EQ(nodes[1]["generations"][1], 3);
  // This selection is not the old digest of the refreshed result, so it must not be pulled along.
  EXPECT_EQ(nodes[1]["generation_identity"], "other");
  // A before-image never moves the selection.
  EXPECT_EQ(nodes[2]["generations"][0]["before_result"], fresh);
  // The selection equals the before-image's old digest and still keeps it.
  EXPECT_EQ(nodes[2]["generation_identity"], old_digest);
  // A deleted file and an unapproved one stay exactly as saved.
  EXPECT_EQ(nodes[3], workflow["nodes"][3]);
  EXPECT_EQ(nodes[4], "not a node");

  // One file under two names is two references, each keeping its name.
  const Json named = refresh_generation_sources(
      Json{{"nodes", Json::array({node_with("n", Json::array({{{"result", stale}}, {{"result", described(a, "b")}}}),
                                            nullptr)})}},
      refresh);
  EXPECT_EQ(named["nodes"][0]["generations"][0]["result"]["name"], "a");
  EXPECT_EQ(named["nodes"][0]["generations"][1]["result"]["name"], "b");
}

TEST_F(GenerationSourcesTest, EveryDistinctFileIsAuthorisedInOneCall) {
  const fs::path a = media / "a.png";
  const fs::path b = media / "b.png";
  picture(a, 2);
  picture(b, 2);
  const Json workflow = {
      {"nodes",
       Json::array({node_with("1", Json::array({{{"result", described(a)}, {"before_result", described(b)}}}), nullptr),
                    node_with("2", Json::array({{{"result", described(a, "again")}}}), nullptr)})}};
  // Holds one inner list per authorisation call, so the comparison below checks both the number of
  // calls and the paths in each.
  std::vector<std::vector<std::string>> asked;
  GenerationSourceRefresh recording = refresh;
  recording.authorized = [&](const std::vector<std::string>& paths) {
    asked.push_back(paths);
    return std::vector<bool>(paths.size(), true);
  };
  refresh_generation_sources(workflow, recording);
  // a.png is described twice, once without a name and once as "again", but is asked about once.
  // Authorisation goes by path, while refreshed descriptors are kept apart by path and name.
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{a.string(), b.string()}}));

  // An answer for another number of paths is refused, never read past.
  recording.authorized = [](const std::vector<std::string>&) { return std::vector<bool>{true}; };
  test::expect_error<RuntimeError>([&] { refresh_generation_sources(workflow, recording); },
                                   "The source authorisation answered another number of paths");
}

TEST_F(GenerationSourcesTest, StoredResultsPointAtTheirProfileImport) {
  // The digest does not belong to the file contents used here. The test compares the two copies
  // with each other, so plain text serves in place of real array data.
  const std::string digest(64, 'a');
  const fs::path shard = fs::path("aa") / "aa" / (digest + ".npy");
  const fs::path recorded = temp / "other" / "cache" / "images" / shard;
  const fs::path imported = temp / "Portable Assets" / PROFILE_IMPORTS_FOLDER / shard;
  test::spit_with_parents(recorded, "record bytes");
  // Null source_size and source_mtime_ns mark a stored result, as opposed to a descriptor backed
  // by a source file.
  const Json descriptor = {
      {"path", recorded.string()}, {"content_sha256", digest}, {"source_size", nullptr}, {"source_mtime_ns", nullptr}};
  // Works the answer out anew on each call, so the same descriptor can be tried against changing
  // files.
  const auto consolidated = [&] { return consolidated_generation(descriptor, temp / "Portable Assets")["path"]; };
  EXPECT_EQ(consolidated(), recorded.string()) << "no copy yet";
  // The copy has the same length as the recorded file and differs in the last letter, so comparing
  // sizes would not be enough to tell them apart.
  test::spit_with_parents(imported, "record bytez");
  EXPECT_EQ(consolidated(), recorded.string()) << "one byte differs";
  test::spit(imported, "record bytes");
  EXPECT_EQ(consolidated(), imported.string());
  // Through a whole workflow too.
  const Json loaded = refresh_generation_sources(
      Json{{"nodes", Json::array({node_with("n", Json::array({{{"result", descriptor}}}), digest)})}}, refresh);
  EXPECT_EQ(loaded["nodes"][0]["generations"][0]["result"]["path"], imported.string());
  // Links are never followed, a digest of the wrong form and a path of
  // another shape are left alone, and so is a source-backed descriptor.
  fs::remove(imported);
  // The link leads to the recorded file itself, so its bytes would match if it were followed.
  fs::create_symlink(recorded, imported);
  EXPECT_EQ(consolidated(), recorded.string());
  Json other = descriptor;
  other["content_sha256"] = std::string(64, 'A');
  EXPECT_EQ(consolidated_generation(other, temp / "Portable Assets"), other);
  other = descriptor;
  other["path"] = (temp / "elsewhere" / shard).string();
  EXPECT_EQ(consolidated_generation(other, temp / "Portable Assets"), other);
  other = descriptor;
  other["source_size"] = 3;
  EXPECT_EQ(consolidated_generation(other, temp / "Portable Assets"), other);
}

// A refresh worked out one descriptor at a time: each file under each name
// referenced alone with the facts of its first descriptor, every descriptor
// that differs from the result replaced, and the selection following a
// replaced result.
Json refreshed_one_at_a_time(Json workflow, const image_io::ImageStore& store, const fs::path& approved) {
  // Returns the path and name that identify a source-backed descriptor, or nothing when the size
  // or time is missing or null or the path is no text. A missing name and a name that is no text
  // both count as the empty name.
  const auto source_of = [](const Json& value) -> std::optional<std::pair<std::string, std::string>> {
    const auto set = [&](const char* key) { return value.contains(key) && !value[key].is_null(); };
    if (!value.is_object() || !set("source_size") || !set("source_mtime_ns") || !value.contains("path") ||
        !value["path"].is_string()) {
      return std::nullopt;
    }
    const bool named = value.contains("name") && value["name"].is_string();
    return std::pair{value["path"].get<std::string>(), named ? value["name"].get<std::string>() : std::string()};
  };
  // Hands each result and before_result to `visit` by reference, so the same walk serves for
  // reading and for replacing in place. Nodes and entries of another type are skipped.
  const auto each_descriptor = [&](const std::function<void(Json & node, Json & value, bool result)>& visit) {
    for (Json& node : workflow["nodes"]) {
      if (!node.is_object() || !node.contains("generations") || !node["generations"].is_array()) continue;
      for (Json& entry : node["generations"]) {
        if (!entry.is_object()) continue;
        for (const char* field : {"result", "before_result"}) {
          // The first letter tells "result" from "before_result"; only the former may move the
          // selection.
          if (const auto it = entry.find(field); it != entry.end()) visit(node, *it, field[0] == 'r');
        }
      }
    }
  };
  // An entry without a value records a source that was refused or could not be read, so it is
  // neither tried again nor used as a replacement.
  std::map<std::pair<std::string, std::string>, std::optional<Json>> fresh;
  each_descriptor([&](Json&, Json& value, bool) {
    const auto source = source_of(value);
    // The first descriptor of a path and name settles the answer for later ones. Their own facts
    // are not consulted, even when they differ.
    if (!source || fresh.contains(*source)) return;
    std::optional<Json> described;
    if (source->first.starts_with(approved.string())) {
      try {
        described = image_io::image_descriptor(store.reference(source->first, source->second, &value));
      } catch (const OSError&) {
      } catch (const ValueError&) {
      }
    }
    fresh[*source] = described;
  });
  // Maps a node to the old and new digests of its replaced results. Node addresses can serve as
  // keys because the walks assign descriptors in place and never resize the list of nodes.
  std::map<const Json*, std::map<std::string, std::string>> moved;
  each_descriptor([&](Json& node, Json& value, bool result) {
    const auto source = source_of(value);
    // A descriptor equal to the fresh one is left out, so its digest never enters the map.
    if (!source || !fresh[*source] || value == *fresh[*source]) return;
    const Json old_digest = value.value("content_sha256", Json());
    value = *fresh[*source];
    if (result && old_digest.is_string()) moved[&node][old_digest] = value["content_sha256"];
  });
  // The selection is looked up once after all replacements. Changing it during the walk could let
  // a new digest be mistaken for another result's old one and moved a second time.
  for (auto& [node, digests] : moved) {
    // The map's keys are pointers to const, but the nodes belong to the local, modifiable
    // `workflow`, so casting const away is valid.
    Json& selected = const_cast<Json&>(*node)["generation_identity"];
    if (selected.is_string() && digests.contains(selected)) selected = digests[selected];
  }
  return workflow;
}

// Every kind of descriptor and file a workflow can hold, refreshed as one
// descriptor at a time would be.
TEST_F(GenerationSourcesTest, RefreshesAsOneDescriptorAtATimeWould) {
  const auto at = [&](const char* name) { return media / name; };
  for (const char* name : {"kept.png", "rewritten.png", "touched.png", "gone.png", "named.png"}) picture(at(name), 2);
  picture(temp / "outside" / "o.png", 2);
  // Descriptors are saved here, before the files below are rewritten, touched or removed.
  const Json kept = described(at("kept.png"));
  const Json rewritten = described(at("rewritten.png"), "r");
  const Json touched = described(at("touched.png"));
  const Json gone = described(at("gone.png"));
  const Json outside = described(temp / "outside" / "o.png");
  const Json named_x = described(at("named.png"), "x");
  const Json named_y = described(at("named.png"), "y");
  picture(at("rewritten.png"), 3);
  // The same bytes, another modification time: a changed file all the same.
  fs::last_write_time(at("touched.png"), fs::last_write_time(at("touched.png")) - std::chrono::seconds(5));
  fs::remove(at("gone.png"));
  const auto with = [](Json descriptor, const char* key, Json value) {
    // A discarded value stands for "remove this member", which null could not do, since null is
    // one of the values under test.
    if (value.is_discarded()) {
      descriptor.erase(key);
    } else {
      descriptor[key] = std::move(value);
    }
    return descriptor;
  };
  // Holds the same members and values as `kept`, with the name inserted first.
  Json reordered = Json::object();
  reordered["name"] = kept["name"];
  for (const auto& [key, value] : kept.items()) reordered[key] = value;
  // In "names", the descriptor with width 99 comes before the correct one, so its facts are the
  // ones handed to the store for that file and name. Removing the name and setting it to 5 both
  // fall under the empty name. "left-alone" collects descriptors without a usable path, size, time
  // or file, and a selection that is no text.
  const Json nodes = Json::array({
      node_with("selected",
                Json::array({{{"result", kept}},
                             {{"result", rewritten}, {"before_result", rewritten}},
                             {{"result", touched}, {"before_result", kept}}}),
                rewritten["content_sha256"]),
      node_with("touched-selected", Json::array({{{"before_result", rewritten}}, {{"result", touched}}}),
                touched["content_sha256"]),
      node_with("names",
                Json::array({{{"result", with(named_x, "width", 99)}},
                             {{"result", named_x}},
                             {{"result", named_y}},
                             {{"result", with(named_y, "name", Json(Json::value_t::discarded))}},
                             {{"result", with(named_y, "name", 5)}},
                             {{"result", reordered}},
                             {{"result", with(kept, "extra", true)}}}),
                named_x["content_sha256"]),
      node_with("left-alone",
                Json::array({3,
                             "x",
                             {{"result", gone}},
                             {{"result", outside}},
                             {{"before_result", 5}},
                             {{"result", with(rewritten, "path", 7)}},
                             {{"result", with(rewritten, "source_size", nullptr)}},
                             {{"result", with(rewritten, "source_mtime_ns", Json(Json::value_t::discarded))}}}),
                5),
      Json{{"id", "no-history"}, {"generations", Json::object()}},
      "not a node",
  });
  const Json workflow = {{"nodes", nodes}, {"name", "table"}};
  GenerationSourceRefresh local = refresh;
  // The step-by-step version knows nothing of profile imports, so that part is switched off to
  // keep the two comparable.
  local.portable_assets = std::nullopt;
  const Json loaded = refresh_generation_sources(workflow, local);
  EXPECT_EQ(loaded, refreshed_one_at_a_time(workflow, store, media));
  // The table holds changed files and kept ones.
  EXPECT_NE(loaded["nodes"][0]["generation_identity"], rewritten["content_sha256"]);
  // Only the modification time of touched.png changed, yet its digest is expected to differ, so
  // content_sha256 here is not a hash of the image bytes alone.
  EXPECT_NE(loaded["nodes"][1]["generation_identity"], touched["content_sha256"]);
  EXPECT_EQ(loaded["nodes"][0]["generations"][0]["result"], kept);
  EXPECT_EQ(loaded["nodes"][3], workflow["nodes"][3]);
}

// Paths through a linked folder, to a linked file, with a ".." or relative:
// each refreshed as a reference of that path alone would be, unchanged files
// and rewritten ones alike.
TEST_F(GenerationSourcesTest, LinkedAndIrregularPathsResolveAsOneReferenceWould) {
  const fs::path real = media / "real";
  picture(real / "kept.png", 2);
  picture(real / "rewritten.png", 2);
  fs::create_directory_symlink(real, media / "linked");
  fs::create_symlink(real / "kept.png", real / "link.png");
  const std::vector<fs::path> paths = {media / "linked" / "kept.png", media / "linked" / "rewritten.png",
                                       real / "link.png", media / "linked" / ".." / "real" / "kept.png"};
  Json generations = Json::array();
  for (const auto& path : paths) {
    Json saved = described(path);
    // The descriptor carries the resolved path, so the irregular one has to be put back for the
    // refresh to meet it.
    saved["path"] = path.string();  // as the workflow named it
    generations.push_back({{"result", saved}});
  }
  // Of the four paths, only the second leads to this file; the others end at kept.png and cover
  // the unchanged case.
  picture(real / "rewritten.png", 5);
  const Json loaded =
      refresh_generation_sources(Json{{"nodes", Json::array({node_with("n", generations, nullptr)})}}, refresh);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(loaded["nodes"][0]["generations"][i]["result"], described(paths[i])) << paths[i];
  }
  EXPECT_EQ(loaded["nodes"][0]["generations"][1]["result"]["width"], 5);
  // The saved path ran through the linked folder, and the result names the real file.
  EXPECT_EQ(loaded["nodes"][0]["generations"][0]["result"]["path"], (real / "kept.png").string());
}

// Eight workers over one set of files, many names each: every entry comes
// back refreshed and equal to a reference made alone.
TEST_F(GenerationSourcesTest, ManyWorkersOverOneFileSet) {
  std::vector<fs::path> files;
  std::vector<Json> stale;
  for (int f = 0; f < 5; ++f) {
    files.push_back(media / ("f" + std::to_string(f) + ".png"));
    picture(files.back(), 2);
  }
  Json generations = Json::array();
  // 5 and 13 share no factor, so the pairs i % 5 and i % 13 repeat only after 65 steps and all 64
  // entries have a different file and name. i = 0 gives f0.png as "n0"; i = 13 gives f3.png as
  // "n0" again.
  for (int i = 0; i < 64; ++i) {
    generations.push_back({{"result", described(files[i % 5], "n" + std::to_string(i % 13))}});
  }
  for (const auto& file : files) picture(file, 4);
  Json workflow = {{"nodes", Json::array()}};
  // Four nodes share the list, so 256 descriptors come down to 64 distinct references over 5
  // files.
  for (int n = 0; n < 4; ++n) workflow["nodes"].push_back(node_with("n" + std::to_string(n), generations, nullptr));
  const Json loaded = refresh_generation_sources(workflow, refresh);
  for (const auto& node : loaded["nodes"]) {
    for (std::size_t i = 0; i < node["generations"].size(); ++i) {
      const Json& result = node["generations"][i]["result"];
      EXPECT_EQ(result["width"], 4);
      EXPECT_EQ(result, described(files[i % 5], "n" + std::to_string(i % 13)));
    }
  }
  store.flush_source_metadata_cache();
}

}  // namespace
}  // namespace tessary::sources
