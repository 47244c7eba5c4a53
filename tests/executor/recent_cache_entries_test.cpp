#include "executor/recent_cache_entries.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "image_io/image_result.hpp"
#include "storage/cache_store.hpp"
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

// Whatever happens to the entry file or its shard folder behind the memory's
// back is noticed at the next load: the answer is what the file holds now.
TEST_F(RecentEntries, AnEntryChangedOnDiskIsNoticed) {
  // The bytes of a longer entry under the same key, written into a store of its own.
  const test::TempDir elsewhere{"recent-entries-other"};
  const storage::CacheStore other_store(elsewhere / "cache");
  NodeCache(other_store).cache_write(*text_node, key, test::map({{"text", Value("three")}}));
  const std::string longer = test::slurp(other_store.path_for(key, ".json"));
  ASSERT_FALSE(longer.empty());

  const fs::path entry = store.path_for(key, ".json");
  const fs::path shard = entry.parent_path();
  const fs::path outer = shard.parent_path();
  struct Case {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> text;  // what a load then answers
  };
  const std::vector<Case> cases = {
      {"rewritten in place", [&] { test::spit(entry, longer); }, "three"},
      {"removed", [&] { fs::remove(entry); }, std::nullopt},
      {"a link to a copy",
       [&] {
         fs::copy_file(entry, temp / "copy.json");
         fs::remove(entry);
         fs::create_symlink(temp / "copy.json", entry);
       },
       std::nullopt},
      {"its shard folder replaced",
       [&] {
         fs::rename(shard, temp / "old-shard");
         fs::create_directory(shard);
         test::spit(entry, longer);
         fs::permissions(entry, fs::perms::owner_read);
       },
       "three"},
      {"its outer shard folder replaced",
       [&] {
         fs::rename(outer, temp / "old-shard");
         fs::create_directories(shard);
         test::spit(entry, longer);
       },
       "three"},
      {"its shard folder replaced by a link to a copy",
       [&] {
         fs::rename(shard, temp / "old-shard");
         fs::create_directory(temp / "copy-shard");
         test::spit(temp / "copy-shard" / entry.filename(), longer);
         fs::create_directory_symlink(temp / "copy-shard", shard);
       },
       std::nullopt},
      {"rewritten in place by another process",
       [&] {
         const pid_t child = ::fork();
         if (child == 0) {
           test::spit(entry, longer);
           ::_exit(0);
         }
         int status = 0;
         ::waitpid(child, &status, 0);
       },
       "three"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (fs::is_symlink(shard)) fs::remove(shard);
    store.purge();
    fs::remove_all(temp / "old-shard");
    fs::remove_all(temp / "copy-shard");
    fs::remove(temp / "copy.json");
    recent.write(*text_node, key, test::map({{"text", Value("one")}}));
    // Asked twice, so that the second answer comes from an entry already
    // confirmed, as in a re-run.
    ASSERT_EQ(recent.load(*text_node, key), test::map({{"text", Value("one")}}));
    ASSERT_EQ(recent.load(*text_node, key), test::map({{"text", Value("one")}}));
    c.change();
    std::optional<Mapping> loaded;
    try {
      loaded = recent.load(*text_node, key);
    } catch (const Error&) {
      // A refused entry is not the remembered one either.
    }
    if (c.text) {
      EXPECT_EQ(loaded, test::map({{"text", Value(*c.text)}}));
    } else {
      EXPECT_FALSE(loaded.has_value());
    }
  }
}

// A walk that found the store's folder in place looks its entries up
// relative to the folder held open; a miss so answered refuses a linked
// shard folder exactly as the store's own lookup does.
TEST_F(RecentEntries, AMissBelowTheFolderHeldOpenRefusesWhatTheStoreRefuses) {
  const fs::path entry = store.path_for(key, ".json");
  const fs::path shard = entry.parent_path();
  const fs::path outer = shard.parent_path();
  const fs::path elsewhere = temp / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"no shard folders", [] {}, false},
      {"empty shard folders", [&] { fs::create_directories(shard); }, false},
      {"an outer shard that is a file", [&] { test::spit(outer, "x"); }, false},
      {"an inner shard that is a file",
       [&] {
         fs::create_directories(outer);
         test::spit(shard, "x");
       },
       false},
      {"a linked entry", [&] {
         fs::create_directories(shard);
         fs::create_symlink(temp / "gone", entry);
       },
       false},
      {"a linked outer shard", [&] { fs::create_directory_symlink(elsewhere, outer); }, true},
      {"a linked inner shard",
       [&] {
         fs::create_directories(outer);
         fs::create_directory_symlink(elsewhere, shard);
       },
       true},
      {"a dangling linked outer shard", [&] { fs::create_directory_symlink(temp / "gone", outer); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (fs::is_symlink(outer) || fs::is_regular_file(outer)) fs::remove(outer);
    if (fs::is_symlink(shard)) fs::remove(shard);
    fs::remove_all(outer);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    c.arrange();
    ASSERT_TRUE(recent.folder_in_place());
    EXPECT_EQ(c.refused, [&] {
      try {
        (void)store.lookup(key, ".json");
        return false;
      } catch (const RuntimeError&) {
        return true;
      }
    }());
    if (c.refused) {
      EXPECT_THROW(recent.find(*text_node, key, true), RuntimeError);
      EXPECT_THROW(recent.find(*text_node, key, false), RuntimeError);
    } else {
      EXPECT_EQ(recent.find(*text_node, key, true), nullptr);
      EXPECT_EQ(recent.find(*text_node, key, false), nullptr);
    }
  }
  if (fs::is_symlink(outer) || fs::is_regular_file(outer)) fs::remove(outer);
  // The store's folder moved away and made anew: the folder held open no
  // longer answers for its path.
  fs::rename(store.root(), temp / "moved");
  fs::create_directories(store.root());
  EXPECT_FALSE(recent.folder_in_place());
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
  // Provisional, with no batch of this process holding it: its bytes may be lost.
  fs::permissions(pixels, fs::perms::sticky_bit | fs::perms::owner_read);
  EXPECT_FALSE(recent.load(*image_node, key).has_value());
  fs::permissions(pixels, fs::perms::owner_read);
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

// The memory is bounded by bytes: the entries of a large graph of trivial
// nodes all stay (a run walks its nodes twice in the same order, so a budget
// smaller than the graph would evict every entry just before it is asked
// for), while a few large ones push each other out, and one larger than the
// whole budget is handed out without being kept.
TEST_F(RecentEntries, TheMemoryIsBoundedByBytesNotBySmallCounts) {
  const auto key_of = [](int i) { return core::sha256_hex(std::to_string(i)); };
  for (int i = 0; i < 10; ++i) recent.write(*text_node, key_of(i), test::map({{"text", Value("x")}}));
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_LE(recent.memory() / 10 * 200'000, RecentCacheEntries::DEFAULT_MEMORY_BUDGET);
  EXPECT_GE(RecentCacheEntries::DEFAULT_CAPACITY, 200'000u);

  RecentCacheEntries tight(cache, RecentCacheEntries::DEFAULT_CAPACITY, 8 * 1024);
  const std::string big(2000, 'b');
  for (int i = 0; i < 10; ++i) tight.write(*text_node, key_of(i), test::map({{"text", Value(big)}}));
  EXPECT_GE(tight.size(), 1u);
  EXPECT_LE(tight.size(), 2u);
  EXPECT_LE(tight.memory(), 8u * 1024);
  const std::string huge(20000, 'h');
  tight.write(*text_node, key_of(99), test::map({{"text", Value(huge)}}));
  EXPECT_LE(tight.memory(), 8u * 1024);
  EXPECT_EQ(tight.load(*text_node, key_of(99)), test::map({{"text", Value(huge)}}));
}

TEST_F(RecentEntries, AnUnchangedEntryIsHandedOutAsTheSameSharedOutputs) {
  const SharedOutputs written = recent.write(*text_node, key, test::map({{"text", Value("one")}}));
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->key(), key);
  EXPECT_EQ(written->outputs(), test::map({{"text", Value("one")}}));
  EXPECT_EQ(written->path(), store.path_for(key, ".json").string());
  // Found again without reading: the very same object.
  EXPECT_EQ(recent.find(*text_node, key), written);
  SharedOutputs through_lookup;
  recent.lookup(*text_node, key, {digest_of('b'), digest_of('c')}, {}, &through_lookup);
  EXPECT_EQ(through_lookup, written);

  // Replaced by another writer: read again, a new object.
  NodeCache(store).cache_write(*text_node, key, test::map({{"text", Value("two")}}));
  const SharedOutputs reread = recent.find(*text_node, key);
  ASSERT_NE(reread, nullptr);
  EXPECT_NE(reread, written);
  EXPECT_EQ(reread->outputs(), test::map({{"text", Value("two")}}));
  EXPECT_EQ(recent.find(*text_node, key), reread);
  // The object handed out earlier keeps what it held.
  EXPECT_EQ(written->outputs(), test::map({{"text", Value("one")}}));

  EXPECT_EQ(recent.find(*text_node, digest_of('f')), nullptr);
}

TEST_F(RecentEntries, AnEntryDigestsEachItemStateHashOnce) {
  const SharedOutputs entry = recent.write(*text_node, key, test::map({{"text", Value("one")}}));
  ASSERT_NE(entry, nullptr);
  const std::optional<std::string> content = digest_of('c');
  for (int round = 0; round < 2; ++round) {
    for (const std::int64_t index : {0, 1, 7}) {
      EXPECT_EQ(entry->state_hash(*text_node, "text", index, std::nullopt),
                state_hash(key, "text", index, std::nullopt, *text_node));
      EXPECT_EQ(entry->state_hash(*text_node, "text", index, content),
                state_hash(key, "text", index, content, *text_node));
    }
    EXPECT_EQ(entry->state_hash(*text_node, "other", 0, std::nullopt),
              state_hash(key, "other", 0, std::nullopt, *text_node));
  }
  // The second answer is the remembered one, not a new digest.
  const ItemHash first = entry->state_hash(*text_node, "text", 0, std::nullopt);
  const ItemHash again = entry->state_hash(*text_node, "text", 0, std::nullopt);
  EXPECT_EQ(&first.str(), &again.str());
}

TEST_F(RecentEntries, APromotedCompatibilityHitIsRememberedUnderTheCurrentKey) {
  const auto paid = text_node->replaced(
      [](NodeDefinition::Fields& f) { f.paid_estimator = [](const Mapping&) { return core::Decimal(1); }; });
  const std::string old_key = digest_of('d');
  cache.cache_write(*paid, old_key, test::map({{"text", Value("paid once")}}));
  SharedOutputs entry;
  const CacheLookup hit = recent.lookup(*paid, key, {old_key, digest_of('e')}, {.promote = true}, &entry);
  ASSERT_TRUE(hit.outputs.has_value());
  EXPECT_EQ(hit.promoted_from, old_key);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->key(), key);
  EXPECT_EQ(entry->outputs(), test::map({{"text", Value("paid once")}}));
  EXPECT_EQ(recent.find(*paid, key), entry);
}

}  // namespace
}  // namespace tessary::executor
