// media_imports.hpp — media the user hands over as a copy, kept in the imports
// store.
//
// The imports store is a storage::CacheStore on the profile's uploads folder:
// each file is the write-once, read-only artifact "<sha256><extension>" with
// a name record "<sha256>.json" ({"original_filename": name}, compact, written
// once: the first import of a content keeps its name). The same bytes under
// two extensions are two artifacts with one name record. Everything in the
// store lies in the data folder, so source trust reads it without approval.
//
// Extensions "json", "lock" and "part" are the store's own (the name record,
// the artifact locks, partial files): an import named so is stored as ".bin",
// so it can neither land on its own name record nor hide from the sweeps;
// its name is kept.
//
// A native import copies a file the user dropped or pasted: the path must be
// no symbolic link, the file is opened without following links and without
// waiting (a FIFO swapped in is refused at once), its identity (device,
// inode) must be the one examined, and its identity, size and times must not
// change while it is copied. The copy is hashed while it is written.
//
// Any thread may call these; the store's locks make concurrent imports of one
// content safe (one writes, the others verify).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json_text.hpp"

namespace tessary::sources {

inline constexpr std::int64_t MAX_UPLOAD_BYTES = 2'000'000'000;
// The stored extension: a dot and 1 to 12 of [a-z0-9], else ".bin".
inline constexpr const char* UPLOAD_SUFFIX = R"(\.[a-z0-9]{1,12})";
inline constexpr std::size_t UPLOAD_NAME_LIMIT = 255;
inline constexpr std::size_t UPLOAD_CHUNK_BYTES = 1'048'576;

// A refused import: `code` and `status` are what the HTTP answer carries.
class ManagedUploadError : public RuntimeError {
 public:
  ManagedUploadError(std::string code, const std::string& message, int status = 422)
      : RuntimeError(message), code_(std::move(code)), status_(status) {}
  const char* kind() const noexcept override { return "ManagedUploadError"; }
  const std::string& code() const noexcept { return code_; }
  int status() const noexcept { return status_; }

 private:
  std::string code_;
  int status_;
};

// Staging files of uploads being received into the store's folder: prefix,
// the writer's unique part, suffix.
inline constexpr std::string_view UPLOAD_STAGING_PREFIX = ".upload.";
inline constexpr std::string_view UPLOAD_STAGING_SUFFIX = ".part";

// Removes the staging files in `imports` whose writer has ended (what a
// killed service left); a live writer's stay. Never throws.
std::size_t remove_stale_upload_staging(const std::filesystem::path& imports) noexcept;

// (safe name, stored extension) of a browser or file name ("upload.bin" when
// none). ManagedUploadError invalid_filename for an empty name, one over 255
// characters or one with a control character.
std::pair<std::string, std::string> safe_upload_name(const std::optional<std::string>& name);

// Publishes a staging file the caller owns (same file system as `imports`,
// holding `size` bytes hashing to `digest`) and answers {"upload_id", "name",
// "path", "size_bytes", "source_kind": "imported"}. The staging file may be
// moved into the store; the caller removes it afterwards if it is still there.
core::Json publish_staged_upload(const std::filesystem::path& staging, const std::filesystem::path& imports,
                                 const std::optional<std::string>& name, std::int64_t size, const std::string& digest,
                                 std::int64_t maximum_bytes = MAX_UPLOAD_BYTES);

// Copies and publishes each native file in order; the first refusal raises
// (files published before it stay).
std::vector<core::Json> publish_managed_media_paths(const std::vector<std::filesystem::path>& paths,
                                                    const std::filesystem::path& imports,
                                                    std::int64_t maximum_bytes = MAX_UPLOAD_BYTES);

}  // namespace tessary::sources
