/*
 * Turns a drop or paste into a token that can be spent once, then exchanges the token for media
 * entries. Capturing records the identity of each file, or the announced name and size of each
 * clipboard image, and stores them as a grant in an ordered list with an index by token, both
 * under one mutex. Consuming removes the grant before checking it, then links the originals,
 * imports managed copies or publishes clipboard bytes. Discarding clears the grants and raises a
 * generation number, against which a capture begun earlier can be refused.
 */
#include "desktop/native_media_handoff_broker.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/byte_encoding.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "core/random_ids.hpp"
#include "core/temporary_folder.hpp"
#include "core/text_rules.hpp"
#include "desktop/internal/monotonic_seconds.hpp"
#include "desktop/page_contract.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_header.hpp"
#include "sources/source_trust_store.hpp"
#include "storage/interface_contracts.hpp"

namespace tessary::desktop {

namespace fs = std::filesystem;

namespace {

using FileIdentity = NativeMediaHandoffBroker::FileIdentity;

// 32 random bytes in URL-safe Base64 without padding (43 characters).
std::string random_token() {
  const std::string hex = core::random_hex(32);
  std::string bytes;
  bytes.reserve(32);
  // Two hex digits make one byte, so "0a" becomes the byte 10.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  // Base64 pads 32 bytes to 44 characters with a single "=". Dropping it and replacing "+" and "/"
  // leaves text that needs no escaping in a URL.
  std::string token = core::base64_encode(bytes);
  while (!token.empty() && token.back() == '=') token.pop_back();
  for (char& c : token) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return token;
}

// Marked noreturn because callers go on to use a pointer right after the test that refuses its
// null case.
[[noreturn]] void refuse(std::string_view message) { throw NativeMediaHandoffError(std::string(message)); }

// The identity of one submitted path, read with one resolution and one
// status read that does not follow a link.
FileIdentity identity_of(const std::string& submitted) {
  const fs::path expanded = submitted.starts_with('~') ? core::expand_user(submitted) : fs::path(submitted);
  // Given a null buffer, realpath allocates the result, so each way out below has to free it. It
  // answers null when the path does not exist.
  char* resolved_text = ::realpath(expanded.c_str(), nullptr);
  struct stat status {};
  // A path that resolves to itself has no link in it; any other may end in
  // one, which the gesture must not hand over.
  if (resolved_text == nullptr || expanded.native() != resolved_text) {
    // Runs before the test for an unresolved path, so a link whose target is gone is reported as a
    // link and not as an unavailable source.
    if (::lstat(expanded.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      ::free(resolved_text);
      refuse("A native media handoff cannot use a symbolic link or junction.");
    }
  }
  if (resolved_text == nullptr) refuse("A native media handoff source is unavailable.");
  fs::path resolved(resolved_text);
  ::free(resolved_text);
  // The resolved path is examined from here on, so a linked folder on the way is accepted: with
  // /home/u/pics pointing to /data, /home/u/pics/a.png is recorded as /data/a.png. Only a link as
  // the last component is refused.
  if (::lstat(resolved.c_str(), &status) != 0) refuse("A native media handoff source is unavailable.");
  if (!S_ISREG(status.st_mode)) refuse("A native media handoff source is not a regular file.");
  const std::string& text = resolved.native();
  // The kind follows from the extension of the resolved name alone; the content is not read here.
  // The image list is asked first, so it decides for an extension found in both.
  const char* kind = core::extension_in(text, storage::IMAGE_EXTENSIONS())   ? "image"
                     : core::extension_in(text, storage::VIDEO_EXTENSIONS()) ? "video"
                                                                             : nullptr;
  if (kind == nullptr) refuse("A native media handoff contains an unsupported file type.");
  FileIdentity identity;
  identity.name = text.substr(text.rfind('/') + 1);
  identity.path = std::move(resolved);
  identity.media_kind = kind;
  // Version and mode are what still_matches compares when the token is spent. Both come from the
  // same status read as the file type, so they describe one moment.
  identity.version = core::file_version(status);
  identity.size = identity.version.size;
  identity.mode = static_cast<std::uint32_t>(status.st_mode);
  return identity;
}

bool still_matches(const FileIdentity& identity) {
  struct stat status {};
  // lstat does not follow links, so a file replaced by a link since the capture fails the
  // regular-file test even when the link leads to identical content.
  if (::lstat(identity.path.c_str(), &status) != 0) return false;
  return S_ISREG(status.st_mode) && core::file_version(status) == identity.version &&
         static_cast<std::uint32_t>(status.st_mode) == identity.mode;
}

bool is_true(const core::Json& object, std::string_view key) { return core::is_true_member(object, key); }

const core::Json* member(const core::Json& object, std::string_view key) { return core::find_member(object, key); }

// The files list of a transfer member ("dataTransfer" or "clipboardData"),
// or nothing when it is missing or not a list.
const core::Json* transfer_files(const core::Json& event, std::string_view transfer) {
  const core::Json* holder = member(event, transfer);
  if (holder == nullptr) return nullptr;
  const core::Json* files = member(*holder, "files");
  return files != nullptr && files->is_array() ? files : nullptr;
}

void require_trusted(const core::Json& event) {
  // In the DOM, isTrusted is false for events dispatched by a script. Both event captures ask this
  // first, before they look at files or the clipboard.
  if (!is_true(event, "isTrusted")) refuse("Native media handoff requires a trusted native gesture.");
}

// An importer's entry checked for the fields every caller relies on.
bool valid_import_entry(const core::Json& entry) {
  // Only the path and the "imported" mark are required. Name and size may be missing, because
  // imported_entry fills them from the captured file.
  if (!entry.is_object()) return false;
  const core::Json* kind = member(entry, "source_kind");
  const core::Json* path = member(entry, "path");
  return kind != nullptr && kind->is_string() && kind->get<std::string>() == "imported" && path != nullptr &&
         path->is_string() && !path->get<std::string>().empty();
}

core::Json imported_entry(const core::Json& result, const std::string& name, std::string_view media_kind,
                          std::int64_t size) {
  core::Json entry = core::Json::object();
  // Needs an entry that passed valid_import_entry: at() throws when there is no path. The
  // importer's name and size win when they have the right type; for a bare path, a captured a.png
  // of 2048 bytes keeps that name and size.
  entry["path"] = result.at("path");
  const core::Json* given_name = member(result, "name");
  entry["name"] = given_name != nullptr && given_name->is_string() ? *given_name : core::Json(name);
  entry["media_kind"] = media_kind;
  const core::Json* given_size = member(result, "size_bytes");
  entry["size"] = given_size != nullptr && given_size->is_number_integer() ? *given_size : core::Json(size);
  entry["source_kind"] = "imported";
  return entry;
}

// The written extension of an image format the clipboard may hand over;
// empty for any other.
std::string clipboard_image_extension(std::string_view format) {
  if (format == "PNG") return "png";
  if (format == "JPEG") return "jpg";
  if (format == "GIF") return "gif";
  if (format == "WEBP") return "webp";
  if (format == "TIFF") return "tif";
  if (format == "BMP") return "bmp";
  if (format == "HEIF") return "heic";
  if (format == "AVIF") return "avif";
  return {};
}

}  // namespace

bool handoff_platform_available(std::string_view platform) {
  return platform == "linux" || platform == "darwin" || platform.starts_with("win");
}

bool native_managed_copy_modifier_active(std::string_view) { return false; }

// available_ is computed from platform_, so platform_ has to be declared before it in the class,
// as members are initialised in declaration order. The lower bounds keep odd options workable: a
// lifetime of 0 becomes 1 second, and a maximum of 0 becomes 1, since register_grant would
// otherwise evict each new grant at once.
NativeMediaHandoffBroker::NativeMediaHandoffBroker(sources::SourceTrustStore& source_trust,
                                                   NativeMediaHandoffOptions options)
    : source_trust_(source_trust),
      platform_(options.platform.empty() ? std::string(core::running_platform()) : std::move(options.platform)),
      available_(handoff_platform_available(platform_)),
      monotonic_(options.monotonic ? std::move(options.monotonic) : internal::monotonic_seconds),
      token_factory_(options.token_factory ? std::move(options.token_factory) : random_token),
      ttl_(std::max(1.0, options.token_ttl_seconds)),
      maximum_grants_(std::max<std::size_t>(1, options.maximum_grants)),
      importer_(std::move(options.managed_copy_importer)) {}

core::Json NativeMediaHandoffBroker::state() const {
  core::Json out = core::Json::object();
  out["available"] = available_;
  out["platform"] = platform_;
  out["default_intent"] = "link-original";
  // Both labels name the same modifier, which the browser reports as altKey and the event captures
  // read under that name.
  out["managed_copy_modifier"] = platform_ == "darwin" ? "Option" : "Alt";
  return out;
}

core::Json NativeMediaHandoffBroker::capture_paths(const std::vector<std::string>& paths, std::string_view origin,
                                                   bool managed_copy, std::optional<std::int64_t> expected_generation) {
  if (!available_) refuse("Native media handoff is available only in packaged Kiv.");
  if (origin != "drop" && origin != "paste") refuse("Native media handoff origin is invalid.");
  if (paths.empty()) refuse("The native gesture contains no supported media files.");
  // Counts the paths as submitted, before duplicates are merged, so repeated paths use up the
  // limit too. It also bounds the file system work done below.
  if (paths.size() > MAX_NATIVE_MEDIA_HANDOFF_FILES) refuse("The native gesture contains too many media files.");
  Grant grant;
  grant.origin = origin;
  grant.intent = managed_copy ? "managed-copy" : "link-original";
  std::unordered_set<std::string> seen;
  for (const auto& path : paths) {
    FileIdentity identity = identity_of(path);
    // Duplicates are recognised by resolved path, so /a/x.png and /a/../a/x.png become one file,
    // and the order of first appearance is kept. One path that identity_of refuses ends the whole
    // gesture without a grant.
    if (seen.insert(identity.path.native()).second) grant.files.push_back(std::move(identity));
  }
  return register_grant(std::move(grant), expected_generation);
}

core::Json NativeMediaHandoffBroker::capture_drop_event(const core::Json& event,
                                                        std::optional<std::int64_t> expected_generation) {
  require_trusted(event);
  std::vector<std::string> paths;
  if (const core::Json* files = transfer_files(event, "dataTransfer")) {
    for (const auto& file : *files) {
      const core::Json* path = member(file, NATIVE_FILE_PATH_KEY);
      // An entry without a native path is passed over and the others still count; the gesture is
      // refused only when none is left.
      if (path != nullptr && path->is_string() && !path->get<std::string>().empty()) {
        paths.push_back(path->get<std::string>());
      }
    }
  }
  if (paths.empty()) refuse("The drop did not contain native file paths.");
  return capture_paths(paths, "drop", is_true(event, "altKey"), expected_generation);
}

core::Json NativeMediaHandoffBroker::capture_paste_event(const core::Json& event,
                                                         const ClipboardReader& clipboard_reader,
                                                         bool managed_copy_override,
                                                         std::optional<std::int64_t> expected_generation) {
  require_trusted(event);
  std::vector<std::string> paths;
  try {
    // Files on the clipboard take precedence. The images announced by the page are considered only
    // when the reader is absent or finds no paths.
    if (clipboard_reader) paths = clipboard_reader();
  } catch (const std::exception&) {
    // The reader's exception is kept nested inside the new one, so the caller sees a fixed message
    // and the cause can still be unwrapped.
    std::throw_with_nested(NativeMediaHandoffError("The native clipboard could not be read."));
  }
  if (!paths.empty()) {
    return capture_paths(paths, "paste", is_true(event, "altKey") || managed_copy_override, expected_generation);
  }
  const core::Json* files = transfer_files(event, "clipboardData");
  if (files == nullptr || files->empty() || files->size() > MAX_NATIVE_MEDIA_HANDOFF_FILES) {
    refuse("The native gesture contains no supported media files.");
  }
  Grant grant;
  grant.origin = "paste";
  // Clipboard pixels have no original file to link to, so the intent is a managed copy whatever
  // the modifier says.
  grant.intent = "managed-copy";
  grant.clipboard_pixels = true;
  for (const auto& file : *files) {
    const core::Json* name = member(file, "name");
    const core::Json* size = member(file, "size");
    const core::Json* type = member(file, "type");
    // The length limit counts code points, not bytes: "é.png" counts as 5 although it takes 6
    // bytes in UTF-8. A name containing a NUL character is refused.
    const bool valid_name = name != nullptr && name->is_string() && !name->get<std::string>().empty() &&
                            core::code_point_length(name->get<std::string>()) <= MAX_CLIPBOARD_IMAGE_NAME_LENGTH &&
                            name->get<std::string>().find('\0') == std::string::npos;
    const bool valid_size = size != nullptr && size->is_number_integer() && size->get<std::int64_t>() >= 0;
    const bool valid_type = type != nullptr && type->is_string() && type->get<std::string>().starts_with("image/");
    if (!valid_name || !valid_size || !valid_type) refuse("Clipboard image metadata is invalid.");
    // Only the announced name and size are stored. The bytes arrive with consume and must then
    // agree with both.
    grant.pixels.push_back({name->get<std::string>(), size->get<std::int64_t>()});
  }
  return register_grant(std::move(grant), expected_generation);
}

core::Json NativeMediaHandoffBroker::register_grant(Grant grant, std::optional<std::int64_t> expected_generation) {
  std::string token;
  try {
    // Called before the lock is taken, so a slow or throwing factory neither blocks other threads
    // nor leaves a half-registered grant.
    token = token_factory_();
  } catch (const std::exception&) {
    std::throw_with_nested(NativeMediaHandoffError("Native media handoff token generation failed."));
  }
  if (token.empty() || token.size() > MAX_HANDOFF_TOKEN_LENGTH) refuse("Native media handoff token generation failed.");
  grant.token = token;
  grant.expires_at = monotonic_() + ttl_;
  // Built while the grant is still whole; it is moved into the list further down.
  core::Json offer = offer_of(grant);
  std::lock_guard hold(lock_);
  // Compared under the same lock that guards the insertion, so discard_pending cannot slip in
  // between. A capture that began at generation 4 is refused once a discard has made it 5. Without
  // an expected generation the check is skipped.
  if (expected_generation && *expected_generation != generation_) {
    refuse("The native media document changed. Try again.");
  }
  // A repeated token must not get in: emplace would keep the older index entry, and the new grant
  // would sit in the list unreachable.
  if (by_token_.contains(token)) refuse("Native media handoff token generation failed.");
  grants_.push_back(std::move(grant));
  // The index stores positions in the list, so the container has to keep them valid while other
  // grants are added and removed.
  by_token_.emplace(token, std::prev(grants_.end()));
  // The oldest grant goes first: with a maximum of 2, adding C to A and B drops A. The new grant
  // is last and the maximum is at least 1, so it stays. The index entry is erased first because
  // its key is read from the grant about to go.
  while (grants_.size() > maximum_grants_) {
    by_token_.erase(grants_.front().token);
    grants_.pop_front();
  }
  return offer;
}

core::Json NativeMediaHandoffBroker::offer_of(const Grant& grant) const {
  core::Json offer = core::Json::object();
  if (grant.clipboard_pixels) offer["clipboard_pixels"] = true;
  offer["available"] = true;
  offer["token"] = grant.token;
  offer["origin"] = grant.origin;
  offer["intent"] = grant.intent;
  // The page receives a duration and not a point in time, as the monotonic clock means nothing to
  // it. A lifetime of 1.5 s is sent as 1500.
  offer["expires_in_ms"] = static_cast<std::int64_t>(ttl_ * 1000.0);
  core::Json files = core::Json::array();
  // The page learns name, kind and size, but no path; paths are given out when the token is
  // consumed. A grant fills one of the two lists, so the other loop adds nothing.
  for (const auto& file : grant.files) {
    files.push_back({{"name", file.name}, {"media_kind", file.media_kind}, {"size", file.size}});
  }
  for (const auto& image : grant.pixels) {
    files.push_back({{"name", image.name}, {"media_kind", "image"}, {"size", image.size}});
  }
  offer["files"] = std::move(files);
  return offer;
}

core::Json NativeMediaHandoffBroker::consume(const core::Json& token, const std::optional<core::Json>& pixel_data) {
  const std::string text = token.is_string() ? token.get<std::string>() : core::text_form(token);
  constexpr std::string_view USED = "Native media handoff token is invalid or has already been used.";
  // An empty, overlong, unknown or spent token gets the same message, so the answer does not tell
  // these cases apart.
  if (text.empty() || text.size() > MAX_HANDOFF_TOKEN_LENGTH) refuse(USED);
  Grant grant;
  {
    std::lock_guard hold(lock_);
    const auto found = by_token_.find(text);
    if (found == by_token_.end()) refuse(USED);
    // The grant leaves the list and the index in one locked step, so of two callers with the same
    // token one gets it and the other is refused. The list is erased before the index because
    // `found` holds the position. A refusal further down does not put the grant back: the user has
    // to repeat the gesture.
    grant = std::move(*found->second);
    grants_.erase(found->second);
    by_token_.erase(found);
  }
  // The end point counts as expired: a grant made at 100.0 with a lifetime of 60 is refused at
  // exactly 160.0. Expired grants are not swept; they stay until consumed, evicted or discarded.
  if (grant.expires_at <= monotonic_()) refuse("Native media handoff token has expired.");
  if (pixel_data && !grant.clipboard_pixels) refuse("File handoffs cannot accept clipboard image bytes.");

  core::Json result = core::Json::object();
  result["accepted"] = true;
  result["origin"] = grant.origin;
  result["intent"] = grant.intent;
  if (grant.clipboard_pixels) {
    // Without bytes the answer repeats the announced images and imports nothing. The token is
    // spent here as well.
    if (!pixel_data) {
      result["clipboard_pixels"] = true;
      core::Json files = core::Json::array();
      for (const auto& image : grant.pixels) {
        files.push_back({{"name", image.name}, {"media_kind", "image"}, {"size", image.size}});
      }
      result["files"] = std::move(files);
      return result;
    }
    std::vector<core::Json> published;
    try {
      published = publish_clipboard_pixels(grant.pixels, *pixel_data, importer_);
    } catch (const std::exception&) {
      std::throw_with_nested(NativeMediaHandoffError("Clipboard image import failed. Try pasting again."));
    }
    result["files"] = core::Json(published);
    return result;
  }

  // All files are checked before the first is imported or authorised, so one changed file refuses
  // the whole handoff and not just its own entry.
  for (const auto& file : grant.files) {
    if (!still_matches(file)) refuse("A native media handoff source changed before it was accepted.");
  }
  std::vector<fs::path> resolved;
  resolved.reserve(grant.files.size());
  for (const auto& file : grant.files) resolved.push_back(file.path);
  core::Json files = core::Json::array();
  if (grant.intent == "managed-copy") {
    if (!importer_) refuse("Managed native media import is unavailable.");
    std::vector<core::Json> imported;
    try {
      // Runs on the local grant without the lock, so a long copy does not hold up captures or a
      // discard on other threads.
      imported = importer_(resolved);
    } catch (const std::exception&) {
      std::throw_with_nested(NativeMediaHandoffError("Kiv could not publish the managed media copy."));
    }
    // Results are paired with files by position, so the counts must agree before either list is
    // indexed.
    if (imported.size() != grant.files.size()) refuse("Managed native media import returned an invalid result.");
    for (std::size_t i = 0; i < imported.size(); ++i) {
      if (!valid_import_entry(imported[i])) refuse("Managed native media import returned an invalid result.");
      const auto& file = grant.files[i];
      files.push_back(imported_entry(imported[i], file.name, file.media_kind, file.size));
    }
  } else {
    // Linking copies nothing: the trust store is given the resolved paths and returns the text the
    // page will use for each. The entries are read by position, and at() throws if the store
    // returned fewer than were sent.
    const std::vector<std::string> portable = source_trust_.authorize(resolved);
    for (std::size_t i = 0; i < grant.files.size(); ++i) {
      const auto& file = grant.files[i];
      files.push_back({{"path", portable.at(i)},
                       {"name", file.name},
                       {"media_kind", file.media_kind},
                       {"size", file.size},
                       {"source_kind", "linked"}});
    }
  }
  result["files"] = std::move(files);
  return result;
}

void NativeMediaHandoffBroker::discard_pending() {
  std::lock_guard hold(lock_);
  // Raised under the same lock as the clearing, so a capture under way is either cleared with the
  // rest or sees the new number when it registers.
  ++generation_;
  grants_.clear();
  by_token_.clear();
}

std::int64_t NativeMediaHandoffBroker::document_generation() const {
  // Meant to be read before a gesture is gathered and passed back as expected_generation, so that
  // a discard in between is noticed.
  std::lock_guard hold(lock_);
  return generation_;
}

core::Json validate_pixel_payload(const core::Json& value) {
  if (!value.is_array() || value.empty() || value.size() > MAX_NATIVE_MEDIA_HANDOFF_FILES) {
    throw ValueError("Clipboard image bytes are missing or invalid.");
  }
  core::Json out = core::Json::array();
  std::size_t total = 0;
  for (const auto& item : value) {
    const core::Json* name = member(item, "name");
    const core::Json* data = member(item, "data_base64");
    // Exactly the two expected members are allowed; an item with a third is refused and not
    // trimmed.
    if (!item.is_object() || item.size() != 2 || name == nullptr || data == nullptr || !name->is_string() ||
        name->get<std::string>().empty() ||
        core::code_point_length(name->get<std::string>()) > MAX_CLIPBOARD_IMAGE_NAME_LENGTH || !data->is_string()) {
      throw ValueError("Clipboard image payload is invalid.");
    }
    const auto& text = data->get_ref<const std::string&>();
    // The limit covers the encoded text of all images together. Base64 takes 4 characters for 3
    // bytes, so 3000 bytes of image count as 4000 here. The sum is tested after each item, before
    // its text is copied.
    total += text.size();
    if (total > MAX_PIXEL_ENCODED_BYTES) {
      throw ValueError("This clipboard image is too large. Save it as a file and drop it into Kiv.");
    }
    for (const char c : text) {
      // Rules out non-ASCII text only. Whether the rest is proper Base64 is decided by the strict
      // decoder in publish_clipboard_pixels.
      if (static_cast<unsigned char>(c) >= 0x80) throw ValueError("Clipboard image bytes must use base64 encoding.");
    }
    out.push_back({{"name", *name}, {"data_base64", *data}});
  }
  return out;
}

std::vector<core::Json> publish_clipboard_pixels(const std::vector<NativeMediaHandoffBroker::ClipboardPixels>& files,
                                                 const core::Json& payload, const ManagedCopyImporter& importer) {
  const core::Json items = validate_pixel_payload(payload);
  constexpr std::string_view MISMATCH = "Clipboard image does not match its native gesture.";
  if (!importer || items.size() != files.size()) throw ValueError(std::string(MISMATCH));
  // Declared before the loop and kept to the end of the function, because the importer reads the
  // files from this folder after the loop.
  const core::TemporaryFolder scratch("kiv-clipboard-pixels-", "Could not create a private folder");
  std::vector<fs::path> written;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& item = items[i];
    // Images are paired by position: the same names in another order are refused.
    if (item.at("name").get<std::string>() != files[i].name) throw ValueError(std::string(MISMATCH));
    const auto bytes = core::base64_decode_strict(item.at("data_base64").get<std::string>());
    if (!bytes) throw ValueError("Clipboard image bytes are invalid.");
    // The decoded length must equal the size announced with the paste, so 1020 bytes for an
    // announced 1024 are refused, as is an empty image.
    if (bytes->empty() || static_cast<std::int64_t>(bytes->size()) != files[i].size) {
      throw ValueError(std::string(MISMATCH));
    }
    // The format comes from the bytes, never from the announced name, and
    // the declared size is held to the image limit before any decoder runs.
    const auto header = image_io::read_image_header_from_bytes(*bytes);
    const std::string extension = header ? clipboard_image_extension(header->format) : std::string();
    if (extension.empty()) throw ValueError("Clipboard image format is unsupported.");
    image_io::validate_supported_image_size(header->width, header->height);
    // The name is built from the position, giving clipboard-1.png, clipboard-2.jpg and so on. Two
    // images with the same announced name therefore do not overwrite each other, and no announced
    // name becomes part of a path.
    const fs::path target = scratch.path() / ("clipboard-" + std::to_string(i + 1) + "." + extension);
    // Written before the read that follows, whose result is dropped: that call matters for the
    // exception it raises on a file it cannot read, which stops the paste before the import.
    core::write_file_atomic(target, *bytes);
    (void)image_io::read_source(target);
    written.push_back(target);
  }
  // Called once, after the last image has passed its checks, so a bad second image does not leave
  // the first one imported.
  std::vector<core::Json> imported = importer(written);
  constexpr std::string_view INVALID = "Clipboard image import returned an invalid result.";
  if (imported.size() != files.size()) throw ValueError(std::string(INVALID));
  std::vector<core::Json> out;
  for (std::size_t i = 0; i < imported.size(); ++i) {
    if (!valid_import_entry(imported[i])) throw ValueError(std::string(INVALID));
    // The announced name and size serve as fallbacks; the kind is fixed, since only image formats
    // get past the header check.
    out.push_back(imported_entry(imported[i], files[i].name, "image", files[i].size));
  }
  return out;
}

}  // namespace tessary::desktop
