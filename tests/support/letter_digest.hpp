// Well-formed digests and node-cache keys named by one letter, so a test
// names its images and entries by a letter and still passes every check.
#pragma once

#include <filesystem>
#include <string>

namespace tessary::test {

// A content digest made of one repeated letter ("aaaa…").
inline std::string letter_digest(char c) { return std::string(64, c); }

// A node-cache key ending in `c` (all such keys share one shard folder).
inline std::string cache_key(char c) { return std::string(63, 'f') + c; }

// Where the cache store keeps the file of `key` with `suffix` under `root`.
inline std::filesystem::path shard_path(const std::filesystem::path& root, const std::string& key,
                                        const std::string& suffix) {
  return root / key.substr(0, 2) / key.substr(2, 2) / (key + suffix);
}

}  // namespace tessary::test
