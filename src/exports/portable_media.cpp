/*
 * Translates the media references of a workflow between local paths and portable package
 * references, and keeps the on-disk index that maps a package's references to asset files named by
 * their digest. For an export, `portable_copy` swaps texts by a given map, clears local traces and
 * adds the package marker. For an import, `write_resolution_index` stores the index under the
 * asset root. `resolve_embedded` later reads the marker, loads that index, checks the media file
 * and each referenced asset by digest, and has `portable_copy` put the asset paths back.
 * Collecting and replacing share `walk_slots`, so both see the same slots.
 */
#include "exports/portable_media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/outside_file.hpp"
#include "core/text_rules.hpp"
#include "storage/cache_keys.hpp"

namespace tessary::exports {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view INVALID_UNAVAILABLE_REFERENCE =
    "The embedded workflow contains an invalid unavailable media reference";
constexpr std::string_view INVALID_UNAVAILABLE_RECORDS = "The Kiv package's unavailable media records are invalid";
constexpr std::string_view INVALID_UNAVAILABLE_RECORD = "The Kiv package's unavailable media record is invalid";
constexpr std::string_view UNAVAILABLE_REASON = "unavailable_at_export";
constexpr std::string_view MISSING_REFERENCED_ASSET = "This Kiv package is missing a referenced media asset";
constexpr std::string_view INVALID_PACKAGE_IDENTITY = "This embedded Kiv package identity is invalid";
constexpr std::string_view NEEDS_IMPORTED_PACKAGE =
    "Open this media through its imported Kiv package to restore its workflow";
constexpr std::string_view INDEX_MISSING =
    "The imported Kiv package's media index is missing; import the .kiv file again";
constexpr std::string_view INDEX_OVERSIZED = "The imported Kiv package's media index is oversized";
constexpr std::string_view INDEX_DAMAGED = "The imported Kiv package's media index is damaged";
constexpr std::string_view INDEX_INVALID = "The imported Kiv package's media index is invalid";
constexpr std::string_view INDEX_UNSAFE_PATH = "The imported Kiv package's media index contains an unsafe path";
constexpr std::string_view MEDIA_NOT_IN_PACKAGE = "This media does not match its imported Kiv package";
constexpr std::string_view UNAVAILABLE_RECORD_MISSING = "The embedded workflow's unavailable media record is missing";
constexpr std::string_view INVALID_ASSET_REFERENCE =
    "The embedded workflow contains an invalid portable media reference";
constexpr std::string_view ASSET_MISSING_OR_DAMAGED =
    "An embedded workflow media asset is missing or damaged; import the .kiv file again";

// Deeper values cannot come from the bounded JSON reader; a copy, which
// recurses once per level, refuses them so that a hand-built value cannot
// exhaust the stack. The walks themselves take any depth.
constexpr std::size_t MAX_WALK_DEPTH = 1024;
// 1 MiB, the buffer for one read; it bounds the memory used for hashing whatever the size of the
// file.
constexpr std::size_t HASH_PIECE = 1 << 20;

// Empty text passes, so callers fix the length themselves: `is_package_id` asks for 32 characters
// and `split_reference` cuts out exactly 32.
bool is_lower_hex(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_media_field(std::string_view key) noexcept {
  return std::find(MEDIA_FIELDS.begin(), MEDIA_FIELDS.end(), key) != MEDIA_FIELDS.end();
}

// The type test has to come first, since `get_ref` throws on a value that is not a string and this
// function is noexcept.
bool is_nonempty_text(const core::Json& value) noexcept {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// The three parts of "<prefix><id>/<six digits>/<name>".
struct ReferenceParts {
  std::string id;
  std::string index;
  std::string name;
};

std::optional<ReferenceParts> split_reference(std::string_view text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = text.substr(prefix.size());
  // The minimum is 41 characters: id at 0 to 31, a slash at 32, six digits at 33 to 38, a slash at
  // 39 and at least one character of name from 40. The fixed positions used below rely on this
  // check.
  if (rest.size() < 32 + 1 + 6 + 1 + 1) return std::nullopt;
  const std::string_view id = rest.substr(0, 32);
  if (!is_lower_hex(id) || rest[32] != '/') return std::nullopt;
  const std::string_view index = rest.substr(33, 6);
  if (!std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; }) || rest[39] != '/') {
    return std::nullopt;
  }
  const std::string_view name = rest.substr(40);
  // The explicit length 3 keeps the NUL in the set, which would otherwise end the literal. "." and
  // ".." still pass here; the callers refuse them.
  if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return std::nullopt;
  return ReferenceParts{std::string(id), std::string(index), std::string(name)};
}

// Pushes the structured children of `value` so that they are popped in
// document order.
template <typename J>
void push_children(J& value, std::vector<J*>& work) {
  const std::size_t first = work.size();
  for (auto& child : value) {
    if (child.is_structured()) work.push_back(&child);
  }
  // Only the part added by this call is reversed, so entries already waiting keep their places.
  // Children a, b, c are stored as c, b, a, and popping from the back yields a first.
  std::reverse(work.begin() + static_cast<std::ptrdiff_t>(first), work.end());
}

// Walks the media slots of `value` (const or mutable), calling
// visit(owner, key, index, in_list, slot value) in walk order. An explicit
// work list: any depth is safe. A visitor may change slot texts, never the
// shape of the value.
template <typename J, typename Visit>
void walk_slots(J& root, Visit& visit) {
  // The list holds pointers into the value itself. That is why visitors may replace a slot's text
  // but not add or remove members, which could leave the pointers dangling.
  std::vector<J*> work{&root};
  while (!work.empty()) {
    J& value = *work.back();
    work.pop_back();
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        J& child = it.value();
        if (is_media_field(key)) {
          if (is_nonempty_text(child)) visit(value, key, 0, false, child);
        } else if (key == "pose_edits_by_source") {
          // `continue` moves on to the next member of this object; the skipped child, if
          // structured, is still walked through `push_children` below.
          if (!child.is_object()) continue;
          for (auto& edit : child) {
            if (!edit.is_object()) continue;
            const auto extraction = edit.find("extraction");
            // The media text is the fifth element, index 4, so shorter arrays have no slot. The
            // visitor gets the array as the owner, with an empty key and the index.
            if (extraction == edit.end() || !extraction->is_array() || extraction->size() < 5) continue;
            if (is_nonempty_text((*extraction)[4])) visit(*extraction, std::string(), 4, true, (*extraction)[4]);
          }
        } else if (key == "images") {
          if (!child.is_array()) continue;
          // Only text entries are slots here. Objects inside the list are not lost:
          // `push_children` queues the list, and they are searched for media members when their
          // turn comes.
          for (std::size_t i = 0; i < child.size(); ++i) {
            if (is_nonempty_text(child[i])) visit(child, std::string(), i, true, child[i]);
          }
        }
      }
    }
    // Children are queued after the object's own slots were visited, so a slot is reported before
    // those nested further down, and `media_paths` returns texts in that order.
    push_children(value, work);
  }
}

// True when `value` nests deeper than MAX_WALK_DEPTH, measured without
// recursion: copying such a value would recurse once per level.
bool nested_too_deeply(const core::Json& value) {
  std::vector<std::pair<const core::Json*, std::size_t>> work{{&value, 0}};
  while (!work.empty()) {
    const auto [current, depth] = work.back();
    work.pop_back();
    // The root has depth 0 and only objects and arrays add a level, so 1024 levels below the root
    // pass and the next one is refused.
    if (depth > MAX_WALK_DEPTH) return true;
    for (const auto& child : *current) {
      if (child.is_structured()) work.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

// The host of "scheme://[userinfo@]host[:port]/...", lower-cased, as a URL
// parser reports it; nothing when the text has no network location.
std::optional<std::string> url_host(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto is_scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  const char first = text[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return std::nullopt;
  // A character outside the scheme set before the first colon means the colon belongs to ordinary
  // text, not to a URL.
  if (!std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  // Without a delimiter `find_first_of` returns npos and `substr` takes the whole rest, so a URL
  // that ends after its host works too.
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user information, so an earlier one inside it is not mistaken for the
  // start of the host.
  const std::size_t at = netloc.rfind('@');
  if (at != std::string_view::npos) netloc.remove_prefix(at + 1);
  std::string_view host;
  if (!netloc.empty() && netloc[0] == '[') {
    const std::size_t close = netloc.find(']');
    // A bracketed host contains colons itself, so it is cut at the bracket instead of at a colon:
    // in "[a:b]:80" the bracket closes at 4, and the 3 characters from 1 give "a:b".
    host = close == std::string_view::npos ? netloc.substr(1) : netloc.substr(1, close - 1);
  } else {
    host = netloc.substr(0, netloc.find(':'));
  }
  return core::ascii_lower(host);
}

bool is_local_text(std::string_view text) {
  if (text.starts_with("/") || text.starts_with("blob:") || text.starts_with("file:")) return true;
  // Drive paths need a test of their own. "C:/a" would look to `url_host` like a scheme without
  // "//" after it, give no host, and so count as not local.
  if (text.size() >= 3 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) &&
      text[1] == ':' && (text[2] == '\\' || text[2] == '/')) {
    return true;
  }
  const auto host = url_host(text);
  return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "::1");
}

void clean_local_traces(core::Json& root) {
  std::vector<core::Json*> work{&root};
  while (!work.empty()) {
    core::Json& value = *work.back();
    work.pop_back();
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        // These members are blanked whatever type they hold. A structured value is replaced before
        // `push_children` runs, so its contents are not walked.
        if (key == "output_dir" || key == "folder_source" || key == "source_fingerprint") {
          it.value() = "";
        } else if (key == "preview_url" || key == "before_preview_url" || key == "url" || key == "poster") {
          // Addresses that are not local are kept, as they can still mean something on another
          // machine.
          if (it.value().is_string() && is_local_text(it.value().get_ref<const std::string&>())) it.value() = "";
        }
      }
    }
    push_children(value, work);
  }
}

// The number test keeps `true` out, whatever `json_equal` makes of a boolean beside a number.
bool json_is_one(const core::Json& value) { return value.is_number() && core::json_equal(value, core::Json(1)); }

struct RegularFileFacts {
  std::int64_t size = 0;
  std::string sha256;
};

// Size and SHA-256 of a regular file that is not a symbolic link; nothing when
// it is missing, a link, not regular or unreadable.
std::optional<RegularFileFacts> regular_file_facts(const fs::path& path) {
  try {
    core::OutsideFile opened = core::open_outside_file(path);
    if (!opened) return std::nullopt;
    const core::UniqueFd fd = std::move(opened.fd);
    core::Sha256 hash;
    std::string buffer(HASH_PIECE, '\0');
    for (;;) {
      ssize_t got;
      // A read interrupted by a signal is tried again; other errors end the hashing with no
      // answer.
      do {
        got = ::read(fd.get(), buffer.data(), buffer.size());
      } while (got < 0 && errno == EINTR);
      if (got < 0) return std::nullopt;
      if (got == 0) break;
      hash.update(buffer.data(), static_cast<std::size_t>(got));
    }
    // The size is the one reported when the file was opened, the digest comes from bytes read
    // through the same descriptor, so a path replaced meanwhile does not mix two files.
    return RegularFileFacts{opened.version.size, hash.hex_digest()};
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The link status of `path`, without following a final link.
fs::file_status link_status(const fs::path& path) {
  // A missing path is an answer here, not an error: the callers test the returned status with
  // `exists`. Other failures, such as a folder that may not be searched, are raised.
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) raise_os_error(error.value(), path.string());
  return status;
}

// `canonical` needs every component to exist, so a missing asset root raises here before anything
// is looked up or created below it.
fs::path resolve_strictly(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) raise_os_error(error.value(), path.string());
  return resolved;
}

// A bare file name of the asset's digest: the digest itself or the digest, a
// dot and an extension.
bool is_digest_file_name(std::string_view name, std::string_view digest) {
  // Without separators, a name joined to the root stays directly inside it. With a digest "ab",
  // both "ab" and "ab.png" pass, while "ab." is too short and "abc.png" has no dot at position 2.
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return name == digest || (name.size() > digest.size() + 1 && name.starts_with(digest) && name[digest.size()] == '.');
}

bool asset_entry_is_sound(const fs::path& root, std::string_view package_id, const std::string& reference,
                          const core::Json& entry) {
  const auto parts = split_reference(reference, ASSET_REFERENCE_PREFIX);
  if (!parts || parts->id != package_id || parts->name == "." || parts->name == "..") return false;
  if (!entry.is_object()) return false;
  const auto name = entry.find("name");
  const auto sha = entry.find("sha256");
  const auto size = entry.find("size");
  if (name == entry.end() || !name->is_string() || sha == entry.end() || !sha->is_string()) return false;
  const auto& digest = sha->get_ref<const std::string&>();
  const auto& file_name = name->get_ref<const std::string&>();
  if (!storage::is_valid_digest(digest) || !is_digest_file_name(file_name, digest)) return false;
  if (size == entry.end() || !size->is_number_integer()) return false;
  // The costly step comes last: the asset is read in full, but only after the reference, the
  // digest and the file name have passed.
  const auto facts = regular_file_facts(root / file_name);
  return facts && facts->size == size->get<std::int64_t>() && facts->sha256 == digest;
}

// True when the existing index is a complete, verified index of this package.
bool index_is_intact(const std::string& bytes, const fs::path& root, std::string_view package_id) {
  try {
    const core::Json index = core::parse_json(bytes, core::JsonLimits{MAX_METADATA, 256});
    if (!index.is_object()) return false;
    const auto version = index.find("version");
    const auto id = index.find("id");
    const auto assets = index.find("assets");
    if (version == index.end() || !json_is_one(*version)) return false;
    if (id == index.end() || !id->is_string() || id->get_ref<const std::string&>() != package_id) return false;
    // An index without assets is not worth protecting and counts as damaged.
    if (assets == index.end() || !assets->is_object() || assets->empty()) return false;
    const auto records = index.find("unavailable_embedded_media");
    // Called for its exception: bad records throw, and the handler below turns that into false.
    if (records != index.end()) validate_unavailable(*records, std::string(package_id));
    for (auto it = assets->begin(); it != assets->end(); ++it) {
      if (!asset_entry_is_sound(root, package_id, it.key(), it.value())) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Only a repair of the unavailable records may replace an intact index: same
// assets, and every earlier record kept unchanged.
bool is_unavailable_repair(const core::Json& previous, const core::Json& next) {
  if (!previous.is_object() || !next.is_object()) return false;
  const auto previous_assets = previous.find("assets");
  const auto next_assets = next.find("assets");
  if (previous_assets == previous.end() || next_assets == next.end() ||
      !core::json_equal(*previous_assets, *next_assets)) {
    return false;
  }
  // An index leaves the member out when it has no records, so a missing member is compared as an
  // empty object.
  static const core::Json empty = core::Json::object();
  const auto previous_records_it = previous.find("unavailable_embedded_media");
  const auto next_records_it = next.find("unavailable_embedded_media");
  const core::Json& previous_records = previous_records_it == previous.end() ? empty : *previous_records_it;
  const core::Json& next_records = next_records_it == next.end() ? empty : *next_records_it;
  if (!previous_records.is_object() || !next_records.is_object()) return false;
  // Equal records are no repair: the assets are equal too, so whatever made the index texts differ
  // lies elsewhere.
  if (core::json_equal(previous_records, next_records)) return false;
  // Records may be added but not dropped or altered: going from {a} to {a, b} is a repair, from
  // {a} to {b} is not.
  for (auto it = previous_records.begin(); it != previous_records.end(); ++it) {
    const auto match = next_records.find(it.key());
    if (match == next_records.end() || !core::json_equal(*match, it.value())) return false;
  }
  return true;
}

}  // namespace

bool is_package_id(std::string_view text) noexcept { return text.size() == 32 && is_lower_hex(text); }

// Serves as a check as much as a getter: `validate_unavailable` and `resolve_embedded` call it for
// the exception and ignore the name. Without a package id, a reference of any package is accepted.
std::string unavailable_name(std::string_view reference, const std::optional<std::string>& package_id) {
  const auto parts = split_reference(reference, UNAVAILABLE_REFERENCE_PREFIX);
  const auto is_valid = [&] {
    if (!parts) return false;
    if (parts->name == "." || parts->name == "..") return false;
    if (core::code_point_length(parts->name) > 255) return false;
    // The cast matters where char is signed: the bytes of non-ASCII UTF-8 characters would be
    // negative there and count as control characters.
    if (std::any_of(parts->name.begin(), parts->name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 32; })) {
      return false;
    }
    return !package_id || parts->id == *package_id;
  };
  if (!is_valid()) throw ValueError(std::string(INVALID_UNAVAILABLE_REFERENCE));
  return parts->name;
}

// Hands back the very object it was given, so the result lives no longer than the argument.
// Callers without records therefore pass a static empty object, not a temporary.
const core::Json& validate_unavailable(const core::Json& records, const std::optional<std::string>& package_id) {
  if (!records.is_object() || records.size() > MAX_UNAVAILABLE) {
    throw ValueError(std::string(INVALID_UNAVAILABLE_RECORDS));
  }
  for (auto it = records.begin(); it != records.end(); ++it) {
    unavailable_name(it.key(), package_id);
    const core::Json& record = it.value();
    const auto reason = record.is_object() ? record.find("reason") : record.end();
    // The size test allows "reason" as the sole member, so a record with extra members is refused
    // as well.
    if (!record.is_object() || record.size() != 1 || reason == record.end() || !reason->is_string() ||
        reason->get_ref<const std::string&>() != UNAVAILABLE_REASON) {
      throw ValueError(std::string(INVALID_UNAVAILABLE_RECORD));
    }
  }
  return records;
}

// The slots point to their owners inside `value`, so they hold only while it lives and keeps its
// shape; the slot's text is a copy.
std::vector<MediaSlot> slots(const core::Json& value) {
  std::vector<MediaSlot> found;
  auto visit = [&](const core::Json& owner, const std::string& key, std::size_t index, bool in_list,
                   const core::Json& slot) {
    found.push_back(MediaSlot{&owner, key, index, in_list, slot.get<std::string>()});
  };
  walk_slots(value, visit);
  return found;
}

// A path used in several slots appears once for each of them, in walk order; callers that want
// distinct paths sort that out themselves.
std::vector<std::string> media_paths(const core::Json& value) {
  std::vector<std::string> found;
  auto visit = [&](const core::Json&, const std::string&, std::size_t, bool, const core::Json& slot) {
    found.push_back(slot.get<std::string>());
  };
  walk_slots(value, visit);
  return found;
}

core::Json portable_copy(const core::Json& value, const std::map<std::string, std::string, std::less<>>& references,
                         const std::optional<std::string>& package_id, bool restore) {
  // Must come before the copy below, which is the step that recurses.
  if (nested_too_deeply(value)) throw ValueError("The workflow is nested too deeply");
  core::Json copy = value;
  auto visit = [&](core::Json&, const std::string&, std::size_t, bool, core::Json& slot) {
    const auto& text = slot.get_ref<const std::string&>();
    const auto mapped = references.find(text);
    // Slots whose text is not in the map keep it. When restoring, that holds for ordinary paths
    // only: a leftover package reference would point nowhere, so it raises instead.
    if (mapped != references.end()) {
      slot = mapped->second;
    } else if (restore &&
               (text.starts_with(ASSET_REFERENCE_PREFIX) || text.starts_with(UNAVAILABLE_REFERENCE_PREFIX))) {
      throw ValueError(std::string(MISSING_REFERENCED_ASSET));
    }
  };
  walk_slots(copy, visit);
  if (restore) {
    // Without the marker, a later `resolve_embedded` returns the restored workflow unchanged
    // instead of looking up the package again.
    if (copy.is_object()) copy.erase(std::string(PORTABLE_PACKAGE_MARKER));
    return copy;
  }
  // Runs after the walk, so the map is searched with the original texts and not with ones already
  // blanked.
  clean_local_traces(copy);
  if (package_id && copy.is_object()) {
    core::Json marker = core::Json::object();
    marker["version"] = 1;
    marker["id"] = *package_id;
    copy[std::string(PORTABLE_PACKAGE_MARKER)] = std::move(marker);
  }
  return copy;
}

std::string file_sha(const fs::path& path) { return storage::sha256_file(path, 1 << 20); }

namespace {

// The index text for the package, checked.
std::string resolution_index_text(std::string_view package_id, const core::Json& assets,
                                  const core::Json* unavailable, core::Json& index) {
  // The id becomes the index's file name, so it is checked before a path is built from it.
  if (!is_package_id(package_id)) throw ValueError("Invalid Kiv package identity");
  const std::string id(package_id);
  static const core::Json no_records = core::Json::object();
  const core::Json& records =
      validate_unavailable(unavailable != nullptr && !unavailable->is_null() ? *unavailable : no_records, id);
  // The caller gets the index as a value besides its text: the text serves the quick comparison
  // with an existing file, the value the check for a repair.
  index = core::Json::object();
  index["version"] = 1;
  index["id"] = id;
  index["assets"] = assets;
  if (!records.empty()) index["unavailable_embedded_media"] = records;
  std::string bytes = core::to_compact_json(index, core::JsonEscaping::ascii);
  // The same limit applies when an index is read, so one that could not be read back is not
  // written.
  if (bytes.size() > MAX_METADATA) throw ValueError("Kiv package resolution metadata is oversized");
  return bytes;
}

// Refuses to replace the index at `target` with `bytes` (see the header).
void check_index_replacement(const fs::path& target, const fs::path& resolved_root, const std::string& id,
                             const std::string& bytes, const core::Json& index) {
  const fs::file_status target_status = link_status(target);
  if (fs::is_symlink(target_status)) throw ValueError("Kiv package resolution metadata cannot be a symbolic link");
  if (!fs::exists(target_status)) return;
  std::error_code error;
  const auto existing_size = fs::file_size(target, error);
  if (!error && existing_size > MAX_METADATA) throw ValueError("The existing imported Kiv package index is oversized");
  std::string existing;
  try {
    existing = core::read_file(target, core::Links::refuse, MAX_METADATA);
  } catch (const Error&) {
    // An index that cannot be read gives nothing to protect, so replacing it is allowed.
    return;
  }
  // Comparing the texts comes first because it is cheap, while `index_is_intact` hashes every
  // asset the index lists. An identical or a damaged index may be replaced.
  if (existing == bytes || !index_is_intact(existing, resolved_root, id)) return;
  bool repair = false;
  try {
    repair = is_unavailable_repair(core::parse_json(existing, core::JsonLimits{MAX_METADATA, 256}), index);
  } catch (const Error&) {
    repair = false;
  }
  if (!repair) throw ValueError("An imported Kiv package identity has conflicting contents");
}

}  // namespace

// Runs the checks of `write_resolution_index` without creating a folder or writing a file, so a
// conflict can be found before an import changes anything.
void check_resolution_index(const fs::path& root, std::string_view package_id, const core::Json& assets,
                            const core::Json* unavailable) {
  core::Json index;
  const std::string bytes = resolution_index_text(package_id, assets, unavailable, index);
  const fs::path resolved_root = resolve_strictly(root);
  const fs::path folder = resolved_root / PACKAGE_INDEX_FOLDER;
  const fs::file_status folder_status = link_status(folder);
  if (fs::is_symlink(folder_status)) throw ValueError("Kiv package resolution directory cannot be a symbolic link");
  // Without the folder there is no earlier index that could conflict.
  if (!fs::exists(folder_status)) return;
  check_index_replacement(folder / (std::string(package_id) + ".json"), resolved_root, std::string(package_id), bytes,
                          index);
}

namespace {

// The index folder under the resolved `root`, made (0700) when missing; never
// a link.
fs::path index_folder(const fs::path& resolved_root) {
  const fs::path folder = resolved_root / PACKAGE_INDEX_FOLDER;
  const fs::file_status folder_status = link_status(folder);
  if (fs::is_symlink(folder_status)) throw ValueError("Kiv package resolution directory cannot be a symbolic link");
  if (!fs::exists(folder_status)) {
    // EEXIST means that someone else made the folder since the status was taken, which serves just
    // as well.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) raise_os_error(errno, folder.string());
    core::restrict_directory_to_owner(folder);
  }
  return folder;
}

}  // namespace

// Makes the index folder when it is missing, because the lock file lives in it.
// `write_resolution_index` does not take this lock itself, so a caller that needs its check and
// rename to exclude other importers holds it around the call.
core::PathLock hold_imported_assets(const fs::path& root) {
  return core::PathLock(index_folder(resolve_strictly(root)) / ".lock", core::LockMode::exclusive);
}

void write_resolution_index(const fs::path& root, std::string_view package_id, const core::Json& assets,
                            const core::Json* unavailable) {
  core::Json index;
  const std::string bytes = resolution_index_text(package_id, assets, unavailable, index);
  const std::string id(package_id);
  const fs::path resolved_root = resolve_strictly(root);
  const fs::path folder = index_folder(resolved_root);

  // Created in the target's own folder, so the rename stays within one file system and replaces
  // the index in a single step.
  core::TemporaryFile temporary = core::create_temporary_file(folder, ".index-", ".part");
  core::write_all(temporary.fd.get(), bytes);
  // The contents reach the disk before the rename, so after a crash the final name does not stand
  // for a half-written index.
  core::fsync_descriptor(temporary.fd.get());
  temporary.fd.close();
  const fs::path target = folder / (id + ".json");
  // Checked just before the rename, against the index as it is now; a check made earlier by
  // `check_resolution_index` may be out of date.
  check_index_replacement(target, resolved_root, id, bytes, index);
  core::rename_file(temporary.path, target);
  temporary.commit();
  // The rename is an entry in the folder, which needs a sync of its own to outlast a power
  // failure.
  core::sync_directory_if_supported(folder);
}

core::Json resolve_embedded(const core::Json& value, const fs::path& media_path, const std::optional<fs::path>& root) {
  // Values without a marker come back unchanged, even without an asset root; the errors below
  // concern marked workflows only.
  if (!value.is_object()) return value;
  const auto marker = value.find(std::string(PORTABLE_PACKAGE_MARKER));
  if (marker == value.end()) return value;

  std::string package_id;
  {
    const auto version = marker->is_object() ? marker->find("version") : marker->end();
    const auto id = marker->is_object() ? marker->find("id") : marker->end();
    // The object test leads the chain, so the iterators of a marker that is not an object are
    // never dereferenced.
    if (!marker->is_object() || version == marker->end() || !json_is_one(*version) || id == marker->end() ||
        !id->is_string() || !is_package_id(id->get_ref<const std::string&>())) {
      throw ValueError(std::string(INVALID_PACKAGE_IDENTITY));
    }
    package_id = id->get<std::string>();
  }
  if (!root) throw ValueError(std::string(NEEDS_IMPORTED_PACKAGE));

  const fs::path resolved_root = resolve_strictly(*root);
  const fs::path folder = resolved_root / PACKAGE_INDEX_FOLDER;
  const fs::path index_path = folder / (package_id + ".json");
  // A linked folder is not followed and is reported like a missing index.
  if (fs::is_symlink(link_status(folder))) throw ValueError(std::string(INDEX_MISSING));
  const fs::file_status index_status = link_status(index_path);
  if (fs::is_symlink(index_status) || !fs::exists(index_status)) throw ValueError(std::string(INDEX_MISSING));
  {
    std::error_code error;
    const auto size = fs::file_size(index_path, error);
    // A failure to get the size is passed over here; the read below has the same limit and reports
    // its own failure.
    if (!error && size > MAX_METADATA) throw ValueError(std::string(INDEX_OVERSIZED));
  }
  core::Json index;
  try {
    index = core::parse_json(core::read_file(index_path, core::Links::refuse, MAX_METADATA),
                             core::JsonLimits{MAX_METADATA, 256});
  } catch (const Error&) {
    throw ValueError(std::string(INDEX_DAMAGED));
  }
  const auto version = index.is_object() ? index.find("version") : index.end();
  const auto id = index.is_object() ? index.find("id") : index.end();
  const auto assets_it = index.is_object() ? index.find("assets") : index.end();
  if (!index.is_object() || version == index.end() || !json_is_one(*version) || id == index.end() || !id->is_string() ||
      id->get_ref<const std::string&>() != package_id || assets_it == index.end() || !assets_it->is_object()) {
    throw ValueError(std::string(INDEX_INVALID));
  }
  const core::Json& assets = *assets_it;
  static const core::Json no_records = core::Json::object();
  const auto records_it = index.find("unavailable_embedded_media");
  const core::Json& records = validate_unavailable(records_it == index.end() ? no_records : *records_it, package_id);

  // The marker alone does not show that the file belongs to the package: its digest must also be
  // among the assets the index lists, whatever the file is called now.
  const std::string media_sha = file_sha(media_path);
  const bool media_matches = std::any_of(assets.begin(), assets.end(), [&](const core::Json& entry) {
    if (!entry.is_object()) return false;
    const auto sha = entry.find("sha256");
    return sha != entry.end() && sha->is_string() && sha->get_ref<const std::string&>() == media_sha;
  });
  if (!media_matches) throw ValueError(std::string(MEDIA_NOT_IN_PACKAGE));

  std::map<std::string, std::string, std::less<>> mapping;
  for (const std::string& text : media_paths(value)) {
    // A text used in several slots is resolved once, so its asset is also hashed only once.
    if (mapping.contains(text)) continue;
    if (text.starts_with(UNAVAILABLE_REFERENCE_PREFIX)) {
      unavailable_name(text, package_id);
      if (!records.contains(text)) throw ValueError(std::string(UNAVAILABLE_RECORD_MISSING));
      // Maps the reference to itself. The slot keeps its text, and `portable_copy` finds an entry
      // instead of reporting a missing asset.
      mapping.emplace(text, text);
      continue;
    }
    // Other texts, such as plain paths, get no entry, and `portable_copy` leaves them as they are.
    if (!text.starts_with(ASSET_REFERENCE_PREFIX)) continue;
    const auto parts = split_reference(text, ASSET_REFERENCE_PREFIX);
    const auto entry_it = assets.find(text);
    if (!parts || parts->id != package_id || parts->name == "." || parts->name == ".." || entry_it == assets.end()) {
      throw ValueError(std::string(INVALID_ASSET_REFERENCE));
    }
    const core::Json& entry = *entry_it;
    const auto sha = entry.is_object() ? entry.find("sha256") : entry.end();
    const auto name = entry.is_object() ? entry.find("name") : entry.end();
    if (!entry.is_object() || sha == entry.end() || !sha->is_string() ||
        !storage::is_valid_digest(sha->get_ref<const std::string&>()) || name == entry.end() || !name->is_string()) {
      throw ValueError(std::string(INDEX_INVALID));
    }
    const auto& digest = sha->get_ref<const std::string&>();
    const auto& file_name = name->get_ref<const std::string&>();
    if (!is_digest_file_name(file_name, digest)) throw ValueError(std::string(INDEX_UNSAFE_PATH));
    const fs::path asset_path = resolved_root / file_name;
    const auto size = entry.find("size");
    // The asset is hashed again on each call, since it may have changed or vanished after the
    // index was written.
    const auto facts = regular_file_facts(asset_path);
    if (!facts || size == entry.end() || !size->is_number_integer() || facts->size != size->get<std::int64_t>() ||
        facts->sha256 != digest) {
      throw ValueError(std::string(ASSET_MISSING_OR_DAMAGED));
    }
    // The root was resolved above, so the slot receives an absolute path free of links in its
    // folder part.
    mapping.emplace(text, asset_path.string());
  }
  return portable_copy(value, mapping, std::nullopt, true);
}

}  // namespace tessary::exports
