/*
 * Reads a package, a ZIP archive with a JSON manifest, and places its media in the asset folder
 * under names made from their digests. Bytes, a path or a descriptor all end in Import::run, which
 * unlocks a sealed package into an anonymous file and runs again on that. PackageArchive judges
 * the end records and the whole directory before an entry can be read. Import then keeps a fixed
 * order: manifest, assets into temporary files, workflows and catalogue rewritten with the
 * imported paths, placing last. A refusal before that last step leaves no new asset under its
 * final name.
 */
#include "packages/portable_import.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>
#include <zip.h>
#include <zlib.h>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "core/value.hpp"
#include "exports/portable_media.hpp"
#include "packages/internal/package_files.hpp"
#include "packages/protected_package.hpp"
#include "storage/hashing_writer.hpp"

namespace tessary::packages {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The most that stream reads at once, 1,048,576 bytes; larger entries go through in several
// pieces.
constexpr std::size_t IMPORT_PIECE = std::size_t{1} << 20;
constexpr std::string_view DAMAGED_ENTRY = "Kiv package contains a damaged entry";
constexpr std::string_view MANIFEST_INVALID = "Kiv package manifest is invalid";
constexpr std::string_view DAMAGED_ASSET = "An existing imported media asset is damaged";
constexpr std::string_view TOO_MANY_ENTRIES = "Kiv package contains too many entries";

// Being noreturn, it lets callers use a pointer or optional right after the check that refuses its
// empty case.
[[noreturn]] void refuse(std::string_view message) { throw PortablePackageError(std::string(message)); }

// Discards instead of closing: the archive is only read, so there is never a change to write back.
struct ZipClose {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ZipClose>;

// What the central directory declares about an entry. These are claims until stream has read the
// data and compared the size and the CRC; the index is the one libzip opens the entry by.
struct Entry {
  zip_uint64_t index = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  std::uint32_t crc = 0;
};

// A name read as a POSIX path, without empty or "." components; nothing when
// it is absolute, has a ".." component or holds a backslash.
std::optional<std::string> normalized_name(std::string_view name) {
  if (name.starts_with('/') || name.find('\\') != std::string_view::npos) return std::nullopt;
  std::string out;
  std::size_t start = 0;
  // The bound includes name.size() so that the part after the last slash is handled too. "a//./b"
  // gives "a/b", and "a/" gives "a": its final empty part is skipped. An empty name gives an empty
  // string, not nullopt.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    // Refused even where it would stay inside the package, as in "a/../b"; nothing is resolved.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  return out;
}

std::uint64_t le_bytes(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  // Goes from the last byte to the first, so the bytes 34 12 (hex) give 0x1234. A count above 8
  // would push the high bytes out of the result.
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// ZIP's end records: the end of central directory (22 bytes and a comment of
// up to 65,535), preceded for ZIP64 by a locator (20 bytes) naming the offset
// of the ZIP64 record (56 bytes and its extensible data).
constexpr std::size_t END_RECORD_BYTES = 22;
constexpr std::size_t LOCATOR_BYTES = 20;
constexpr std::size_t ZIP64_RECORD_BYTES = 56;
constexpr std::size_t LONGEST_COMMENT = 65'535;
constexpr std::uint64_t DIRECTORY_RECORD_BYTES = 46;  // the smallest central directory record

// libzip tries every end record it finds in the archive's tail and sizes its
// entry table by the count a ZIP64 record declares before it reads a single
// directory record, so a crafted record would make it fill gigabytes. Every
// ZIP64 record the tail names is judged here first: it must end where its
// locator begins, follow a central directory that ends where it begins and
// that can hold its entries, and declare no more than the package's cap.
void check_end_records(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) raise_os_error(errno, "Cannot read the Kiv package");
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // At most 65,535 + 22 + 2 * 20 = 65,597 bytes. With a file of 100,000 bytes the window starts at
  // 34,403; a shorter file than the window is read whole from 0.
  const std::uint64_t window = std::min<std::uint64_t>(size, LONGEST_COMMENT + END_RECORD_BYTES + 2 * LOCATOR_BYTES);
  const std::uint64_t base = size - window;
  std::vector<unsigned char> tail(static_cast<std::size_t>(window));
  if (!internal::read_exact_at(fd, tail.data(), tail.size(), base)) refuse(NOT_A_PACKAGE_MESSAGE);
  const auto magic = [](const unsigned char* at, std::uint32_t expected) { return le_bytes(at, 4) == expected; };
  // Starts at 20 so that the locator in front of a record can be looked at without leaving the
  // buffer. In a full window the end record with the longest comment starts at 40, so its locator
  // is inside as well.
  for (std::size_t at = LOCATOR_BYTES; at + END_RECORD_BYTES <= tail.size(); ++at) {
    // An end record without a locator is passed over: its own entry count is a 16-bit field and so
    // cannot declare a huge table.
    if (!magic(&tail[at], 0x06054b50) || !magic(&tail[at - LOCATOR_BYTES], 0x07064b50)) continue;
    const std::uint64_t locator = base + at - LOCATOR_BYTES;
    const std::uint64_t record_offset = le_bytes(&tail[at - LOCATOR_BYTES + 8], 8);
    // The first test must come first, as the unsigned subtraction after it would wrap for a record
    // said to lie behind its locator.
    if (record_offset > locator || locator - record_offset < ZIP64_RECORD_BYTES) refuse(NOT_A_PACKAGE_MESSAGE);
    std::array<unsigned char, ZIP64_RECORD_BYTES> record{};
    // The record's size field leaves out its first 12 bytes, the signature and the field itself,
    // so a plain 56-byte record must declare 44.
    if (!internal::read_exact_at(fd, record.data(), record.size(), record_offset) ||
        !magic(record.data(), 0x06064b50) || le_bytes(&record[4], 8) != locator - record_offset - 12)
      refuse(NOT_A_PACKAGE_MESSAGE);
    const std::uint64_t on_this_disk = le_bytes(&record[24], 8);
    const std::uint64_t entries = le_bytes(&record[32], 8);
    // Capped before the entry count is multiplied below, so that a declared count near the 64-bit
    // limit cannot wrap the product and pass as small.
    if (std::max(on_this_disk, entries) > MAX_ENTRIES) refuse(TOO_MANY_ENTRIES);
    const std::uint64_t directory_size = le_bytes(&record[40], 8);
    const std::uint64_t directory_offset = le_bytes(&record[48], 8);
    // The offset is compared before it is subtracted, again against wrapping. Three entries, for
    // example, need a directory of at least 3 * 46 = 138 bytes.
    if (on_this_disk != entries || directory_offset > record_offset ||
        record_offset - directory_offset != directory_size || directory_size < entries * DIRECTORY_RECORD_BYTES)
      refuse(NOT_A_PACKAGE_MESSAGE);
  }
}

// Owns the opened archive and a table of its entries by normalized name. The constructor either
// finishes every check or throws, so an object that exists has a judged directory; the table does
// not change afterwards, and pointers from find stay valid as long as the object.
class PackageArchive {
 public:
  explicit PackageArchive(int fd) {
    // Must run before zip_fdopen, which is where libzip reads the end records and makes its entry
    // table.
    check_end_records(fd);
    // libzip closes the descriptor it is given, so it gets a duplicate and the caller keeps its
    // own.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) raise_os_error(errno, "Cannot read the Kiv package");
    // A duplicate shares its file offset with the original, so this also rewinds the caller's
    // descriptor, which may stand anywhere after the package was written or examined.
    if (::lseek(copy, 0, SEEK_SET) != 0) {
      ::close(copy);
      refuse(NOT_A_PACKAGE_MESSAGE);
    }
    int error = 0;
    // On success the archive owns the duplicate; on failure it is still ours, which is why the
    // branch below closes it.
    archive_.reset(zip_fdopen(copy, ZIP_RDONLY, &error));
    if (!archive_) {
      ::close(copy);
      refuse(NOT_A_PACKAGE_MESSAGE);
    }
    check_directory();
  }

  const Entry* find(std::string_view name) const {
    // The asked name goes through the same normalization as the stored ones, so "./manifest.json"
    // finds "manifest.json". An unsafe name reads as absent, and the caller then reports its own
    // missing entry.
    const std::optional<std::string> safe = normalized_name(name);
    if (!safe) return nullptr;
    const auto found = entries_.find(*safe);
    return found == entries_.end() ? nullptr : &found->second;
  }

  // Streams exactly the entry's declared bytes to `sink`; anything else the
  // stream holds (more, less, a wrong CRC) refuses the package.
  template <typename Sink>
  void stream(const Entry& entry, Sink&& sink) const {
    // The sink gets each piece before the CRC of the whole is known, so callers must not publish
    // what they gathered until this method returns. The view it gets is overwritten by the next
    // read, and the sink must not stream another entry, since the buffer is shared.
    zip_file_t* file = zip_fopen_index(archive_.get(), entry.index, 0);
    if (file == nullptr) refuse(DAMAGED_ENTRY);
    // Closes the entry on every way out, including a refusal or an exception thrown by the sink.
    struct Close {
      zip_file_t* file;
      ~Close() { zip_fclose(file); }
    } close{file};
    // One read buffer for every entry, packages may hold many small files;
    // it grows to a piece only once an entry needs one.
    std::string& piece = piece_;
    // At least 1, because the final read below needs a byte of room even for an empty entry. An
    // entry of 300 bytes asks for 300, one of 5 MiB for one piece.
    const auto wanted = static_cast<std::size_t>(std::clamp<std::uint64_t>(entry.size, 1, IMPORT_PIECE));
    if (piece.size() < wanted) piece.resize(wanted);
    std::uint32_t crc = 0;
    for (std::uint64_t left = entry.size; left > 0;) {
      // Limited by what is left, so the sink can never receive more than the declared size,
      // whatever the stream holds.
      const zip_int64_t got = zip_fread(file, piece.data(), std::min<std::uint64_t>(piece.size(), left));
      // A negative result is a read error; zero with bytes still due means the stream is shorter
      // than declared.
      if (got <= 0) refuse(DAMAGED_ENTRY);
      const std::string_view bytes(piece.data(), static_cast<std::size_t>(got));
      crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
      sink(bytes);
      left -= static_cast<std::uint64_t>(got);
    }
    // One more read reaches the end, where the library checks the CRC; a
    // stream longer than declared gives bytes here.
    if (zip_fread(file, piece.data(), 1) != 0 || crc != entry.crc) refuse(DAMAGED_ENTRY);
  }

  // The entry's bytes, gathered as they arrive: its declared size is only
  // a bound.
  std::string read_text(const Entry& entry) const {
    std::string bytes;
    stream(entry, [&](std::string_view piece) { bytes.append(piece); });
    return bytes;
  }

 private:
  // Each rule goes over all entries before the next one starts, so the message for a package that
  // breaks several does not depend on the order of its entries.
  void check_directory() {
    const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
    if (count < 0) refuse(NOT_A_PACKAGE_MESSAGE);
    if (static_cast<std::uint64_t>(count) > MAX_ENTRIES) refuse(TOO_MANY_ENTRIES);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
      // Raw, so that the name is judged and looked up by its stored bytes and not by a converted
      // form.
      const char* raw = zip_get_name(archive_.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (raw == nullptr) refuse(NOT_A_PACKAGE_MESSAGE);
      std::optional<std::string> safe = normalized_name(raw);
      if (!safe) refuse("Kiv package contains an unsafe path");
      names.push_back(std::move(*safe));
    }
    // Holds views into `names`, so that vector must stay as it is while the set is in use; the
    // strings are moved away only at the end. Names are compared after normalization: "a/b" and
    // "a//b" are duplicates.
    std::set<std::string_view> seen;
    for (const std::string& name : names) {
      if (!seen.insert(name).second) refuse("Kiv package contains duplicate entries");
    }
    std::vector<zip_stat_t> stats(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      zip_stat_init(&stats[i]);
      if (zip_stat_index(archive_.get(), i, 0, &stats[i]) != 0) refuse(NOT_A_PACKAGE_MESSAGE);
      // libzip marks with these bits which fields it filled in. A field without its bit has no
      // meaning, so the limits below could not be judged on it.
      constexpr zip_uint64_t NEEDED =
          ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
      if ((stats[i].valid & NEEDED) != NEEDED) refuse(NOT_A_PACKAGE_MESSAGE);
      if (stats[i].size > MAX_ENTRY_BYTES) refuse("Kiv package contains an oversized entry");
    }
    std::uint64_t total = 0;
    for (const zip_stat_t& stat : stats) {
      // Tested after every addition, so the sum goes past the limit by one capped entry at most
      // and cannot creep towards a wrap.
      total += stat.size;
      if (total > MAX_PACKAGE_BYTES) refuse("Kiv package expands beyond the safety limit");
    }
    for (const zip_stat_t& stat : stats) {
      // A compressed size of 0 counts as 1 byte. Entries up to RATIO_CHECKED_BYTES are exempt from
      // the ratio, as highly repetitive small files are harmless in size and the total is capped
      // anyway.
      const std::uint64_t compressed = std::max<std::uint64_t>(stat.comp_size, 1);
      if (stat.size > RATIO_CHECKED_BYTES && stat.size > MAX_COMPRESSION_RATIO * compressed)
        refuse("Kiv package has an unsafe compression ratio");
    }
    for (const zip_stat_t& stat : stats) {
      if (stat.encryption_method != ZIP_EM_NONE ||
          (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE))
        refuse("Kiv package contains an entry that cannot be read safely");
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The position in `names` is libzip's entry index, which is why all three loops keep the
      // same order. Every emplace inserts, since duplicates were refused above.
      entries_.emplace(std::move(names[i]), Entry{i, stats[i].size, stats[i].comp_size, stats[i].crc});
    }
  }

  Archive archive_;
  std::map<std::string, Entry, std::less<>> entries_;
  mutable std::string piece_;
};

// An absent member, one of another type and an empty string all come back as an empty string, so
// callers cannot tell them apart and must treat empty as missing.
std::string manifest_text(const Json& object, std::string_view key) {
  const Json* value = core::find_member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

Json parse_entry(const std::string& bytes) {
  return core::parse_json(bytes, core::JsonLimits{MAX_METADATA_BYTES, core::MAX_VALUE_DEPTH});
}

// Compares a manifest record with the digest and size measured from the bytes. With
// `size_recorded` false the record's size is not looked at, which the presets need.
bool record_matches(const Json& record, const std::string& digest, std::uint64_t size, bool size_recorded = true) {
  const Json* sha = core::find_member(record, "sha256");
  if (sha == nullptr || !sha->is_string() || sha->get<std::string>() != digest) return false;
  if (!size_recorded) return true;
  const Json* count = core::find_member(record, "size");
  // The sign is tested before the unsigned read, as -1 would otherwise turn into
  // 18446744073709551615. A number written as 5.0 is not an integer here and does not match.
  return count != nullptr && count->is_number_integer() && count->get<std::int64_t>() >= 0 &&
         count->get<std::uint64_t>() == size;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An asset reference of package `id` whose name is not "." or "..".
bool is_asset_reference_of(std::string_view key, std::string_view id) {
  // The slash after the id belongs to the prefix, so an id that merely starts with this one does
  // not match.
  const std::string prefix = std::string(exports::ASSET_REFERENCE_PREFIX) + std::string(id) + "/";
  if (!key.starts_with(prefix)) return false;
  const std::string_view rest = key.substr(prefix.size());
  // Six digits, a slash and at least one byte of name make 8. In "000001/a.png" the slash is at 6
  // and the name begins at 7.
  if (rest.size() < 8 || rest[6] != '/' ||
      !std::all_of(rest.begin(), rest.begin() + 6, [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const std::string_view name = rest.substr(7);
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The extension of an entry name as stored (at most 16 bytes).
std::string stored_extension(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  // A leading dot is part of the name and not an extension: "media/.cover" gives nothing, while
  // "media/a.tar.gz" gives ".gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(core::cut_utf8_bytes(last.substr(dot), 16));
}

// `sound` has a meaning only when `exists` is true: a name that is free gives false for both.
struct ExistingFile {
  bool exists = false;
  bool sound = false;
};

// Whether `path` is already the regular file of this content. Anything else
// with the name (a link, a FIFO, a folder, other bytes) is damage, and is
// examined without following it or waiting on it.
ExistingFile existing_asset(const fs::path& path, const std::string& digest, std::uint64_t size) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Only a name that is not there counts as free; any other failure is raised, since the asset's
    // state is then unknown.
    if (errno == ENOENT) return {};
    raise_os_error(errno, "Cannot examine an imported media asset", path.string());
  }
  // The kind and the size are compared first, which spares hashing a file that cannot match and
  // opening something that is not a file.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size) return {true, false};
  const core::OutsideFile file = core::open_outside_file(path);
  if (!file) return {true, false};
  const core::FileDigest found = core::digest_descriptor(file.fd.get(), path.string());
  // The size is compared again with the count of bytes hashed, because the file may have changed
  // since lstat.
  return {true, found.sha256 == digest && found.size == size};
}

// An extracted asset that waits under its temporary name until place_assets renames it to
// `destination`.
struct Staged {
  core::TemporaryFile file;
  fs::path destination;
};

// Every mapping of `value`, at any depth, without recursion.
template <typename Visit>
void for_each_mapping(Json& value, Visit&& visit) {
  // The children are pushed after the visit, so the pointers see what it changed. A visit may
  // alter its own mapping only: changing another one could leave pointers in this list dangling.
  std::vector<Json*> waiting{&value};
  while (!waiting.empty()) {
    Json* current = waiting.back();
    waiting.pop_back();
    if (current->is_object()) {
      visit(*current);
      for (auto& [key, child] : current->items()) {
        if (child.is_structured()) waiting.push_back(&child);
      }
    } else if (current->is_array()) {
      for (Json& child : *current) {
        if (child.is_structured()) waiting.push_back(&child);
      }
    }
  }
}

// Carries the state of one import through its steps. The members fill up as it goes and are not
// reset, so each package needs a new object, and the options must outlive it because only a
// reference is kept.
class Import {
 public:
  Import(const ImportOptions& options) : options_(options) {}

  ImportedPackage run(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) raise_os_error(errno, "Cannot read the Kiv package");
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const bool sealed = is_protected_package(fd);
    // A sealed package has its own limit here; its unlocked content comes through this check again
    // with the plain one.
    if (size == 0 || size > (sealed ? MAX_PROTECTED_PACKAGE_BYTES : MAX_PACKAGE_BYTES))
      refuse("Kiv package is empty or exceeds the safety limit");
    if (sealed) {
      // The content of a sealed package may not be sealed itself. This ends the recursion after
      // one step.
      if (unlocked_) refuse(NOT_A_PACKAGE_MESSAGE);
      if (options_.password) check_package_password(options_.password);
      // A separate exception type, so that a caller can tell a package that needs a password from
      // a damaged one.
      if (!options_.password) throw PortablePackagePasswordRequired(std::string(PASSWORD_REQUIRED_MESSAGE));
      // Stays open until the inner run has returned, as everything is read from it.
      const core::UniqueFd plain = internal::anonymous_file(options_.work_folder);
      unlock_package(fd, plain.get(), options_.password);
      unlocked_ = true;
      return run(plain.get());
    }
    const PackageArchive archive(fd);
    return read(archive);
  }

 private:
  ImportedPackage read(const PackageArchive& archive) {
    const Json manifest = read_manifest(archive);
    // Set before the other steps because they branch on it. The narrowing is sound since
    // read_manifest has compared the number with the supported range.
    version_ = manifest["version"].get<int>();
    ImportedPackage result;
    result.kind = manifest_text(manifest, "kind");
    if (version_ == 4) {
      package_id_ = manifest_text(manifest, "package_id");
      // Version 4 references contain this id, so it is checked before import_assets compares the
      // references with it.
      if (!is_lower_hex(package_id_, 32)) refuse("Kiv package identity is invalid");
      if (const Json* records = core::find_member(manifest, "unavailable_embedded_media");
          records != nullptr && !records->is_null()) {
        try {
          exports::validate_unavailable(*records, package_id_);
        } catch (const PortablePackageError&) {
          throw;
        } catch (const ValueError& error) {
          // Callers see one error type for a bad package: a package error passes unchanged, any
          // other ValueError becomes one with its message kept.
          throw PortablePackageError(error.what());
        }
        result.unavailable_embedded_media = *records;
      }
    }
    // Comes after the manifest is accepted, so a file that is refused as no package does not
    // create the folder.
    core::create_private_directories(options_.asset_root);
    core::remove_stale_temporaries(options_.asset_root, {".import.", ".part"}, core::StaleTemporaryRule::owner_ended);

    // Must precede the graphs and the catalogue, whose media paths are rewritten from the map this
    // call fills.
    import_assets(archive, manifest);
    const Json* graphs = core::find_member(manifest, "graphs");
    if (graphs != nullptr && !graphs->is_array()) refuse(MANIFEST_INVALID);
    if (graphs != nullptr) {
      for (const Json& record : *graphs) result.graphs.push_back(read_graph(archive, record));
    }
    if (version_ == 1) {
      if (const Json* presets = core::find_member(manifest, "presets"); presets != nullptr && !presets->is_null())
        result.presets = read_presets(archive, *presets);
    } else if (const Json* catalog = core::find_member(manifest, "asset_catalog");
               catalog != nullptr && !catalog->is_null()) {
      result.asset_catalog = read_catalog(archive, *catalog);
    }
    // Waits until the graphs and the catalogue have passed their validators, so that a refusal
    // there places no asset.
    place_assets(result);
    if (const Json* outputs = core::find_member(manifest, "library_outputs");
        outputs != nullptr && outputs->is_array()) {
      for (const Json& key : *outputs) {
        // An output that is not a string or names no imported asset is left out without an error.
        if (!key.is_string()) continue;
        const auto found = fallback_.find(key.get<std::string>());
        if (found != fallback_.end()) result.library_outputs.push_back({found->first, fs::path(found->second)});
      }
    }
    const std::string intent = manifest_text(manifest, "export_intent");
    result.export_intent = intent.empty() ? "full_archive" : intent;
    const Json* compare = core::find_member(manifest, "include_compare_images");
    // Only an explicit false turns this off; an absent member, null or the text "false" leaves it
    // true.
    result.include_compare_images = !(compare != nullptr && compare->is_boolean() && !compare->get<bool>());
    return result;
  }

  Json read_manifest(const PackageArchive& archive) {
    const Entry* entry = archive.find("manifest.json");
    // Judged by the declared size before anything is read; stream then holds the data to that
    // size.
    if (entry != nullptr && entry->size > MAX_METADATA_BYTES) refuse("Kiv package manifest is oversized");
    if (entry == nullptr) refuse("Kiv package manifest is missing or invalid");
    Json manifest;
    try {
      manifest = parse_entry(archive.read_text(*entry));
    } catch (const PortablePackageError&) {
      throw;
    } catch (const ValueError&) {
      refuse("Kiv package manifest is missing or invalid");
    }
    if (!manifest.is_object()) refuse(MANIFEST_INVALID);
    // An absent `assets` is allowed, but null or a list is not: import_assets goes over its
    // members without testing the type.
    if (const Json* assets = core::find_member(manifest, "assets"); assets != nullptr && !assets->is_object())
      refuse(MANIFEST_INVALID);
    const Json* version = core::find_member(manifest, "version");
    if (manifest_text(manifest, "format") != PACKAGE_FORMAT || version == nullptr || !version->is_number_integer() ||
        version->get<std::int64_t>() < OLDEST_FORMAT_VERSION || version->get<std::int64_t>() > FORMAT_VERSION)
      refuse("Unsupported Kiv package version");
    if (options_.expected_kind && manifest_text(manifest, "kind") != *options_.expected_kind)
      throw PortablePackageError("Choose an Kiv " + *options_.expected_kind + " package");
    return manifest;
  }

  void import_assets(const PackageArchive& archive, const Json& manifest) {
    const Json* assets = core::find_member(manifest, "assets");
    if (assets == nullptr) return;
    // Entries shared by several references are extracted once.
    std::map<zip_uint64_t, std::pair<fs::path, core::FileDigest>> extracted;
    for (const auto& [key, record] : assets->items()) {
      if (!record.is_object()) refuse("Kiv package asset record is invalid");
      // A reference must carry this package's own id, so a version 4 package cannot claim media of
      // another.
      if (version_ == 4 && !is_asset_reference_of(key, package_id_))
        refuse("Kiv package contains an invalid media reference");
      const Entry* entry = archive.find(manifest_text(record, "path"));
      if (entry == nullptr) refuse("Kiv package is missing an asset");
      auto done = extracted.find(entry->index);
      // Two references to one entry share its file, but each record is still compared with the
      // digest below. The first reference's path gives the extension.
      if (done == extracted.end()) {
        done = extracted.emplace(entry->index, extract(archive, *entry, manifest_text(record, "path"))).first;
      }
      const auto& [destination, digest] = done->second;
      if (!record_matches(record, digest.sha256, digest.size)) refuse("Kiv package asset checksum failed");
      // The workflows get the full path, while the resolution index keeps only the file name,
      // which holds inside whatever folder the assets are in.
      fallback_[key] = destination.string();
      resolution_assets_[key] =
          Json{{"name", destination.filename().string()}, {"sha256", digest.sha256}, {"size", digest.size}};
    }
  }

  // Writes one entry to a temporary file and hashes it on the way. The result is queued in staged_
  // or, when the asset is already there, noted in found_; nothing gets its final name here.
  std::pair<fs::path, core::FileDigest> extract(const PackageArchive& archive, const Entry& entry,
                                                const std::string& name) {
    core::TemporaryFile temporary = core::create_temporary_file(options_.asset_root, ".import.", ".part");
    std::string digest;
    {
      storage::HashingFileWriter writer(temporary.fd.get());
      archive.stream(entry, [&](std::string_view piece) { writer.append(piece); });
      digest = writer.finish();
    }
    if (::fchmod(temporary.fd.get(), 0400) != 0) raise_os_error(errno, "Cannot protect an imported media asset");
    // Synced before the rename in place_assets, so that a final name does not appear for content
    // still waiting to reach the disk.
    core::fsync_descriptor(temporary.fd.get());
    // Staged files wait until the end of the import; left open, each would hold a descriptor in a
    // package with many assets.
    temporary.fd.close();
    // The name follows from the content, so the same bytes with the same extension meet in one
    // file, also across packages.
    const fs::path destination = options_.asset_root / (digest + stored_extension(name));
    const ExistingFile existing = existing_asset(destination, digest, entry.size);
    // A damaged file is neither replaced nor used: other workflows may point at that name.
    if (existing.exists && !existing.sound) refuse(DAMAGED_ASSET);
    if (existing.exists) {
      found_.emplace_back(destination, entry.size);
    } else {
      staged_.push_back(Staged{std::move(temporary), destination});
    }
    // The declared size can stand for the real one, because stream refuses any other length.
    return {destination, core::FileDigest{digest, entry.size}};
  }

  // The common way to the graphs, presets and catalogue. The size is bounded before the text is
  // gathered in memory; comparing the digest is left to the caller.
  std::string read_recorded(const PackageArchive& archive, const Json& record, std::string_view missing,
                            std::string_view oversized) {
    const Entry* entry = archive.find(manifest_text(record, "path"));
    if (entry == nullptr) refuse(missing);
    if (entry->size > MAX_METADATA_BYTES) refuse(oversized);
    return archive.read_text(*entry);
  }

  Json read_graph(const PackageArchive& archive, const Json& record) {
    if (!record.is_object()) refuse("Kiv package workflow record is invalid");
    const std::string bytes = read_recorded(archive, record, "Kiv package is missing a workflow",
                                            "Kiv package workflow metadata is oversized");
    // The digest covers the stored bytes, so it is compared before parsing; a reformatted copy of
    // the same JSON does not match.
    if (!record_matches(record, core::sha256_hex(bytes), bytes.size())) refuse("Kiv package workflow checksum failed");
    Json workflow;
    try {
      workflow = parse_entry(bytes);
    } catch (const ValueError&) {
      refuse("Kiv package workflow must be a JSON object");
    }
    if (!workflow.is_object()) refuse("Kiv package workflow must be a JSON object");
    workflow = version_ == 4 ? exports::portable_copy(workflow, fallback_, std::nullopt, true)
                             : fallback_restoration(workflow);
    // Checked as it is handed over, so the check holds for what is saved.
    if (options_.workflow_validator) options_.workflow_validator(workflow);
    return workflow;
  }

  Json read_presets(const PackageArchive& archive, const Json& record) {
    if (!record.is_object()) refuse("Kiv package presets record is invalid");
    const std::string bytes = read_recorded(archive, record, "Kiv package presets metadata is missing",
                                            "Kiv package presets metadata is oversized");
    // Presets records are compared by digest alone, hence the false.
    if (!record_matches(record, core::sha256_hex(bytes), bytes.size(), false))
      refuse("Kiv package presets checksum failed");
    try {
      return parse_entry(bytes);
    } catch (const ValueError&) {
      refuse("Kiv package presets metadata is invalid");
    }
  }

  Json read_catalog(const PackageArchive& archive, const Json& record) {
    // One message serves for a bad record, a missing entry and an oversized one.
    constexpr std::string_view MISSING = "Kiv package Asset catalogue is missing or oversized";
    if (!record.is_object()) refuse(MISSING);
    const std::string bytes = read_recorded(archive, record, MISSING, MISSING);
    if (!record_matches(record, core::sha256_hex(bytes), bytes.size()))
      refuse("Kiv package Asset catalogue checksum failed");
    Json catalog;
    try {
      catalog = parse_entry(bytes);
    } catch (const ValueError&) {
      refuse("Kiv package Asset catalogue is invalid");
    }
    if (!catalog.is_object()) refuse("Kiv package Asset catalogue is invalid");
    catalog =
        version_ == 4 ? exports::portable_copy(catalog, fallback_, std::nullopt, true) : fallback_restoration(catalog);
    if (options_.catalog_validator) options_.catalog_validator(catalog);
    return catalog;
  }

  // Older packages name media by the exporter's own paths: a path that
  // resolves on this computer keeps pointing at the local file, any other
  // media field gets the imported copy.
  Json fallback_restoration(const Json& value) {
    Json copy = value;
    std::vector<std::string> texts;
    std::set<std::string, std::less<>> seen;
    for (std::string& text : exports::media_paths(copy)) {
      // Each text goes to the resolver once, in the order of first appearance; `seen` keeps its
      // own copy because the string is moved on.
      if (seen.insert(text).second) texts.push_back(std::move(text));
    }
    std::set<std::string, std::less<>> local;
    if (!texts.empty() && options_.resolver) {
      const std::vector<std::optional<fs::path>> resolved = options_.resolver(texts);
      // Answers belong to the texts by position. A shorter answer leaves the remaining texts
      // unresolved, and without a resolver every known path gets the imported copy.
      for (std::size_t i = 0; i < texts.size() && i < resolved.size(); ++i) {
        if (resolved[i]) local.insert(texts[i]);
      }
    }
    for_each_mapping(copy, [&](Json& mapping) {
      for (const std::string_view field : exports::MEDIA_FIELDS) {
        const auto found = mapping.find(std::string(field));
        if (found == mapping.end() || !found->is_string()) continue;
        const std::string& text = found->get_ref<const std::string&>();
        const auto imported = fallback_.find(text);
        // The assignment replaces the string that `text` refers to, so `text` must not be used
        // after it.
        if (imported != fallback_.end() && !local.contains(text)) *found = imported->second;
      }
    });
    return copy;
  }

  // Publishes the extracted assets and the package's resolution index, or
  // nothing: an index this package may not replace refuses the import before
  // any asset is placed, and a failure to write it takes back the assets this
  // import placed. Indexed imports of one profile place and take back one at
  // a time, so an asset another one relies on is never taken back under it.
  void place_assets(const ImportedPackage& result) {
    const bool indexed = version_ == 4 && !resolution_assets_.empty();
    // Only an indexed import can fail after placing, and so take back.
    core::PathLock placing;
    // Held until the function returns, so checking the index, placing, writing the index and
    // taking back all happen under one lock.
    if (indexed) placing = exports::hold_imported_assets(options_.asset_root);
    if (indexed) {
      exports::check_resolution_index(options_.asset_root, package_id_, resolution_assets_,
                                      &result.unavailable_embedded_media);
    }
    // What was found in place must still be there: an import that failed
    // meanwhile may have taken it back.
    for (const auto& [destination, size] : found_) {
      // Kind and size suffice at this point, as the content was hashed in extract.
      struct stat info {};
      if (::lstat(destination.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
          static_cast<std::uint64_t>(info.st_size) != size)
        refuse("Kiv package is missing an asset");
    }
    // Lists only names this import made itself. Files found in place or put there by another
    // import are not in it, so taking back never removes them.
    std::vector<fs::path> placed;
    for (Staged& staged : staged_) {
      // A name taken meanwhile holds the same content (another import of it).
      if (core::rename_no_replace(staged.file.path, staged.destination)) {
        staged.file.commit();
        placed.push_back(staged.destination);
      }
    }
    staged_.clear();
    try {
      // The new names are made durable before an index that relies on them is written.
      if (!placed.empty()) core::sync_directory_if_supported(options_.asset_root);
      if (indexed) {
        exports::write_resolution_index(options_.asset_root, package_id_, resolution_assets_,
                                        &result.unavailable_embedded_media);
      }
    } catch (...) {
      // Removal stays quiet so that the caller gets the error that caused it.
      for (const fs::path& path : placed) core::remove_file_quietly(path);
      throw;
    }
  }

  const ImportOptions& options_;
  // Set once the sealed layer has been opened.
  bool unlocked_ = false;
  int version_ = 0;
  std::string package_id_;
  // From a manifest's asset key to the full path of the imported file.
  std::map<std::string, std::string, std::less<>> fallback_;
  Json resolution_assets_ = Json::object();
  // Assets to be renamed into place, as against found_, which holds those already there with the
  // size they must still have.
  std::vector<Staged> staged_;
  std::vector<std::pair<fs::path, std::uint64_t>> found_;
};

}  // namespace

ImportedPackage read_package(int package_fd, const ImportOptions& options) { return Import(options).run(package_fd); }

ImportedPackage read_package(const fs::path& package, const ImportOptions& options) {
  // Links are followed because the path is the caller's choice of package, unlike the assets,
  // which are examined without following links.
  const core::OutsideFile file = core::open_outside_file(package, {.links = core::Links::follow});
  core::raise_open_failure(file, package);
  if (!file) refuse(NOT_A_PACKAGE_MESSAGE);
  return read_package(file.fd.get(), options);
}

ImportedPackage read_package_bytes(std::string_view package, const ImportOptions& options) {
  // A file in memory gives the bytes a descriptor, so they pass the same checks as a package on
  // disk.
  const core::UniqueFd memory(::memfd_create("kiv-package", MFD_CLOEXEC));
  if (!memory) raise_os_error(errno, "Cannot read the Kiv package");
  core::write_all(memory.get(), package);
  return read_package(memory.get(), options);
}

}  // namespace tessary::packages
