/*
 * Exercises the JSON index that maps former asset paths and content digests to the files' present
 * locations. The tests write an index, through save_asset_index or as raw text, then read it back
 * with load_asset_index or query it with indexed_asset_path and resolve_indexed_path. A lookup
 * tries the former path first and the digest second, skipping candidates that are not existing
 * files. resolve_indexed_path prefers the named file itself and confines every result to the
 * allowed roots. Each test works in its own temporary directory.
 */
#include "exports/asset_index.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace tessary::exports {
namespace {

namespace fs = std::filesystem;

using test::mode_of;

const std::string DIGEST(64, 'a');

class AssetIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place, so it needs a writable string rather
    // than a temporary.
    std::string pattern = (fs::temp_directory_path() / "tessary-asset-index-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The temporary directory may itself be reached through a symlink. Lookups resolve former
    // paths, so index keys built from an unresolved dir_ would not match.
    dir_ = fs::canonical(pattern);
    // The "data" folder is not created here, so a save has to create it, and a load before any
    // save meets a missing file.
    index_ = dir_ / "data" / "asset-index.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path index_;
};

TEST_F(AssetIndexTest, DamagedIndexesLoadAsEmptyOnes) {
  EXPECT_EQ(load_asset_index(index_), empty_asset_index());
  // Creates the index path itself as a directory, along with its parent, so opening it as a file
  // cannot yield JSON.
  fs::create_directories(index_);  // a folder, not a file
  EXPECT_EQ(load_asset_index(index_), empty_asset_index());
  fs::remove(index_);
  // Covers empty and cut-off text, valid JSON whose top level is not an object, and a number too
  // large for a double. nlohmann reports that last one as out_of_range, not parse_error, so
  // catching parse errors alone would let it escape.
  for (const char* text : {"", "{", "[1]", "\"text\"", "null", "{\"version\": 1e999}"}) {
    test::spit_with_parents(index_, text);
    EXPECT_EQ(load_asset_index(index_), empty_asset_index()) << text;
  }
}

TEST_F(AssetIndexTest, LoadKeepsOnlyObjectMapsAndDropsOtherMembers) {
  // Version 9 comes back as 1, the unknown member is dropped, and the array under by_content_hash
  // becomes an empty map. The damage in one map does not cost the entries of the other.
  test::spit_with_parents(index_, R"({"version": 9, "extra": true, "by_content_hash": ["x"],
                         "by_legacy_path": {"/old/a.png": "/new/a.png"}})");
  const core::Json index = load_asset_index(index_);
  EXPECT_EQ(index, core::Json::parse(R"({"version": 1, "by_content_hash": {},
                                   "by_legacy_path": {"/old/a.png": "/new/a.png"}})"));
}

TEST_F(AssetIndexTest, SaveWritesSortedIndentedUtf8OwnerOnly) {
  core::Json index = empty_asset_index();
  index["by_legacy_path"]["/old/ü.png"] = core::Json::parse(R"({"path": "/new/ü.png", "kind": "legacy_import"})");
  index["by_content_hash"][DIGEST] = "/new/ü.png";
  save_asset_index(index_, index);
  EXPECT_EQ(test::slurp(index_),
            "{\n"
            "  \"by_content_hash\": {\n"
            "    \"" +
                DIGEST +
                "\": \"/new/ü.png\"\n"
                "  },\n"
                "  \"by_legacy_path\": {\n"
                "    \"/old/ü.png\": {\n"
                "      \"kind\": \"legacy_import\",\n"
                "      \"path\": \"/new/ü.png\"\n"
                "    }\n"
                "  },\n"
                "  \"version\": 1\n"
                "}\n");
  EXPECT_EQ(mode_of(index_), 0600u);
  // The folder was created by the save, so its owner-only mode comes from there too.
  EXPECT_EQ(mode_of(index_.parent_path()), 0700u);
  EXPECT_TRUE(core::json_equal(load_asset_index(index_), index));
  for (const auto& entry : fs::directory_iterator(index_.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "asset-index.json");  // no temporary file left
  }
}

TEST_F(AssetIndexTest, LookupPrefersTheFormerPathAndSkipsGoneFiles) {
  const fs::path by_path = dir_ / "moved" / "by-path.png";
  const fs::path by_hash = dir_ / "moved" / "by-hash.png";
  test::spit_with_parents(by_path, "p");
  test::spit_with_parents(by_hash, "h");
  // A directory with an image-like name shows that existence alone does not make a candidate
  // valid.
  fs::create_directories(dir_ / "moved" / "folder.png");
  const fs::path former = dir_ / "old" / "a.png";

  struct Case {
    const char* name;
    core::Json legacy_entry;  // null: absent
    core::Json hash_entry;
    std::optional<fs::path> expected;
  };
  // Entries may be plain path strings or objects with a "path" member. An unusable entry, whether
  // gone, a folder, empty or lacking a text path, does not end the search: the digest entry is
  // tried next, and nullopt results once both fail.
  const Case cases[] = {
      {"legacy path first", by_path.string(), by_hash.string(), by_path},
      {"object entries", core::Json{{"path", by_path.string()}, {"kind", "saved_generation"}}, nullptr, by_path},
      {"gone legacy falls back to digest", (dir_ / "gone.png").string(), by_hash.string(), by_hash},
      {"folder is not a file", (dir_ / "moved" / "folder.png").string(), nullptr, std::nullopt},
      {"empty and non-text paths skipped", "", core::Json{{"path", 5}}, std::nullopt},
      {"object without path skipped", core::Json{{"kind", "legacy_import"}}, core::Json{{"path", by_hash.string()}},
       by_hash},
      {"nothing indexed", nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    core::Json index = empty_asset_index();
    // A null case value leaves the key out altogether, so no null entry is written to the index.
    if (!c.legacy_entry.is_null()) index["by_legacy_path"][former.string()] = c.legacy_entry;
    if (!c.hash_entry.is_null()) index["by_content_hash"][DIGEST] = c.hash_entry;
    save_asset_index(index_, index);
    EXPECT_EQ(indexed_asset_path(index_, former, DIGEST), c.expected) << c.name;
  }
}

TEST_F(AssetIndexTest, FormerPathsAreResolvedBeforeTheLookup) {
  const fs::path target = dir_ / "moved" / "a.png";
  test::spit_with_parents(target, "x");
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  core::Json index = empty_asset_index();
  // The key uses the real directory, so the spellings queried below match only after they are
  // resolved to it.
  index["by_legacy_path"][(dir_ / "real" / "a.png").string()] = target.string();
  save_asset_index(index_, index);

  EXPECT_EQ(indexed_asset_path(index_, dir_ / "link" / "a.png"), target);
  // Neither "x" nor real/a.png exists, so resolution has to cope with missing components;
  // std::filesystem::canonical would fail on this path.
  EXPECT_EQ(indexed_asset_path(index_, dir_ / "real" / "x" / ".." / "a.png"), target);
  // An empty digest is no candidate.
  EXPECT_EQ(indexed_asset_path(index_, std::nullopt, ""), std::nullopt);

  const char* home = std::getenv("HOME");
  // Copied because the following setenv may invalidate the pointer that getenv returned.
  const std::string saved_home = home ? home : "";
  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(indexed_asset_path(index_, fs::path("~/real/a.png")), target);
  // From here the old pointer serves only to tell a set HOME from an unset one. Restoring an unset
  // variable as an empty string would change what later tests in this process see.
  if (home)
    ::setenv("HOME", saved_home.c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST_F(AssetIndexTest, ResolveIndexedPathOrderAndError) {
  const fs::path present = dir_ / "present.png";
  const fs::path moved = dir_ / "moved" / "gone.png";
  test::spit_with_parents(present, "x");
  test::spit_with_parents(moved, "y");
  core::Json index = empty_asset_index();
  // The digest of the moved file is passed for the present one as well, so the first check below
  // proves that an existing named file wins over its hint.
  index["by_content_hash"][DIGEST] = moved.string();
  save_asset_index(index_, index);

  const std::vector<fs::path> roots = {dir_};
  EXPECT_EQ(resolve_indexed_path(present, index_, roots, DIGEST), present);
  EXPECT_EQ(resolve_indexed_path(dir_ / "gone.png", index_, roots, DIGEST), moved);
  const fs::path missing = dir_ / "nowhere.png";
  // Caught by hand because the message matters too: it must hold the path that was asked for, not
  // a candidate from the index.
  try {
    (void)resolve_indexed_path(missing, index_, roots, std::string(64, 'b'));
    ADD_FAILURE();
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(error.message(), missing.string());
  }
  // A missing index acts like an empty one, so the caller still gets FileNotFoundError and no
  // separate error about the index.
  EXPECT_THROW((void)resolve_indexed_path(missing, dir_ / "no-index.json", roots), FileNotFoundError);
}

// A saved workflow may name any file; only files inside the allowed roots are
// handed back, whether named directly, through a link or by a relocation hint.
TEST_F(AssetIndexTest, ResolveIndexedPathStaysInsideTheAllowedRoots) {
  const fs::path images = dir_ / "images";
  const fs::path outside = dir_ / "outside" / "secret.png";
  const fs::path inside = images / "kept.png";
  test::spit_with_parents(outside, "secret");
  test::spit_with_parents(inside, "kept");
  fs::create_symlink(outside, images / "link.png");
  // A root that does not exist must neither raise an error nor stop the other root from matching.
  const std::vector<fs::path> roots = {images, dir_ / "missing-root"};

  EXPECT_EQ(resolve_indexed_path(inside, index_, roots), inside);
  // The last two begin with the text of an allowed root but lead out of it, through a link and
  // through "..". A plain prefix comparison would accept both, so paths have to be resolved before
  // they are compared.
  for (const fs::path& named : {outside, images / "link.png", images / ".." / "outside" / "secret.png"}) {
    EXPECT_THROW((void)resolve_indexed_path(named, index_, roots), FileNotFoundError) << named;
  }
  // An empty root list permits nothing; it does not mean unrestricted.
  EXPECT_THROW((void)resolve_indexed_path(inside, index_, {}), FileNotFoundError);

  // A hint that points outside is skipped; the next hint is still tried.
  core::Json index = empty_asset_index();
  // old.png does not exist and would itself lie outside both roots, yet its hints are still
  // consulted, since the limit applies to the file handed back.
  index["by_legacy_path"][(dir_ / "old.png").string()] = outside.string();
  index["by_content_hash"][DIGEST] = inside.string();
  save_asset_index(index_, index);
  EXPECT_EQ(resolve_indexed_path(dir_ / "old.png", index_, roots, DIGEST), inside);
  // Without the digest, the hint pointing outside is the sole candidate, so the search ends in an
  // error.
  EXPECT_THROW((void)resolve_indexed_path(dir_ / "old.png", index_, roots), FileNotFoundError);
}

}  // namespace
}  // namespace tessary::exports
