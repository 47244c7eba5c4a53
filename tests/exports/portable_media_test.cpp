/*
 * Tests how media references in a workflow are checked, collected, rewritten for a portable
 * package and turned back into local files. The early tests work on JSON in memory: reference
 * syntax, unavailable records, the slot walk, and the export and restore copies. The later ones
 * use a temporary folder where assets are named after their SHA-256 digest and an index under
 * .kiv-packages ties references to those files. Resolution needs that index to be written first,
 * so one fixture builds assets, index and workflow together and each test then spoils a part of
 * it. Refusals are compared by their full message, so rewording an error breaks these tests.
 */
#include "exports/portable_media.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "support/test_support.hpp"

namespace tessary::exports {
namespace {

namespace fs = std::filesystem;

// Package ids here are 32 lowercase hex digits. The refusal tests cut one digit off or switch to
// capitals, so both constants must keep this form.
const std::string ID = "0123456789abcdef0123456789abcdef";
const std::string OTHER_ID = "fedcba9876543210fedcba9876543210";

// Joins scheme, package id, six-digit index and name: asset_ref("a.png") gives "kiv-asset:", then
// ID, then "/000001/a.png". Tests override the index or id to build a well-formed reference that
// the index does not know.
std::string asset_ref(std::string_view name, std::string_view index = "000001", std::string_view id = ID) {
  return "kiv-asset:" + std::string(id) + "/" + std::string(index) + "/" + std::string(name);
}

std::string unavailable_ref(std::string_view name, std::string_view id = ID) {
  return "kiv-unavailable:" + std::string(id) + "/000002/" + std::string(name);
}

std::string read_text(const fs::path& path) {
  return test::slurp(path);
}

core::Json unavailable_record() { return core::Json::parse(R"({"reason":"unavailable_at_export"})"); }

// Has three outcomes: no exception records a failure and lets the test go on, a ValueError must
// carry exactly this message, and any other exception passes through and fails the test in the
// framework.
template <typename F>
void expect_value_error(F&& call, std::string_view message) {
  try {
    call();
    ADD_FAILURE() << "expected ValueError: " << message;
  } catch (const ValueError& error) {
    EXPECT_EQ(error.message(), message);
  }
}

// Gives each test its own new directory, so index files and assets left by one test cannot affect
// the next.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "portable-media-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, which is why it gets a mutable string and
    // why root_ is taken from the pattern only afterwards. A failed assertion in SetUp keeps the
    // test body from running.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes an imported asset file named after its digest; returns its entry.
  core::Json add_asset(const std::string& bytes, const std::string& extension = ".png") {
    const std::string digest = core::sha256_hex(bytes);
    const std::string name = digest + extension;
    // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before a caller reads or hashes it.
    std::ofstream(root_ / name, std::ios::binary) << bytes;
    core::Json entry = core::Json::object();
    entry["name"] = name;
    entry["sha256"] = digest;
    entry["size"] = bytes.size();
    return entry;
  }

  // The index is found by package id alone, so two packages claiming the same id compete for the
  // same file.
  fs::path index_path(const std::string& id = ID) const { return root_ / ".kiv-packages" / (id + ".json"); }

  fs::path root_;
};

TEST(UnavailableReferences, AcceptOnlySafeNamesOfTheKnownPackage) {
  EXPECT_EQ(unavailable_name(unavailable_ref("photo.png")), "photo.png");
  EXPECT_EQ(unavailable_name(unavailable_ref("photo.png"), ID), "photo.png");
  // 255 is the longest accepted name; the list below holds the same name with 256 characters.
  EXPECT_EQ(unavailable_name(unavailable_ref(std::string(255, 'n'))), std::string(255, 'n'));
  EXPECT_EQ(unavailable_name(unavailable_ref("写真.png")), "写真.png");  // characters, not bytes

  // Each entry breaks one rule: dot names, length, a control character, either slash, an empty
  // name, a five-digit index, a 31-digit id, capital hex digits, and finally the scheme of an
  // available asset.
  const std::string invalid[] = {
      unavailable_ref(".."),
      unavailable_ref("."),
      unavailable_ref(std::string(256, 'n')),
      unavailable_ref("a\tb"),
      unavailable_ref("a/b"),
      unavailable_ref("a\\b"),
      unavailable_ref(""),
      "kiv-unavailable:" + ID + "/12345/x",
      "kiv-unavailable:" + ID.substr(1) + "/000001/x",
      "kiv-unavailable:0123456789ABCDEF0123456789ABCDEF/000001/x",
      asset_ref("x.png"),
  };
  for (const std::string& reference : invalid) {
    expect_value_error([&] { unavailable_name(reference); },
                       "The embedded workflow contains an invalid unavailable media reference");
  }
  // This reference is well formed. It is refused because the second argument pins the package id,
  // and the reference names another one.
  expect_value_error([&] { unavailable_name(unavailable_ref("x", OTHER_ID), ID); },
                     "The embedded workflow contains an invalid unavailable media reference");
}

TEST(UnavailableReferences, RecordsMustBeExactlyTheExportReason) {
  core::Json records = core::Json::object();
  records[unavailable_ref("a.png")] = unavailable_record();
  EXPECT_NO_THROW(validate_unavailable(records, ID));

  // The container itself must be an object. Its message speaks of "records", while a fault in a
  // single entry speaks of "record", so the two checks can be told apart.
  expect_value_error([] { validate_unavailable(core::Json::array()); },
                     "The Kiv package's unavailable media records are invalid");
  core::Json extra = records;
  // The reason is still correct here; one additional key is enough for a refusal.
  extra[unavailable_ref("a.png")]["size"] = 3;
  expect_value_error([&] { validate_unavailable(extra); }, "The Kiv package's unavailable media record is invalid");
  core::Json other_reason = core::Json::object();
  other_reason[unavailable_ref("a.png")] = core::Json::parse(R"({"reason":"deleted"})");
  expect_value_error([&] { validate_unavailable(other_reason); },
                     "The Kiv package's unavailable media record is invalid");
  core::Json bad_key = core::Json::object();
  // The value is valid and only the key is wrong, so the error is the one unavailable_name gives
  // for a bad reference.
  bad_key[unavailable_ref("..")] = unavailable_record();
  expect_value_error([&] { validate_unavailable(bad_key); },
                     "The embedded workflow contains an invalid unavailable media reference");
}

TEST(MediaSlots, WalkOwnSlotsFirstThenChildrenInDocumentOrder) {
  const core::Json workflow = core::Json::parse(R"({
    "nodes": [
      {"params": {"images": ["a.png", {"path": "b.png"}, "", 7, "c.png"], "path": "d.png", "prompt": "/not/media"}},
      {"pose_edits_by_source": {
         "s1": {"extraction": [0, 1, 2, 3, "pose.png"]},
         "s2": {"extraction": [0, 1, 2, "four.png"]},
         "s3": {"extraction": [0, 1, 2, 3, ""]}},
       "mask_path": "m.png", "icc_path": "", "model_path": 5, "captured_frame_path": "d.png"}
    ]})");
  // The second node's own slots come in its key order, pose edits first.
  const std::vector<std::string> expected = {"a.png", "c.png", "d.png", "b.png", "pose.png", "m.png", "d.png"};
  // In the first node "images" yields a.png and c.png, skipping the empty string and the number,
  // and "path" yields d.png. The object inside "images" is a child, so b.png follows. Of the pose
  // edits only s1 has a nonempty string at position 4. The empty icc_path and the numeric
  // model_path are passed over, and the second d.png is kept, because duplicates are not merged.
  EXPECT_EQ(media_paths(workflow), expected);

  const auto found = slots(workflow);
  ASSERT_EQ(found.size(), expected.size());
  EXPECT_TRUE(found[0].in_list);
  // c.png is the fifth element of "images". The index counts the skipped entries too, so it can
  // address the original array directly.
  EXPECT_EQ(found[1].index, 4u);
  EXPECT_FALSE(found[2].in_list);
  EXPECT_EQ(found[2].key, "path");
  // For a pose edit the owner is the "extraction" array and the index is the place inside it, so
  // owner and index together lead back to the value.
  EXPECT_EQ((*found[4].owner)[found[4].index], "pose.png");
}

TEST(MediaSlots, DeepValuesAreWalkedWithoutRecursionAndRefusedForCopies) {
  core::Json deep = core::Json::parse(R"({"path": "bottom.png", "images": ["a.png"]})");
  // Each turn adds an object and an array, so 100,000 turns give about 200,000 levels. Moving the
  // value inward avoids copying the whole depth on each turn.
  for (int i = 0; i < 100000; ++i) {
    core::Json outer = core::Json::object();
    // The keys alternate so that the walk must also descend through "path", a key that elsewhere
    // holds a media string but here holds an array.
    outer[i % 2 == 0 ? "nodes" : "path"] = core::Json::array({std::move(deep)});
    deep = std::move(outer);
  }
  // 64 KiB spread over some 200,000 levels is less than one byte per level, so a walk that used a
  // stack frame per level could not finish here.
  test::run_with_stack(64 * 1024, [&] {
    EXPECT_EQ(media_paths(deep), (std::vector<std::string>{"bottom.png", "a.png"}));
    EXPECT_EQ(slots(deep).size(), 2u);
    // A copy would recurse once per level: refused before anything is copied.
    expect_value_error([&] { portable_copy(deep, {}); }, "The workflow is nested too deeply");
    // The last argument selects the restore copy, which must apply the same depth limit as the
    // export copy.
    expect_value_error([&] { portable_copy(deep, {}, std::nullopt, true); }, "The workflow is nested too deeply");
  });
}

TEST(PortableCopy, ExportCopyRewritesSlotsAndCleansLocalTraces) {
  const core::Json workflow = core::Json::parse(R"({
    "path": "/home/u/a.png", "prompt": "/home/u/a.png", "output_dir": 42, "folder_source": {"x": 1},
    "source_fingerprint": "abc",
    "items": [
      {"url": "http://localhost:8080/p.png"}, {"url": "http://127.0.0.1/p.png"}, {"url": "http://[::1]:9/x"},
      {"url": "HTTP://LocalHost/x"}, {"url": "/abs/p.png"}, {"url": "blob:abc"}, {"url": "file:///x"},
      {"url": "C:\\x.png"}, {"url": "d:/x.png"}, {"url": "https://example.com/p.png"},
      {"url": "https://localhost.example.com/p.png"}, {"url": "relative/p.png"}, {"poster": 5},
      {"preview_url": "http://user@localhost:1/x", "before_preview_url": "https://cdn.example/x"}
    ]})");
  // Only this path is mapped. It also appears as the prompt in the workflow, which shows that
  // replacement goes by slot and not by matching text.
  const std::map<std::string, std::string, std::less<>> references = {{"/home/u/a.png", asset_ref("a.png")}};
  const core::Json copy = portable_copy(workflow, references, ID);

  EXPECT_EQ(copy["path"], asset_ref("a.png"));
  EXPECT_EQ(copy["prompt"], "/home/u/a.png");  // authored text is never touched
  // These three fields are blanked whatever their type: a number, an object and a string all
  // become an empty string.
  EXPECT_EQ(copy["output_dir"], "");
  EXPECT_EQ(copy["folder_source"], "");
  EXPECT_EQ(copy["source_fingerprint"], "");
  // The first nine are blanked: loopback hosts by name in any letter case, by IPv4 and by
  // bracketed IPv6 address, then an absolute path, blob: and file: URLs, and two drive-letter
  // paths. The last three stay, among them a host that merely begins with "localhost".
  const std::vector<std::string> urls = {"",
                                         "",
                                         "",
                                         "",
                                         "",
                                         "",
                                         "",
                                         "",
                                         "",
                                         "https://example.com/p.png",
                                         "https://localhost.example.com/p.png",
                                         "relative/p.png"};
  for (std::size_t i = 0; i < urls.size(); ++i) EXPECT_EQ(copy["items"][i]["url"], urls[i]) << i;
  // A value that is not a string is left as it is in a URL field, unlike output_dir above, which
  // is blanked even as a number.
  EXPECT_EQ(copy["items"][12]["poster"], 5);
  // The host is what follows the "@", so user information in front of it does not hide a loopback
  // address.
  EXPECT_EQ(copy["items"][13]["preview_url"], "");
  EXPECT_EQ(copy["items"][13]["before_preview_url"], "https://cdn.example/x");
  // Passing the package id to the copy adds this marker, which resolve_embedded later looks for.
  EXPECT_EQ(copy["_kiv_portable_package"], core::Json::parse(R"({"version":1,"id":")" + ID + R"("})"));
  EXPECT_EQ(workflow["path"], "/home/u/a.png");  // the original is unchanged
}

TEST(PortableCopy, RestoreCopyNeedsEveryReferenceAndDropsTheMarker) {
  core::Json workflow = core::Json::parse(R"({"path": "", "images": [], "url": "http://localhost/x"})");
  workflow["path"] = asset_ref("a.png");
  workflow["images"].push_back(unavailable_ref("gone.png"));
  workflow["_kiv_portable_package"] = core::Json::parse(R"({"version":1,"id":")" + ID + R"("})");

  // The last argument turns on restore mode, in which each reference found needs an entry in the
  // map. The unavailable reference is mapped to itself, so it survives the copy unchanged.
  const core::Json restored = portable_copy(
      workflow, {{asset_ref("a.png"), "/data/a.png"}, {unavailable_ref("gone.png"), unavailable_ref("gone.png")}},
      std::nullopt, true);
  EXPECT_EQ(restored["path"], "/data/a.png");
  EXPECT_EQ(restored["url"], "http://localhost/x");  // no cleaning on restore
  EXPECT_FALSE(restored.contains("_kiv_portable_package"));

  expect_value_error(
      [&] {
        // The same workflow with the entry for gone.png left out: even an unavailable reference
        // may not go unmapped.
        portable_copy(workflow, {{asset_ref("a.png"), "/data/a.png"}}, std::nullopt, true);
      },
      "This Kiv package is missing a referenced media asset");
}

TEST_F(TempFolder, ResolutionIndexAcceptsRepeatsAndRepairsButRefusesConflicts) {
  core::Json assets = core::Json::object();
  assets[asset_ref("a.png")] = add_asset("first asset");
  write_resolution_index(root_, ID, assets);
  // No key or value stored here contains a space, so one found in the file could only come from
  // formatting.
  EXPECT_EQ(read_text(index_path()).find(' '), std::string::npos);  // compact
  struct stat info {};
  ASSERT_EQ(::stat(index_path().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: the index is readable and
  // writable by its owner only, and its folder is open to its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / ".kiv-packages").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  EXPECT_NO_THROW(write_resolution_index(root_, ID, assets));  // the same package again

  core::Json records = core::Json::object();
  records[unavailable_ref("gone.png")] = unavailable_record();
  // The assets are the same and the stored index had no records yet, so this adds information
  // without contradicting any.
  EXPECT_NO_THROW(write_resolution_index(root_, ID, assets, &records));  // a repair adds records
  core::Json fewer = core::Json::object();
  fewer[unavailable_ref("other.png")] = unavailable_record();
  // The stored index now lists gone.png, which this set lacks. Records may be added to an identity
  // but not dropped or exchanged.
  expect_value_error([&] { write_resolution_index(root_, ID, assets, &fewer); },
                     "An imported Kiv package identity has conflicting contents");

  core::Json other_assets = core::Json::object();
  other_assets[asset_ref("b.png")] = add_asset("second asset");
  // Same id, different assets. The first package's file is still on disk and matches its entry, so
  // its index counts as intact and is protected.
  expect_value_error([&] { write_resolution_index(root_, ID, other_assets); },
                     "An imported Kiv package identity has conflicting contents");
  // By now three writes were accepted and two refused; neither outcome may leave a temporary file
  // beside the index.
  for (const auto& entry : fs::directory_iterator(root_ / ".kiv-packages")) {
    EXPECT_EQ(entry.path().extension(), ".json") << "temporary file left: " << entry.path();
  }

  // Once the first package's file is gone its index is no longer intact.
  fs::remove(root_ / assets[asset_ref("a.png")]["name"].get<std::string>());
  // The arguments are those of the refused call above, so the removed asset file is the only thing
  // that changes the answer.
  EXPECT_NO_THROW(write_resolution_index(root_, ID, other_assets));
  EXPECT_TRUE(core::parse_json(read_text(index_path()))["assets"].contains(asset_ref("b.png")));
}

TEST_F(TempFolder, ResolutionIndexRefusesBadIdentitiesAndLinks) {
  expect_value_error([&] { write_resolution_index(root_, "ABC", core::Json::object()); },
                     "Invalid Kiv package identity");
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  // The link leads to a real directory where writing would work, so the refusal concerns the link
  // itself.
  fs::create_directory_symlink(elsewhere, root_ / ".kiv-packages");
  expect_value_error([&] { write_resolution_index(root_, ID, core::Json::object()); },
                     "Kiv package resolution directory cannot be a symbolic link");
  // Removing a symbolic link removes only the link; the directory it points to stays and serves
  // the next case.
  fs::remove(root_ / ".kiv-packages");
  fs::create_directory(root_ / ".kiv-packages");
  // The target does not exist. A check that follows links would see no file here, so the link must
  // be examined without following it.
  fs::create_symlink(elsewhere / "x.json", index_path());
  expect_value_error([&] { write_resolution_index(root_, ID, core::Json::object()); },
                     "Kiv package resolution metadata cannot be a symbolic link");
}

// Sets up an imported package: two asset files, an index with one unavailable record, and a
// workflow that uses both kinds of reference. Tests copy workflow_ before changing it or spoil the
// files on disk.
class ResolveEmbedded : public TempFolder {
 protected:
  void SetUp() override {
    // Must come first, since it creates root_, into which add_asset and the index write.
    TempFolder::SetUp();
    media_bytes_ = "the media file itself";
    core::Json assets = core::Json::object();
    media_entry_ = add_asset(media_bytes_);
    // The media file that carries the workflow is itself listed as an asset, which lets resolution
    // check that the opened file belongs to the package.
    assets[asset_ref("media.png", "000000")] = media_entry_;
    assets[asset_ref("input.png")] = add_asset("an input image");
    core::Json records = core::Json::object();
    records[unavailable_ref("gone.png")] = unavailable_record();
    write_resolution_index(root_, ID, assets, &records);
    // Kept so that tests can look up the digest-based file names and build altered indexes from
    // valid entries.
    assets_ = assets;
    media_ = root_ / media_entry_["name"].get<std::string>();

    workflow_ = core::Json::object();
    workflow_["nodes"] = core::Json::array();
    workflow_["nodes"].push_back(core::Json::object());
    workflow_["nodes"][0]["path"] = asset_ref("input.png");
    workflow_["nodes"][0]["mask_path"] = unavailable_ref("gone.png");
    // Mixes a reference with an ordinary path to show that resolution replaces the one and leaves
    // the other.
    workflow_["nodes"][0]["images"] = core::Json::array({asset_ref("input.png"), "/kept/as/is.png"});
    workflow_["_kiv_portable_package"] = core::Json::parse(R"({"version":1,"id":")" + ID + R"("})");
  }

  std::string media_bytes_;
  core::Json media_entry_;
  core::Json assets_;
  fs::path media_;
  core::Json workflow_;
};

TEST_F(ResolveEmbedded, ReplacesReferencesByVerifiedLocalCopies) {
  const core::Json resolved = resolve_embedded(workflow_, media_, root_);
  // Resolved paths start from the canonical root. The temporary directory may lie behind a
  // symbolic link, so a plain root_ would not compare equal on such systems.
  const std::string input =
      (fs::canonical(root_) / assets_[asset_ref("input.png")]["name"].get<std::string>()).string();
  EXPECT_EQ(resolved["nodes"][0]["path"], input);
  EXPECT_EQ(resolved["nodes"][0]["images"][0], input);
  EXPECT_EQ(resolved["nodes"][0]["images"][1], "/kept/as/is.png");
  // There is no local file to point to, so the reference stays. It is accepted because the index
  // holds a record for it.
  EXPECT_EQ(resolved["nodes"][0]["mask_path"], unavailable_ref("gone.png"));
  EXPECT_FALSE(resolved.contains("_kiv_portable_package"));
}

TEST_F(ResolveEmbedded, LeavesWorkflowsWithoutMarkerAlone) {
  core::Json plain = workflow_;
  plain.erase("_kiv_portable_package");
  // No root is given, yet this succeeds: without the marker the workflow comes back as it was,
  // references included, and the index is not needed.
  EXPECT_EQ(resolve_embedded(plain, media_, std::nullopt), plain);
  EXPECT_EQ(resolve_embedded(core::Json::array({1}), media_, std::nullopt), core::Json::array({1}));
}

TEST_F(ResolveEmbedded, RefusesEveryUnverifiedCase) {
  const auto expect_refusal = [&](const core::Json& workflow, const std::optional<fs::path>& root,
                                  std::string_view message) {
    expect_value_error([&] { resolve_embedded(workflow, media_, root); }, message);
  };
  // In turn: another version, a malformed id, a marker that is not an object, and a marker without
  // an id.
  for (const char* marker : {R"({"version":2,"id":"0123456789abcdef0123456789abcdef"})", R"({"version":1,"id":"x"})",
                             R"([1])", R"({"version":1})"}) {
    core::Json bad = workflow_;
    bad["_kiv_portable_package"] = core::Json::parse(marker);
    expect_refusal(bad, root_, "This embedded Kiv package identity is invalid");
  }
  // The marker is valid, but without a root there is no index to look in, so the user is sent to
  // the import.
  expect_refusal(workflow_, std::nullopt, "Open this media through its imported Kiv package to restore its workflow");

  core::Json unknown_ref = workflow_;
  unknown_ref["nodes"][0]["path"] = asset_ref("missing.png", "000009");
  expect_refusal(unknown_ref, root_, "The embedded workflow contains an invalid portable media reference");
  core::Json other_package = workflow_;
  // Name and index match a real asset and only the package id differs, so a lookup that ignored
  // the id would wrongly succeed.
  other_package["nodes"][0]["path"] = asset_ref("input.png", "000001", OTHER_ID);
  expect_refusal(other_package, root_, "The embedded workflow contains an invalid portable media reference");
  core::Json unrecorded = workflow_;
  unrecorded["nodes"][0]["mask_path"] = unavailable_ref("never.png");
  expect_refusal(unrecorded, root_, "The embedded workflow's unavailable media record is missing");

  // An imported asset that was changed afterwards no longer resolves.
  const fs::path input = root_ / assets_[asset_ref("input.png")]["name"].get<std::string>();
  // One appended byte changes both the size and the digest, so the file no longer fits its entry
  // although its name is the same.
  std::ofstream(input, std::ios::binary | std::ios::app) << "x";
  expect_refusal(workflow_, root_,
                 "An embedded workflow media asset is missing or damaged; import the .kiv file again");

  // The media file that was edited after import no longer belongs to the package.
  std::ofstream(media_, std::ios::binary | std::ios::app) << "edit";
  // The input asset is still damaged from the step above, yet the error names the media file: it
  // is checked before the references are resolved.
  expect_refusal(workflow_, root_, "This media does not match its imported Kiv package");
}

TEST_F(ResolveEmbedded, DistrustsTheIndexItself) {
  // Writes raw text straight to the index path, bypassing write_resolution_index and its checks.
  const auto rewrite_index = [&](const std::string& text) {
    fs::remove(index_path());
    std::ofstream(index_path(), std::ios::binary) << text;
  };
  const auto expect_refusal = [&](std::string_view message) {
    expect_value_error([&] { resolve_embedded(workflow_, media_, root_); }, message);
  };
  // Built from valid parts so that each case below differs from it in one place. It has no
  // unavailable records although the workflow names one, yet the refusals below still concern the
  // index.
  core::Json index = core::Json::object();
  index["version"] = 1;
  index["id"] = ID;
  index["assets"] = assets_;

  core::Json unsafe = index;
  // The reference key stays valid and only the stored file name climbs out of the root.
  unsafe["assets"][asset_ref("input.png")]["name"] = "../../etc/passwd";
  rewrite_index(core::to_compact_json(unsafe));
  expect_refusal("The imported Kiv package's media index contains an unsafe path");

  core::Json no_digest = index;
  // Without a digest the file could not be verified, so the entry is refused rather than accepted
  // on its size.
  no_digest["assets"][asset_ref("input.png")].erase("sha256");
  rewrite_index(core::to_compact_json(no_digest));
  expect_refusal("The imported Kiv package's media index is invalid");

  core::Json wrong_id = index;
  wrong_id["id"] = OTHER_ID;
  rewrite_index(core::to_compact_json(wrong_id));
  expect_refusal("The imported Kiv package's media index is invalid");

  // Text that does not parse is called damaged, while JSON that parses but has the wrong contents
  // is called invalid.
  rewrite_index("{broken");
  expect_refusal("The imported Kiv package's media index is damaged");

  fs::remove(index_path());
  expect_refusal("The imported Kiv package's media index is missing; import the .kiv file again");
  // The link's target is not created in this test, and the result is the same as for an absent
  // index.
  fs::create_symlink(root_ / "elsewhere.json", index_path());
  expect_refusal("The imported Kiv package's media index is missing; import the .kiv file again");
}

}  // namespace
}  // namespace tessary::exports

namespace tessary::exports {
namespace {

// An index of exactly MAX_METADATA bytes is written and read; one byte more
// is refused when written, and an existing index past the cap stops both a
// rewrite and a resolution while leaving the file as it was.
TEST_F(ResolveEmbedded, IndexesHoldAtMostTheMetadataCap) {
  // Measures the compact index with an empty padding name, then fills the name up to the cap. Each
  // "n" takes one byte in JSON, so if the rest took 900 bytes, the name would get MAX_METADATA -
  // 900 letters and the file would be exactly MAX_METADATA + extra bytes long.
  const auto padded_assets = [&](std::size_t extra) {
    core::Json assets = assets_;
    assets[asset_ref("padding")] = core::Json{{"name", ""}};
    core::Json index{{"version", 1}, {"id", ID}, {"assets", assets}};
    // The writer is given the same record, so its bytes must be counted in the overhead or the
    // result would miss the cap.
    index["unavailable_embedded_media"] = core::Json{{unavailable_ref("gone.png"), unavailable_record()}};
    const std::size_t overhead = core::to_compact_json(index, core::JsonEscaping::ascii).size();
    assets[asset_ref("padding")]["name"] = std::string(MAX_METADATA - overhead + extra, 'n');
    return assets;
  };
  core::Json records = core::Json::object();
  records[unavailable_ref("gone.png")] = unavailable_record();
  // The fixture's index is intact, so only a repair could replace it: start
  // afresh. The padded index is not intact (its padding names no file), so
  // the later writes may replace it.
  fs::remove(index_path());
  EXPECT_NO_THROW(write_resolution_index(root_, ID, padded_assets(0), &records));
  EXPECT_EQ(fs::file_size(index_path()), MAX_METADATA);
  EXPECT_NO_THROW(resolve_embedded(workflow_, media_, root_));
  expect_value_error([&] { write_resolution_index(root_, ID, padded_assets(1), &records); },
                     "Kiv package resolution metadata is oversized");
  EXPECT_EQ(fs::file_size(index_path()), MAX_METADATA);

  // Growing a file with truncate adds a zero byte, which is not valid JSON. Both refusals still
  // say oversized, so the size is checked before parsing.
  ASSERT_EQ(::truncate(index_path().c_str(), static_cast<off_t>(MAX_METADATA + 1)), 0);
  expect_value_error([&] { write_resolution_index(root_, ID, assets_, &records); },
                     "The existing imported Kiv package index is oversized");
  expect_value_error([&] { resolve_embedded(workflow_, media_, root_); },
                     "The imported Kiv package's media index is oversized");
  EXPECT_EQ(fs::file_size(index_path()), MAX_METADATA + 1);
  for (const auto& entry : fs::directory_iterator(root_ / ".kiv-packages")) {
    EXPECT_EQ(entry.path().extension(), ".json") << "temporary file left: " << entry.path();
  }
}

}  // namespace
}  // namespace tessary::exports
