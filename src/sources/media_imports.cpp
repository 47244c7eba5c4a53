/*
 * Turns files into content-addressed artifacts in the imports store, each with a JSON record of
 * its original name. A native path is first copied into a staging file in the store's folder and
 * hashed on the way; an upload arrives already staged with its size and digest. Both then go
 * through the same publishing step, which cleans the name, moves the staging file into place and
 * writes the name record. Refusals are thrown as ManagedUploadError with a code and an HTTP
 * status, while other system errors pass through as they are.
 */
#include "sources/media_imports.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "storage/cache_keys.hpp"
#include "storage/cache_store.hpp"
#include "storage/hashing_writer.hpp"

namespace tessary::sources {
namespace fs = std::filesystem;
using core::Json;

namespace {

[[noreturn]] void refuse(const char* code, const char* message, int status = 422) {
  throw ManagedUploadError(code, message, status);
}

// Shared by the checks before, during and after copying, so that each gives the same code and
// status 413.
[[noreturn]] void too_large() { refuse("upload_too_large", "Upload exceeds the local size limit", 413); }

// Hand-written form of UPLOAD_SUFFIX: length 2 to 13 is the dot plus 1 to 12 characters. Capitals
// fail, so the caller lowers the suffix first.
bool matches_upload_suffix(std::string_view suffix) {
  if (suffix.size() < 2 || suffix.size() > 13 || suffix[0] != '.') return false;
  return std::all_of(suffix.begin() + 1, suffix.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// The store's own file kinds; an import never takes their extension.
bool is_store_extension(std::string_view suffix) { return suffix == ".json" || suffix == ".lock" || suffix == ".part"; }

storage::CacheStore open_imports(const fs::path& imports) {
  core::create_private_directories(imports);
  return storage::CacheStore(imports);
}

// `staging` owns the temporary file and removes it when destroyed, so this object must live until
// publishing has finished.
struct CopiedFile {
  core::TemporaryFile staging;
  std::string digest;
  std::int64_t size = 0;
  std::string name;
};

// Examines the path, opens it, and compares the two, so that the bytes copied come from the file
// that was examined. The result's staging file is synced and closed, ready to be moved by path.
CopiedFile copy_native_file(const fs::path& given, const storage::CacheStore& store, std::int64_t maximum_bytes) {
  const fs::path expanded = core::expand_user(given);
  // Asked before resolving, since the resolved path no longer shows that the given entry was a
  // link.
  if (core::is_symlink_entry(expanded))
    refuse("native_import_unsafe", "Native imports cannot use a symbolic link or junction");
  fs::path resolved;
  struct stat examined {};
  try {
    resolved = core::resolve_existing_path(expanded);
  } catch (const Error&) {
    refuse("native_import_unavailable", "Native import source is unavailable");
  }
  if (::lstat(resolved.c_str(), &examined) != 0)
    refuse("native_import_unavailable", "Native import source is unavailable");
  if (!S_ISREG(examined.st_mode)) refuse("native_import_unsafe", "Native import source is not a regular file");

  CopiedFile copied;
  // Created in the store's own folder so that publishing can rename it instead of copying again.
  copied.staging = core::create_temporary_file(store.root(), ".native-upload.", ".part");
  copied.name = resolved.filename().string();
  // A link or FIFO swapped in since the examination is refused instead of
  // followed or waited on.
  const core::OutsideFile source = core::open_outside_file(resolved);
  if (source.status == core::OutsideFileStatus::link || source.status == core::OutsideFileStatus::not_regular) {
    refuse("native_import_unsafe", "Native import source is not a regular file");
  }
  // The path now leads to another file than the one lstat saw, even though it is a regular one.
  if (source.status == core::OutsideFileStatus::replaced ||
      (source && !source.version.same_file(core::file_version(examined)))) {
    refuse("native_import_changed", "Native import source changed before it was copied");
  }
  if (!source) refuse("native_import_unavailable", "Native import source is unavailable");
  const int fd = source.fd.get();
  // Refuses early, before any byte is copied; the loop checks again because the file may grow
  // meanwhile.
  if (source.version.size > maximum_bytes) too_large();

  {
    storage::HashingFileWriter writer(copied.staging.fd.get(), UPLOAD_CHUNK_BYTES);
    std::string chunk(UPLOAD_CHUNK_BYTES, '\0');
    for (;;) {
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        raise_os_error(errno, resolved.string());
      }
      if (got == 0) break;
      // Checked before appending, so the staging file never passes the limit. With 2,000,000,000
      // allowed and 1,999,634,432 written, another full chunk of 1,048,576 would make
      // 2,000,683,008 and is refused.
      if (static_cast<std::int64_t>(writer.size()) + got > maximum_bytes) too_large();
      writer.append(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    }
    copied.size = static_cast<std::int64_t>(writer.size());
    copied.digest = writer.finish();
  }
  // Neither the file read nor the name it was read through may have changed.
  if (!core::unchanged(source, resolved) || source.version.size != copied.size) {
    refuse("native_import_changed", "Native import source changed while it was copied");
  }
  core::fsync_descriptor(copied.staging.fd.get());
  copied.staging.fd.close();
  return copied;
}

}  // namespace

std::size_t remove_stale_upload_staging(const fs::path& imports) noexcept {
  return core::remove_stale_temporaries(imports,
                                        core::TemporaryNamePattern{.prefix = std::string(UPLOAD_STAGING_PREFIX),
                                                                   .suffix = std::string(UPLOAD_STAGING_SUFFIX)},
                                        core::StaleTemporaryRule::owner_ended);
}

// Gives the name to show and the extension to store: "C:\pics\Cat.PNG" becomes "Cat.PNG" and
// ".png". No name at all gives "upload.bin" and ".bin".
std::pair<std::string, std::string> safe_upload_name(const std::optional<std::string>& name) {
  std::string text = name.value_or("upload.bin");
  // Browsers may send Windows paths, so both separators count and only the part after the last one
  // stays.
  std::replace(text.begin(), text.end(), '\\', '/');
  if (const auto slash = text.rfind('/'); slash != std::string::npos) text = text.substr(slash + 1);
  if (!core::is_valid_utf8(text)) refuse("invalid_filename", "Upload filename is invalid");
  // Stripping comes before the empty test, so a name of spaces alone is refused.
  text = core::strip_text(text);
  // Without the cast, bytes of non-ASCII characters would be negative where char is signed and
  // count as control characters.
  const bool control = std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
  if (text.empty() || control || core::code_point_length(text) > UPLOAD_NAME_LIMIT) {
    refuse("invalid_filename", "Upload filename is invalid");
  }
  std::string suffix;
  // A leading dot starts a hidden name, not an extension, so ".png" is stored as ".bin".
  // "archive.tar.gz" gives ".gz", and "data.json" keeps its name but is stored as ".bin".
  if (const auto dot = text.rfind('.'); dot != std::string::npos && dot != 0) suffix = core::to_lower(text.substr(dot));
  if (!matches_upload_suffix(suffix) || is_store_extension(suffix)) suffix = ".bin";
  return {text, suffix};
}

// `size` and `digest` are taken from the caller and not measured again here, so they must describe
// the staging file exactly.
Json publish_staged_upload(const fs::path& staging, const fs::path& imports, const std::optional<std::string>& name,
                           std::int64_t size, const std::string& digest, std::int64_t maximum_bytes) {
  if (size <= 0) refuse("empty_upload", "Upload cannot be empty");
  if (size > maximum_bytes) too_large();
  const auto [safe_name, suffix] = safe_upload_name(name);
  const storage::CacheStore store = open_imports(imports);
  const storage::CacheWriteResult stored = store.write_with_status(digest, suffix, [&](const fs::path& temporary) {
    // The staging file becomes the store's temporary file; the store syncs
    // it, renames it into place and makes it read-only.
    core::rename_file(staging, temporary);
  });
  // A copy this call published is the staging file, hashed while it was
  // written; one that was already there is read again before it is trusted.
  if (!stored.created && storage::sha256_file(stored.path) != digest) {
    refuse("upload_content_mismatch", "Stored upload content does not match its address", 409);
  }
  // The record is addressed by the digest alone. If the same bytes came first as "a.png" and now
  // as "b.png", the record keeps "a.png" while this answer says "b.png".
  const std::string record = core::to_compact_json(Json{{"original_filename", safe_name}});
  (void)store.write_with_status(digest, ".json", [&](const fs::path& temporary) {
    // Opened without O_CREAT, so the store must have created the temporary file before calling
    // this.
    core::UniqueFd fd = core::open_file(temporary, O_WRONLY | O_TRUNC | O_NOFOLLOW);
    core::write_all(fd.get(), record);
  });
  Json answer = Json::object();
  answer["upload_id"] = digest;
  answer["name"] = safe_name;
  answer["path"] = stored.path.string();
  answer["size_bytes"] = size;
  answer["source_kind"] = "imported";
  return answer;
}

// Each file is copied and published before the next begins, so only one staging copy exists at a
// time in a call. `maximum_bytes` applies to each file, not to their sum.
std::vector<Json> publish_managed_media_paths(const std::vector<fs::path>& paths, const fs::path& imports,
                                              std::int64_t maximum_bytes) {
  std::vector<Json> records;
  for (const auto& path : paths) {
    const storage::CacheStore store = open_imports(imports);
    CopiedFile copied = copy_native_file(path, store, maximum_bytes);
    // The staging file goes whatever happens (its object removes it).
    records.push_back(
        publish_staged_upload(copied.staging.path, imports, copied.name, copied.size, copied.digest, maximum_bytes));
  }
  return records;
}

}  // namespace tessary::sources
