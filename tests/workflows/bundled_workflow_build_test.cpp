// Building a shipped workflow: the folder layout and document bytes, every
// media slot packaged once, pixel records as exact PNGs with their ICC
// profile, history pruning, local members removed at any depth, and the
// refusals that leave nothing behind.
#include "workflows/bundled_workflow_build.hpp"

#include <fcntl.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/npy_format.hpp"
#include "image_io/pixel_array.hpp"
#include "support/image_fixtures.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"
#include "workflows/bundled_workflow_catalog.hpp"

namespace tessary::workflows {
namespace {
namespace fs = std::filesystem;
using core::Json;

// A 16-bit pixel record with distinct samples in every channel.
image_io::PixelArray record_pixels() {
  // After the cast to 16 bits the values wrap: sample 67 is 67 * 977 + 13 = 65472, and sample 68
  // would be 66449, stored as 913. Since 977 is odd, no value repeats within 65536 samples, so a
  // swapped channel, row or byte shows up in the later comparison.
  image_io::PixelArray pixels(5, 7, 16);
  auto* samples = reinterpret_cast<std::uint16_t*>(pixels.data());
  for (std::size_t i = 0; i < pixels.size_bytes() / 2; ++i) samples[i] = static_cast<std::uint16_t>(i * 977 + 13);
  return pixels;
}

// The bit depth handed to the writer is fixed at 16, so only 16-bit arrays may be passed in.
void write_record(const fs::path& path, const image_io::PixelArray& pixels) {
  core::UniqueFd fd = core::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  image_io::write_npy_bgra(fd.get(), pixels.data(), pixels.height(), pixels.width(), 16);
}

// Each test gets its own temporary folder, media files and source graph. Tests change a copy of
// source_graph, store it with write_source and then build. The destination is left uncreated,
// because a build refuses one that already exists.
class BundledBuildTest : public ::testing::Test {
 protected:
  BundledBuildTest() {
    // This write comes first because it also creates the media folder that the plain writes below
    // rely on. The upper-case extension is deliberate input: the packaged name is expected to end
    // in a lower-case ".png".
    test::spit_with_parents(media / "shared.PNG", "shared picture bytes");
    test::spit(media / "profile.icc", "a profile that travels as a file");
    test::spit(media / "mask.png", "mask bytes");
    write_record(media / "record.npy", record_pixels());
    // The profile shares the record's stem and is named nowhere in the graph. The build has to
    // find it beside record.npy and embed it in the PNG, so it does not become an asset of its
    // own.
    test::spit(media / "record.icc", fixtures::icc_profile());
    const std::string shared = (media / "shared.PNG").string();
    // The shared picture appears four times and the mask twice, to show that repeats collapse into
    // one asset. Index 1 selects the pixel record among three generations. Local members sit at
    // the top, in a generation, in an image and two levels inside "deep", and "note" holds a path
    // under a member that is not named as one.
    source_graph = {{"id", "g1"},
                    {"name", "Ünïcode starter"},
                    {"saved_at", "2026-03-04T05:06:07Z"},
                    {"run_id", "top level run"},
                    {"nodes",
                     {{{"id", "a"},
                       {"type", "image_source"},
                       {"params", {{"path", shared}, {"icc_path", (media / "profile.icc").string()}}},
                       {"generations",
                        {{{"image", {{"path", shared}}}, {"run_id", "r0"}},
                         {{"image", {{"path", (media / "record.npy").string()}, {"preview_url", "/api/proxy/x"}}}},
                         {{"image", {{"path", (media / "mask.png").string()}}}}}},
                       {"generation_index", 1}},
                      {{"id", "b"},
                       {"type", "image_source"},
                       {"params",
                        {{"path", shared},
                         {"mask_path", (media / "mask.png").string()},
                         {"note", shared},
                         {"deep", {{"deeper", {{"managed_run_id", "m"}, {"account_id", "acc"}, {"kept", "yes"}}}}}}}}}},
                    {"edges", {{{"source", "a"}, {"target", "b"}}}}};
    write_source(source_graph);
  }
  void write_source(const Json& graph) { test::spit(temp / "source.json", core::to_compact_json(graph)); }
  Json run(const BundledBuildOptions& options = {}) {
    return build(temp / "source.json", destination, "starter", options);
  }
  // The search covers the folder that holds the destination, so an empty result means no entry
  // with the build's temporary prefix remains beside it.
  std::vector<std::string> leftovers() const { return test::names_like(temp.path(), "kiv-bundled-workflow.", ""); }

  // The declaration order matters: media and destination are computed from temp, so temp has to be
  // initialised before them.
  test::TempDir temp{"bundled-build"};
  fs::path media = temp / "media";
  fs::path destination = temp / "out";
  Json source_graph;
};

TEST_F(BundledBuildTest, PackagesEveryMediaSlotOnceWithStableDocuments) {
  // History is kept here so that all three generations are packaged; the default options would
  // drop two of them.
  const Json entry = run({.keep_image_history = true});
  const std::string graph_text = test::slurp(destination / "starter" / "graph.json");
  const Json graph = core::parse_json(graph_text);

  // Documents: sorted keys, two spaces, UTF-8 kept, one trailing newline.
  EXPECT_EQ(graph_text, bundled_document_text(graph, false));
  EXPECT_NE(graph_text.find("Ünïcode starter"), std::string::npos);
  EXPECT_EQ(graph_text.back(), '\n');
  // The checksum covers the exact bytes on disk, trailing newline included, so any change in
  // formatting changes the manifest too.
  EXPECT_EQ(entry["graph_sha256"], core::sha256_hex(graph_text));
  EXPECT_EQ(test::slurp(destination / "manifest.json"),
            bundled_document_text({{"format", 1}, {"workflows", {entry}}}, false));
  EXPECT_EQ(entry["graph"], "starter/graph.json");
  EXPECT_EQ(entry["name"], "Ünïcode starter");
  EXPECT_EQ(entry["saved_at"], "2026-03-04T05:06:07Z");
  EXPECT_EQ(entry["node_count"], 2);
  EXPECT_EQ(entry["edge_count"], 1);
  EXPECT_EQ(entry["first_run"], true);
  EXPECT_EQ(entry["version"], 1);

  // One asset per file: the shared picture, the profile, the mask and the record's PNG.
  ASSERT_EQ(entry["assets"].size(), 4u);
  // An asset is named by the digest of its content plus its extension, which is how equal files
  // come to share one name.
  const std::string shared_name = core::sha256_hex("shared picture bytes") + ".png";
  const std::string token = "kiv-bundled://starter/" + shared_name;
  ASSERT_TRUE(entry["assets"].contains(token));
  EXPECT_EQ(entry["assets"][token], Json({{"path", "starter/assets/" + shared_name},
                                          {"sha256", core::sha256_hex("shared picture bytes")},
                                          {"size", 20}}));
  // Sizes and digests are recomputed from the packaged files, so the entry is compared with what
  // was really written.
  for (const auto& [each, record] : entry["assets"].items()) {
    const std::string bytes = test::slurp(destination / record["path"].get<std::string>());
    EXPECT_EQ(core::sha256_hex(bytes), record["sha256"]) << each;
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), record["size"]) << each;
  }
  // build_report is given only the entry, while this sum walks the folder. A packaged file that
  // the entry does not list would make the two totals differ.
  std::int64_t on_disk = 0;
  for (const auto& file : fs::directory_iterator(destination / "starter" / "assets"))
    on_disk += static_cast<std::int64_t>(file.file_size());
  EXPECT_EQ(build_report(entry), Json({{"asset_bytes", on_disk},
                                       {"assets", 4},
                                       {"edges", 1},
                                       {"id", "starter"},
                                       {"name", "Ünïcode starter"},
                                       {"nodes", 2}}));

  // Every text equal to a packaged path is its token, wherever it is;
  // nothing names the author's files and local members are gone.
  const Json& b = graph["nodes"][1]["params"];
  EXPECT_EQ(b["path"], token);
  // "note" is rewritten because its whole text equals a packaged path, not because of its member
  // name.
  EXPECT_EQ(b["note"], token);
  EXPECT_TRUE(b["mask_path"].get<std::string>().starts_with("kiv-bundled://starter/"));
  EXPECT_TRUE(graph["nodes"][0]["params"]["icc_path"].get<std::string>().starts_with("kiv-bundled://starter/"));
  // Removing the two local members leaves their sibling and the enclosing objects in place.
  EXPECT_EQ(b["deep"], Json({{"deeper", {{"kept", "yes"}}}}));
  EXPECT_EQ(graph_text.find(media.string()), std::string::npos);
  // The opening quote is part of the search, so "managed_run_id" cannot be mistaken for "run_id",
  // and each name is tested by itself.
  for (const char* local : {"run_id", "preview_url", "managed_run_id", "account_id"})
    EXPECT_EQ(graph_text.find(std::string("\"") + local + "\""), std::string::npos) << local;
  EXPECT_EQ(graph["nodes"][0]["generations"].size(), 3u);

  // The pixel record became a PNG with exactly its 16-bit samples and its profile.
  const std::string record_token = graph["nodes"][0]["generations"][1]["image"]["path"];
  const Json& record = entry["assets"][record_token];
  const fs::path png = destination / record["path"].get<std::string>();
  // The digest in the name is that of the finished PNG, not of the .npy record it was made from.
  EXPECT_EQ(png.filename().string(), core::sha256_hex(test::slurp(png)) + ".png");
  const image_io::DecodedSource decoded = image_io::read_source(png);
  const image_io::PixelArray expected = record_pixels();
  // Depth and size are asserted first, since memcmp below reads expected.size_bytes() from both
  // buffers and must not run past a smaller decoded one.
  ASSERT_EQ(decoded.pixels.bit_depth(), 16);
  ASSERT_EQ(decoded.pixels.size_bytes(), expected.size_bytes());
  EXPECT_EQ(std::memcmp(decoded.pixels.data(), expected.data(), expected.size_bytes()), 0);
  EXPECT_EQ(decoded.icc_profile, std::optional<std::string>(fixtures::icc_profile()));

  // The built folder is a catalogue that opens.
  BundledWorkflowCatalog catalog{destination};
  // This catalogue has no folder for owned copies, so opening binds the token to the packaged
  // file, under the canonical form of the destination.
  const Json opened = catalog.artifact("starter");
  EXPECT_EQ(opened["nodes"][1]["params"]["path"],
            (fs::canonical(destination) / "starter" / "assets" / shared_name).string());
}

TEST_F(BundledBuildTest, KeepsOnlyTheSelectedGenerationUnlessAskedAndTheSameBytesTwice) {
  const Json entry = run();
  const Json graph = core::parse_json(test::slurp(destination / "starter" / "graph.json"));
  // The source selected index 1 of three. With only that generation left, the index has to become
  // 0 to keep pointing at it.
  const Json& node = graph["nodes"][0];
  ASSERT_EQ(node["generations"].size(), 1u);
  EXPECT_EQ(node["generation_index"], 0);
  EXPECT_TRUE(node["generations"][0]["image"]["path"].get<std::string>().ends_with(".png"));
  EXPECT_EQ(entry["assets"].size(), 4u);  // the record kept, the other generations' files still used elsewhere

  // An index out of range keeps the last one; no path in the history keeps it all.
  Json graph2 = source_graph;
  // Index 7 is past the three generations, so the last one, which holds the mask, is the one kept.
  graph2["nodes"][0]["generation_index"] = 7;
  // Neither of these generations names a path, so pruning leaves both.
  graph2["nodes"][1]["generations"] = {{{"text", "a"}}, {{"text", "b"}}};
  write_source(graph2);
  const fs::path second = temp / "second";
  // Each further build goes to a new folder, because an existing destination is refused.
  build(temp / "source.json", second, "starter", {.first_run = false});
  const Json pruned = core::parse_json(test::slurp(second / "starter" / "graph.json"));
  EXPECT_TRUE(pruned["nodes"][0]["generations"][0]["image"]["path"].get<std::string>().ends_with(
      core::sha256_hex("mask bytes") + ".png"));
  EXPECT_EQ(pruned["nodes"][1]["generations"].size(), 2u);
  EXPECT_EQ(core::parse_json(test::slurp(second / "manifest.json"))["workflows"][0]["first_run"], false);

  // The same source gives the same bytes.
  write_source(source_graph);
  build(temp / "source.json", temp / "third", "starter");
  // Comparing manifests is enough: they carry the digest of the graph and of each asset. The
  // equality also shows that the destination's own path does not reach the output.
  EXPECT_EQ(test::slurp(temp / "third" / "manifest.json"), test::slurp(destination / "manifest.json"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(BundledBuildTest, RefusalsLeaveNothingBehind) {
  // The folder inside the destination shows that a refusal neither replaces nor clears what is
  // already there.
  fs::create_directories(destination / "kept");
  EXPECT_EQ(test::message_of([&] { run(); }), "Bundled workflow destination already exists");
  EXPECT_EQ(test::entry_names(destination), std::vector<std::string>{"kept"});
  // Without this removal the cases below would all stop at the existing destination instead of at
  // their own fault.
  fs::remove_all(destination);

  fs::create_symlink(media / "mask.png", media / "link.png");
  test::spit(media / "bad.npy", "not an array");
  // The brackets balance and both "nodes" and "edges" are arrays, so depth is the only ground for
  // refusing this text.
  std::string deep = "{\"nodes\": [], \"edges\": [], \"x\": ";
  for (int i = 0; i < 100000; ++i) deep += "[";
  for (int i = 0; i < 100000; ++i) deep += "]";
  deep += "}";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string message;
  };
  // The path is captured by value because the argument is gone by the time prepare runs. Each call
  // starts again from source_graph, which also undoes a source that an earlier case removed or
  // spoiled.
  const auto with_path = [&](const std::string& path) {
    return [&, path] {
      Json graph = source_graph;
      graph["nodes"][1]["params"]["alpha_path"] = path;
      write_source(graph);
    };
  };
  // Each case breaks one thing. The link points at a good mask and is still refused, so the link
  // itself is what counts. bad.npy is an ordinary file, so it passes the availability check and
  // fails only when read as a pixel record.
  const std::vector<Case> cases = {
      {"missing source", [&] { fs::remove(temp / "source.json"); }, "Source workflow is invalid"},
      {"not a graph", [&] { test::spit(temp / "source.json", R"({"nodes": {}})"); }, "Source workflow is invalid"},
      {"100,000 deep", [&] { test::spit(temp / "source.json", deep); }, "Source workflow is invalid"},
      {"missing media", with_path((media / "gone.png").string()),
       "Bundled workflow source is unavailable: " + (media / "gone.png").string()},
      {"linked media", with_path((media / "link.png").string()),
       "Bundled workflow source is unavailable: " + (media / "link.png").string()},
      {"a folder", with_path(media.string()), "Bundled workflow source is unavailable: " + media.string()},
      {"bad record", with_path((media / "bad.npy").string()),
       "Bundled workflow cache image is invalid: " + (media / "bad.npy").string()},
  };
  // All cases share one destination, so a folder left by one of them would also upset those after
  // it.
  for (const Case& each : cases) {
    each.prepare();
    EXPECT_EQ(test::message_of([&] { run(); }), each.message) << each.name;
    EXPECT_FALSE(fs::exists(destination)) << each.name;
    EXPECT_TRUE(leftovers().empty()) << each.name;
  }
  // A valid source is restored so that the id is the only thing left to refuse.
  write_source(source_graph);
  EXPECT_EQ(test::message_of([&] { build(temp / "source.json", destination, "../x"); }),
            "Bundled workflow id is invalid");
}

TEST_F(BundledBuildTest, AFullDiskLeavesNoFolder) {
  // A limit of 8 is below even the 10 bytes of mask.png, so writing the package fails after the
  // source has already been accepted.
  const test::Outcome outcome = test::outcome_with_file_size_limit(8, [&] { run(); });
  EXPECT_EQ(outcome.kind, "OSError") << outcome;
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_TRUE(leftovers().empty());
}

// The shipped starter verifies, and it is exactly what the tool builds from
// its source in the tree (media paths there are relative to the tree).
TEST(ShippedStarter, VerifiesAndIsWhatTheToolBuildsFromTheTree) {
  const fs::path tree(test::source_root());
  test::TempDir temp{"shipped-starter"};
  // Dismissals and owned copies are directed to the temporary folder, so opening the shipped
  // starter writes nothing into the source tree.
  BundledWorkflowCatalog catalog{tree / "bundled_workflows", temp / "bundled-workflows.json", temp / "owned"};
  const Json summaries = catalog.summaries();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0]["id"], "first-steps");
  const Json opened = catalog.artifact("first-steps");
  const fs::path picture = opened["nodes"][0]["params"]["path"].get<std::string>();
  EXPECT_EQ(picture.parent_path(), temp / "owned" / "first-steps");
  // Decoding the owned copy shows that the shipped asset is a readable picture and not merely
  // bytes with a matching digest.
  EXPECT_EQ(image_io::read_source(picture).pixels.width(), 96);

  // path is a reference into source, so the assignment below changes the document that is then
  // written. The absolute path does not spoil the byte comparison, because the build replaces it
  // with a token.
  Json source = core::parse_json(test::slurp(tree / "tools" / "bundled_workflow_sources" / "first_steps.json"));
  Json& path = source["nodes"][0]["params"]["path"];
  path = (tree / path.get<std::string>()).string();
  test::spit(temp / "source.json", core::to_compact_json(source));
  build(temp / "source.json", temp / "rebuilt", "first-steps");
  // Assets need no comparison of their own, since the manifest holds their digests. A change to
  // the source, its picture or the document format fails here until bundled_workflows is rebuilt.
  for (const fs::path& relative : {fs::path("manifest.json"), fs::path("first-steps") / "graph.json"})
    EXPECT_EQ(test::slurp(temp / "rebuilt" / relative), test::slurp(tree / "bundled_workflows" / relative)) << relative;
}

}  // namespace
}  // namespace tessary::workflows
