// hash_groups.hpp — finding equal keys among many by their hashes.
//
// `first_equal_keys` tells, for every key of a sequence, the first key equal
// to it (itself when it is the first of its kind); `find_keys` tells, for
// every probe, the key of a set of distinct keys equal to it. Callers give each key's 64-bit
// hash and an equality test, which is asked only about keys whose hashes are
// the same, so texts are compared only for real repeats and matches.
//
// A single hash table over a million keys spends its time waiting for memory:
// every lookup lands on a cold line. Large sets are therefore first split by
// the high bits of their hashes into groups of a few hundred keys (one pass
// that writes each group's keys in a row, in their original order), and each
// group is resolved with a small open-addressing table that stays in the
// first-level cache. The time per key stays nearly the same from a thousand
// keys to millions. Sets of up to one group skip the split.
//
// Pure functions of their arguments; any thread may call them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessary::core {

// No key: a probe without an equal key.
inline constexpr std::uint32_t NO_KEY = 0xFFFFFFFFu;

// Spreads a 64-bit key over all bits (the splitmix64 finaliser, a
// bijection): the groups below take high bits and the slots low ones, which
// stay independent even for weak hashes or plain integer keys.
constexpr std::uint64_t spread_hash(std::uint64_t key) noexcept {
  key ^= key >> 30;
  key *= 0xbf58476d1ce4e5b9ULL;
  key ^= key >> 27;
  key *= 0x94d049bb133111ebULL;
  return key ^ (key >> 31);
}

namespace hash_groups_detail {

struct Entry {
  std::uint64_t hash;
  std::uint32_t index;  // position in the caller's sequence
};

constexpr std::size_t GROUP_KEYS = 256;  // keys per group the split aims at
constexpr unsigned MAX_GROUP_BITS = 12;  // at most 4096 groups written at once

inline unsigned group_bits(std::size_t keys) noexcept {
  unsigned bits = 0;
  while (bits < MAX_GROUP_BITS && (keys >> bits) > GROUP_KEYS) ++bits;
  return bits;
}

inline std::size_t group_of(std::uint64_t hash, unsigned bits) noexcept {
  return bits == 0 ? 0 : static_cast<std::size_t>(hash >> (64 - bits));
}

// The entries of `hashes` ordered by group, each group in sequence order;
// `starts[g]` is the first entry of group g and `starts[groups]` the end.
inline void split(std::span<const std::uint64_t> hashes, unsigned bits, std::vector<Entry>& entries,
                  std::vector<std::uint32_t>& starts) {
  const std::size_t groups = std::size_t{1} << bits;
  starts.assign(groups + 1, 0);
  entries.resize(hashes.size());
  if (bits == 0) {
    for (std::size_t i = 0; i < hashes.size(); ++i)
      entries[i] = Entry{spread_hash(hashes[i]), static_cast<std::uint32_t>(i)};
    starts[1] = static_cast<std::uint32_t>(hashes.size());
    return;
  }
  for (const std::uint64_t hash : hashes) ++starts[group_of(spread_hash(hash), bits) + 1];
  for (std::size_t g = 0; g < groups; ++g) starts[g + 1] += starts[g];
  std::vector<std::uint32_t> cursor(starts.begin(), starts.end() - 1);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const std::uint64_t hash = spread_hash(hashes[i]);
    entries[cursor[group_of(hash, bits)]++] = Entry{hash, static_cast<std::uint32_t>(i)};
  }
}

// An open-addressing table of entry positions, cleared for each group.
class GroupTable {
 public:
  void reset(std::size_t keys) {
    std::size_t capacity = 16;
    while (capacity < keys * 2) capacity *= 2;
    slots_.assign(capacity, NO_KEY);
    mask_ = capacity - 1;
  }

  // Inserts entry `at` unless an equal key is stored; returns the stored
  // entry's position (`at` when it was inserted).
  template <typename Equal>
  std::uint32_t insert(const std::vector<Entry>& entries, std::uint32_t at, Equal&& equal) {
    const Entry& entry = entries[at];
    for (std::size_t s = entry.hash & mask_;; s = (s + 1) & mask_) {
      const std::uint32_t held = slots_[s];
      if (held == NO_KEY) {
        slots_[s] = at;
        return at;
      }
      if (entries[held].hash == entry.hash && equal(entries[held].index, entry.index)) return held;
    }
  }

  // The stored entry equal to a probe with `hash`, or NO_KEY.
  template <typename Matches>
  std::uint32_t find(const std::vector<Entry>& entries, std::uint64_t hash, Matches&& matches) const {
    for (std::size_t s = hash & mask_;; s = (s + 1) & mask_) {
      const std::uint32_t held = slots_[s];
      if (held == NO_KEY) return NO_KEY;
      if (entries[held].hash == hash && matches(entries[held].index)) return held;
    }
  }

 private:
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

}  // namespace hash_groups_detail

// first[i] = the smallest j with key j equal to key i. `equal(j, i)` compares
// keys j < i of equal hashes. `hashes` holds fewer than 2^32 - 1 keys.
template <typename Equal>
void first_equal_keys(std::span<const std::uint64_t> hashes, Equal&& equal, std::vector<std::uint32_t>& first) {
  using namespace hash_groups_detail;
  first.resize(hashes.size());
  std::vector<Entry> entries;
  std::vector<std::uint32_t> starts;
  split(hashes, group_bits(hashes.size()), entries, starts);
  GroupTable table;
  for (std::size_t g = 0; g + 1 < starts.size(); ++g) {
    table.reset(starts[g + 1] - starts[g]);
    for (std::uint32_t at = starts[g]; at < starts[g + 1]; ++at) {
      first[entries[at].index] = entries[table.insert(entries, at, equal)].index;
    }
  }
}

// found[p] = the index of the key equal to probe p, or NO_KEY. The keys
// must be distinct (`first_equal_keys` finds the first of each kind).
// `matches(j, p)` compares key j with probe p of equal hashes. Both sequences
// hold fewer than 2^32 - 1 items.
template <typename Matches>
void find_keys(std::span<const std::uint64_t> key_hashes, std::span<const std::uint64_t> probe_hashes,
               Matches&& matches, std::vector<std::uint32_t>& found) {
  using namespace hash_groups_detail;
  found.assign(probe_hashes.size(), NO_KEY);
  const unsigned bits = group_bits(std::max(key_hashes.size(), probe_hashes.size()));
  std::vector<Entry> keys;
  std::vector<std::uint32_t> key_starts;
  split(key_hashes, bits, keys, key_starts);
  std::vector<Entry> probes;
  std::vector<std::uint32_t> probe_starts;
  split(probe_hashes, bits, probes, probe_starts);
  GroupTable table;
  const auto distinct = [](std::uint32_t, std::uint32_t) { return false; };
  for (std::size_t g = 0; g + 1 < key_starts.size(); ++g) {
    if (probe_starts[g + 1] == probe_starts[g] || key_starts[g + 1] == key_starts[g]) continue;
    table.reset(key_starts[g + 1] - key_starts[g]);
    for (std::uint32_t at = key_starts[g]; at < key_starts[g + 1]; ++at) table.insert(keys, at, distinct);
    for (std::uint32_t at = probe_starts[g]; at < probe_starts[g + 1]; ++at) {
      const Entry& probe = probes[at];
      const std::uint32_t held =
          table.find(keys, probe.hash, [&](std::uint32_t key) { return matches(key, probe.index); });
      if (held != NO_KEY) found[probe.index] = keys[held].index;
    }
  }
}

}  // namespace tessary::core
