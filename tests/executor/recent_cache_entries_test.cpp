#include "executor/recent_cache_entries.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "storage/cache_store.hpp"
#include "image_io/image_result.hpp"
#include "support/executor_test_support.hpp"
#include "support/test_support.hpp"

namespace tessary::executor {
namespace {

using namespace tessary::executor::testing;
namespace fs = std::filesystem;

class RecentEntries : public ::testing::Test {
 protected:
  RecentEntries() : store(temp / "cache"), cache(store), recent(cache) {}

  test::TempDir temp{"recent-entries"};
  storage::CacheStore store;
  NodeCache cache;
  RecentCacheEntries recent;
  NodeDefinitionPtr text_node = define("texter", {}, {port("text", PortType::TEXT)});
  std::string key = digest_of('a');
};

TEST_F(RecentEntries, AWrittenEntryLoadsBackAsWritten) {
  recent.write(*text_node, key, test::map({{"text", Value("one")}}));
  EXPECT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent.load(*text_node, key), test::map({{"text", Value("one")}}));
  EXPECT_EQ(recent.lookup(*text_node, key, {digest_of('b'), digest_of('c')}).outputs,
            test::map({{"text", Value("one")}}));
}

TEST_F(RecentEntries, AReplacedOrPurgedEntryIsReadAgain) {
  recent.write(*text_node, key, test::map({{"text", Value("one")}}));
  // Another writer of the same store (another process, say) replaces it.
  NodeCache other(store);
  other.cache_write(*text_node, key, test::map({{"text", Value("two")}}));
  EXPECT_EQ(recent.load(*text_node, key), test::map({{"text", Value("two")}}));

  store.purge();
  EXPECT_FALSE(recent.load(*text_node, key).has_value());
  EXPECT_EQ(recent.size(), 0u);
}

TEST_F(RecentEntries, AnotherImplementationVersionDoesNotShareTheEntry) {
  recent.write(*text_node, key, test::map({{"text", Value("one")}}));
  const auto newer = text_node->replaced([](NodeDefinition::Fields& f) { f.version = "2"; });
  EXPECT_FALSE(recent.load(*newer, key).has_value());
  const auto uncached = text_node->replaced([](NodeDefinition::Fields& f) { f.cacheable = false; });
  EXPECT_FALSE(recent.load(*uncached, key).has_value());
}

TEST_F(RecentEntries, AnEntryWhoseFilesAreGoneIsAMiss) {
  const fs::path pixels = temp / "pixels.npy";
  test::spit(pixels, "x");
  const auto image_node = define("imager", {}, {port("image", PortType::IMAGE)});
  recent.write(*image_node, key, test::map({{"image", image_value("a.png", pixels.string())}}));
  EXPECT_TRUE(recent.load(*image_node, key).has_value());
  fs::remove(pixels);
  EXPECT_FALSE(recent.load(*image_node, key).has_value());
}

TEST_F(RecentEntries, TheOldestEntriesGoFirst) {
  RecentCacheEntries small(cache, 2);
  for (char c : {'1', '2', '3'}) small.write(*text_node, digest_of(c), test::map({{"text", Value("x")}}));
  EXPECT_EQ(small.size(), 2u);
  // Forgotten entries are read from disk again, and remembered anew.
  EXPECT_TRUE(small.load(*text_node, digest_of('1')).has_value());
  EXPECT_EQ(small.size(), 2u);
}

}  // namespace
}  // namespace tessary::executor
