/*
 * Checks a cache that keeps image facts by source digest and stores them in a small JSON document.
 * The constructor loads what it can from the file, remember changes the entries in memory, and
 * flush writes them only if something changed. Many tests therefore flush one cache and open a
 * second on the same path to see what really reached the disk. Other tests plant a damaged, linked
 * or blocked file first and check that it is treated as absent or left alone.
 */
#include "image_io/source_metadata_cache.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "support/test_support.hpp"

namespace tessary::image_io {
namespace {

namespace fs = std::filesystem;

using test::mode_of;
using test::slurp;
using test::spit;

// Yields 64 lowercase hex digits, the key form that the cache accepts, and a different key for
// each number.
std::string digest(int i) { return core::sha256_hex("source " + std::to_string(i)); }

// A missing entry never matches, so a failed lookup fails the expectation instead of being
// dereferenced.
bool same(const std::optional<SourceImageMetadata>& a, const SourceImageMetadata& b) {
  return a && a->width == b.width && a->height == b.height && a->bit_depth == b.bit_depth &&
         a->has_alpha == b.has_alpha && a->uses_alpha == b.uses_alpha;
}

class SourceMetadataCacheTest : public ::testing::Test {
 protected:
  test::TempDir dir_{"tessary-smc"};
  // Built from dir_, so it has to be declared after it. The cache folder does not exist yet, and
  // tests that plant a file must create it first.
  fs::path path_ = dir_ / "cache" / "source-image-metadata-v1.json";
};

TEST_F(SourceMetadataCacheTest, FlushWritesACompactPrivateDocument) {
  SourceImageMetadataCache cache(path_);
  EXPECT_EQ(cache.size(), 0u);
  cache.flush();  // nothing changed: nothing written
  EXPECT_FALSE(fs::exists(path_.parent_path()));

  cache.remember(digest(1), {640, 480, 8, true, false});
  cache.remember(digest(2), {10, 20, 16, false, false});
  cache.flush();
  // The exact text fixes the format: no blanks, entries in the order remembered, and values as
  // width, height, bit depth, has_alpha, uses_alpha.
  EXPECT_EQ(slurp(path_), "{\"version\":1,\"entries\":{\"" + digest(1) + "\":[640,480,8,true,false],\"" + digest(2) +
                              "\":[10,20,16,false,false]}}");
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(mode_of(path_.parent_path()), 0700u);
  EXPECT_FALSE(cache.changed());
  // Anything beside the document would be a temporary file that flush failed to remove.
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
    EXPECT_EQ(entry.path(), path_) << "left behind";
  }

  SourceImageMetadataCache reloaded(path_);
  EXPECT_TRUE(same(reloaded.get(digest(1)), {640, 480, 8, true, false}));
  EXPECT_EQ(reloaded.get(digest(3)), std::nullopt);
  // The same facts again change nothing; other facts keep their place.
  reloaded.remember(digest(1), {640, 480, 8, true, false});
  EXPECT_FALSE(reloaded.changed());
  // Other facts for a known digest replace the old ones and mark the cache as changed.
  reloaded.remember(digest(1), {641, 480, 8, true, true});
  EXPECT_TRUE(reloaded.changed());
  reloaded.flush();
  // The searched text is 11 characters long and the key's opening quote adds one, so + 12 points
  // at the first digest: the updated entry is still in front.
  EXPECT_EQ(slurp(path_).find(digest(1)), slurp(path_).find("\"entries\":{") + 12);
}

TEST_F(SourceMetadataCacheTest, RememberIgnoresWhatTheDocumentWouldRefuse) {
  SourceImageMetadataCache cache(path_);
  const std::vector<std::pair<std::string, SourceImageMetadata>> refused = {
      {"short", {1, 1, 8, false, false}},    {std::string(64, 'A'), {1, 1, 8, false, false}},
      {digest(1), {0, 1, 8, false, false}},  {digest(1), {1, -1, 8, false, false}},
      {digest(1), {1, 1, 12, false, false}}, {digest(1), {1, 1, 8, false, true}},  // uses_alpha without has_alpha
  };
  // A refused entry is dropped silently, without an exception and without marking the cache as
  // changed.
  for (const auto& [key, values] : refused) cache.remember(key, values);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.changed());
}

TEST_F(SourceMetadataCacheTest, DamagedDocumentsAndEntriesReadAsAbsent) {
  fs::create_directories(path_.parent_path());
  // The valid entry inside the bad documents makes the zero sizes meaningful: the document is
  // refused as a whole, not merely found empty.
  const std::string good = "\"" + digest(1) + "\":[1,2,8,false,false]";
  const std::vector<std::string> empty_documents = {
      "not json",
      "[]",
      "{\"version\":2,\"entries\":{" + good + "}}",
      "{\"version\":true,\"entries\":{" + good + "}}",
      "{\"entries\":{" + good + "}}",
      "{\"version\":1,\"entries\":[]}",
  };
  for (const auto& text : empty_documents) {
    SCOPED_TRACE(text);
    spit(path_, text);
    EXPECT_EQ(SourceImageMetadataCache(path_).size(), 0u);
  }

  const std::vector<std::string> bad_entries = {
      "\"" + digest(2) + "\":[true,2,8,false,false]",  // a boolean is no integer
      "\"" + digest(3) + "\":[1,2,8,1,false]",         // a number is no boolean
      "\"" + digest(4) + "\":[1.0,2,8,false,false]",   // a float is no integer
      "\"" + digest(5) + "\":[1,2,8,false]",           // four items
      "\"" + digest(6) + "\":[1,2,8,false,true]",      // uses without has
      "\"" + digest(7) + "\":[1,2,24,true,true]",      // depth
      "\"" + digest(8) + "\":[0,2,8,false,false]",     // width
      "\"" + std::string(64, 'G') + "\":[1,2,8,false,false]",
      "\"" + digest(9) + "\":{\"w\":1}",
  };
  // Here the document itself is sound, so the bad entries are skipped one by one and the good one
  // in front survives.
  std::string text = "{\"version\":1,\"entries\":{" + good;
  for (const auto& entry : bad_entries) text += "," + entry;
  spit(path_, text + "}}");
  SourceImageMetadataCache cache(path_);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(same(cache.get(digest(1)), {1, 2, 8, false, false}));
}

TEST_F(SourceMetadataCacheTest, OtherVersionsAreReplacedAtTheNextUsefulFlush) {
  fs::create_directories(path_.parent_path());
  spit(path_, "{\"version\":2,\"entries\":{}}");
  SourceImageMetadataCache cache(path_);
  // Loading a foreign version counts as no change, so this flush must leave the file as it was.
  cache.flush();
  EXPECT_EQ(slurp(path_), "{\"version\":2,\"entries\":{}}");
  cache.remember(digest(1), {1, 1, 8, false, false});
  cache.flush();
  EXPECT_EQ(slurp(path_), "{\"version\":1,\"entries\":{\"" + digest(1) + "\":[1,1,8,false,false]}}");
}

TEST_F(SourceMetadataCacheTest, KeepsTheLastEntriesInFirstRememberedOrder) {
  SourceImageMetadataCache cache(path_);
  const auto limit = static_cast<int>(SourceImageMetadataCache::MAX_ENTRIES);
  // The width i + 1 differs per entry, so a lookup that returns a neighbour's facts is noticed.
  for (int i = 0; i < limit; ++i) cache.remember(digest(i), {i + 1, 1, 8, false, false});
  cache.flush();
  SourceImageMetadataCache reloaded(path_);
  EXPECT_EQ(reloaded.size(), SourceImageMetadataCache::MAX_ENTRIES);
  // Entries from the file come first; the 4097th digest pushes out the first.
  reloaded.remember(digest(0), {99, 1, 8, false, false});  // changed facts, same place
  // One entry more than the limit. Digest 0 was updated just before but kept its first place, so
  // it is the one dropped; recent use does not protect an entry.
  reloaded.remember(digest(limit), {5, 5, 8, false, false});
  reloaded.flush();
  EXPECT_EQ(reloaded.get(digest(0)), std::nullopt);
  EXPECT_EQ(SourceImageMetadataCache(path_).get(digest(0)), std::nullopt);
  EXPECT_TRUE(same(SourceImageMetadataCache(path_).get(digest(limit)), {5, 5, 8, false, false}));
  // Digest 1 is now the oldest entry and still has its width of 1 + 1 = 2.
  EXPECT_TRUE(same(SourceImageMetadataCache(path_).get(digest(1)), {2, 1, 8, false, false}));
  EXPECT_EQ(SourceImageMetadataCache(path_).size(), SourceImageMetadataCache::MAX_ENTRIES);
}

TEST_F(SourceMetadataCacheTest, LinkedCacheFilesAreNeitherReadNorWritten) {
  fs::create_directories(path_.parent_path());
  const fs::path target = dir_ / "elsewhere.json";
  // The target is a valid document with one entry, so a size of 0 proves that the link was not
  // followed.
  const std::string document = "{\"version\":1,\"entries\":{\"" + digest(1) + "\":[1,1,8,false,false]}}";
  spit(target, document);
  fs::create_symlink(target, path_);
  SourceImageMetadataCache cache(path_);
  EXPECT_EQ(cache.size(), 0u);
  cache.remember(digest(2), {2, 2, 8, false, false});
  // This flush has a change to write but must neither throw, replace the link, nor write through
  // it.
  cache.flush();
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(slurp(target), document);
}

TEST_F(SourceMetadataCacheTest, WriteErrorsPropagateAndLeaveNoTemporaryFile) {
  fs::create_directories(path_.parent_path());
  fs::create_directory(path_);  // a folder where the file belongs: the rename fails
  SourceImageMetadataCache cache(path_);
  cache.remember(digest(1), {1, 1, 8, false, false});
  EXPECT_THROW(cache.flush(), OSError);
  // The change stays pending after the failure, so a later flush can try again.
  EXPECT_TRUE(cache.changed());
  // The obstructing folder must be the only thing left; the temporary file has to be removed
  // although the rename failed.
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
    EXPECT_EQ(entry.path(), path_) << "left behind";
  }
}

}  // namespace
}  // namespace tessary::image_io
