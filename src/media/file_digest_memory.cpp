#include "media/file_digest_memory.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/outside_file.hpp"
#include "core/text_table.hpp"

namespace tessary::media {

namespace fs = std::filesystem;

namespace {

// The version of the regular file `path` names itself (no link followed).
std::optional<core::FileVersion> identity_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return core::file_version(info);
}

class DigestMemory {
 public:
  core::FileDigest digest(const fs::path& path) { return digest(path.native(), identity_of(path)); }

  core::FileDigest digest(std::string_view key, const std::optional<core::FileVersion>& before) {
    if (!before) return core::digest_file(fs::path(key));
    {
      std::lock_guard lock(lock_);
      const auto found = known_.find(key);
      if (found != known_.end() && found->second.first == *before) return found->second.second;
    }
    const fs::path path(key);
    core::FileDigest digest = core::digest_file(path);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (identity_of(path) == before &&
        change_time_settled(before->changed_ns / 1'000'000'000, before->changed_ns % 1'000'000'000, now.tv_sec,
                            now.tv_nsec)) {
      std::lock_guard lock(lock_);
      if (known_.size() >= MAGNITUDE_LIMIT) known_.clear();
      known_.insert_or_assign(std::string(key), std::pair{*before, digest});
    }
    return digest;
  }

 private:
  static constexpr std::size_t MAGNITUDE_LIMIT = 4096;
  std::mutex lock_;
  // Asked by the path's text as the caller holds it, without a copy.
  core::TextTable<std::pair<core::FileVersion, core::FileDigest>> known_;
};

DigestMemory& digest_memory() {
  static DigestMemory memory;
  return memory;
}

}  // namespace

bool change_time_settled(std::int64_t changed_seconds, std::int64_t changed_nanoseconds, std::int64_t now_seconds,
                         std::int64_t now_nanoseconds) noexcept {
  constexpr std::int64_t SETTLED_NS = 2'000'000'000;
  constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;
  // In 128 bits: any time stamp a file system reports stays in range.
  const __int128 changed = static_cast<__int128>(changed_seconds) * NS_PER_SECOND + changed_nanoseconds;
  const __int128 now = static_cast<__int128>(now_seconds) * NS_PER_SECOND + now_nanoseconds;
  return now - changed >= SETTLED_NS;
}

core::FileDigest remembered_file_digest(const fs::path& path) { return digest_memory().digest(path); }

core::FileDigest remembered_file_digest(std::string_view path, const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return digest_memory().digest(path, std::nullopt);
  return digest_memory().digest(path, core::file_version(status));
}

}  // namespace tessary::media
