#include "core/hash_groups.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::core {
namespace {

// Keys as texts with hashes the test chooses, so that repeats, distinct keys
// sharing a hash, and single groups holding nearly everything all occur.
struct Keys {
  std::vector<std::string> texts;
  std::vector<std::uint64_t> hashes;
};

Keys make_keys(std::size_t count, std::size_t distinct, std::uint64_t hash_classes) {
  Keys keys;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t key = (i * 7919) % distinct;
    keys.texts.push_back("key" + std::to_string(key));
    keys.hashes.push_back(key % hash_classes);  // equal texts, equal hashes; unequal texts may share one
  }
  return keys;
}

TEST(HashGroups, FirstEqualKeysMatchesAPlainMap) {
  const struct {
    std::size_t count, distinct;
    std::uint64_t hash_classes;
  } cases[] = {
      {0, 1, 1},           {1, 1, 1},
      {10, 4, 1000},       {300, 100, 1000000},  // one group, then two
      {5000, 5000, 3},                           // distinct keys crowding three hashes
      {20000, 7, 1 << 30}, {100000, 60000, std::uint64_t{1} << 40},
      {2000, 2000, 1},  // every key one hash
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " keys, " + std::to_string(c.distinct) + " distinct");
    const Keys keys = make_keys(c.count, c.distinct, c.hash_classes);
    std::vector<std::uint32_t> first;
    first_equal_keys(
        keys.hashes, [&](std::uint32_t a, std::uint32_t b) { return keys.texts[a] == keys.texts[b]; }, first);
    ASSERT_EQ(first.size(), c.count);
    std::map<std::string, std::uint32_t> seen;
    for (std::uint32_t i = 0; i < c.count; ++i) {
      const auto [at, fresh] = seen.emplace(keys.texts[i], i);
      ASSERT_EQ(first[i], at->second) << i;
    }
  }
}

TEST(HashGroups, FindKeysFindsEachProbeOrNothing) {
  for (const std::uint64_t hash_classes : {std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(hash_classes);
    Keys keys;
    for (std::size_t i = 0; i < 3000; ++i) {
      keys.texts.push_back("node" + std::to_string(i));
      keys.hashes.push_back(i % hash_classes);
    }
    Keys probes;
    for (std::size_t i = 0; i < 9000; ++i) {
      const std::size_t key = (i * 31) % 4000;  // a quarter of the probes name no key
      probes.texts.push_back("node" + std::to_string(key));
      probes.hashes.push_back(key % hash_classes);
    }
    std::vector<std::uint32_t> found;
    find_keys(
        keys.hashes, probes.hashes,
        [&](std::uint32_t key, std::uint32_t probe) { return keys.texts[key] == probes.texts[probe]; }, found);
    ASSERT_EQ(found.size(), probes.texts.size());
    for (std::size_t p = 0; p < probes.texts.size(); ++p) {
      const std::size_t key = (p * 31) % 4000;
      ASSERT_EQ(found[p], key < 3000 ? key : NO_KEY) << p;
    }
  }
}

}  // namespace
}  // namespace tessary::core
