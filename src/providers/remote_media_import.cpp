#include "providers/remote_media_import.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/byte_encoding.hpp"
#include "core/digest.hpp"
#include "core/durability_batch.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/logging.hpp"
#include "core/text_rules.hpp"
#include "image_io/container_metadata.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_header.hpp"
#include "storage/cache_store.hpp"

namespace tessary::providers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ACCEPT = "image/png,image/jpeg,image/webp,image/tiff";
constexpr std::string_view DEFAULT_NAME = "Weave image";
constexpr std::size_t MAX_NAME_CHARACTERS = 180;

[[noreturn]] void fail(const char* code, const std::string& message) { throw RemoteMediaImportError(code, message); }
[[noreturn]] void fail_download() { fail("download_failed", "The Weave image could not be downloaded securely."); }
[[noreturn]] void fail_too_large() { fail("image_too_large", "The Weave image exceeds the 64 MB import limit."); }
[[noreturn]] void fail_invalid_image() { fail("invalid_image", "The Weave download was not a safe supported image."); }

std::string allowed_host(const net::HttpClient& http) {
  return core::ascii_lower(net::parse_url(http.endpoints().origins.weave_media).host);
}

// The address to request for `url` (resolved against `base` when given),
// rebuilt from what the client's parser read: "https://", the host and port
// as written, the path ("/" at least) and the query, never a fragment.
std::string checked_url(const std::string& url, const std::string& host, const std::string* base = nullptr) {
  net::UrlParts parts;
  try {
    parts = net::parse_url(core::strip_text(url), base);
  } catch (const ValueError&) {
    fail("invalid_url", "The Weave image URL is invalid.");
  }
  // The parser keeps a host of non-ASCII characters as it was written; no
  // such host is reviewed, whatever it would fold or convert to.
  const bool ascii_host = std::all_of(parts.host.begin(), parts.host.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F;
  });
  if (parts.scheme != "https" || !ascii_host || parts.host != host || parts.has_credentials() ||
      !(parts.port.empty() || parts.port == "443")) {
    fail("unapproved_host", fmt::format("Only reviewed HTTPS {} images can be imported from Weave.", host));
  }
  std::string rebuilt = "https://" + parts.host;
  if (!parts.port.empty()) rebuilt += ":" + parts.port;
  rebuilt += parts.path;
  if (!parts.query.empty()) rebuilt += "?" + parts.query;
  return rebuilt;
}

// The bytes of one download, hashed as they arrive.
struct Body {
  std::string bytes;
  core::Sha256 digest;
};

// Checks the head of a 2xx answer: an image type, a declared length within
// the limit. Room is made for the body.
void check_head(const std::vector<net::HttpHeader>& headers, Body& body) {
  const std::string type = net::header_value(headers, "content-type").value_or("");
  if (!core::ascii_lower(core::strip_text(std::string_view(type).substr(0, type.find(';')))).starts_with("image/")) {
    fail("not_an_image", "The Weave media response was not an image.");
  }
  if (const auto length = net::header_value(headers, "content-length")) {
    const auto declared = core::ascii_digits_saturated(core::strip_text(*length));
    if (!declared) fail_download();
    if (*declared > MAX_WEAVE_MEDIA_BYTES) fail_too_large();
    body.bytes.reserve(static_cast<std::size_t>(*declared));
  }
}

// The body of the image at the checked address `first`, redirects followed
// by hand within the image's time.
std::string download(const net::HttpClient& http, const std::string& first, const std::string& host,
                     const WeaveImportLimits& limits, std::string& digest) {
  Body body;
  net::Download answer;
  try {
    answer = http.download(
        first, {.headers = {{"Accept", std::string(ACCEPT)}},
                .connect_timeout_seconds = std::min(limits.connect_timeout_seconds, limits.image_timeout_seconds),
                .inactivity_timeout_seconds = limits.idle_timeout_seconds,
                .total_timeout_seconds = limits.image_timeout_seconds,
                // A backstop only: the count below refuses first, with the user's message.
                .max_bytes = static_cast<std::size_t>(MAX_WEAVE_MEDIA_BYTES) + (std::size_t{1} << 20),
                .max_redirects = MAX_WEAVE_REDIRECTS,
                .check_hop = [&host](const std::string& location,
                                     const std::string& from) { return checked_url(location, host, &from); },
                .direct = true,
                .on_head = [&body](int, const std::vector<net::HttpHeader>& headers) { check_head(headers, body); },
                .on_body =
                    [&body](std::string_view piece) {
                      if (body.bytes.size() + piece.size() > MAX_WEAVE_MEDIA_BYTES) fail_too_large();
                      body.bytes.append(piece);
                      body.digest.update(piece);
                    }});
  } catch (const RemoteMediaImportError&) {
    throw;
  } catch (const net::RedirectError&) {
    fail("redirect_rejected", "The Weave image redirected too many times.");
  } catch (const net::ResponseTooLargeError&) {
    fail_too_large();
  } catch (const Error&) {
    // Resolving, connecting, TLS, a time-out, a body cut short, an address
    // the client refuses.
    fail_download();
  }
  if (!answer.ok()) fail_download();
  if (body.bytes.empty()) fail("empty_image", "The Weave image download was empty.");
  digest = body.digest.hex_digest();
  return std::move(body.bytes);
}

// Walks a PNG's chunks from the signature to IEND, each chunk's CRC checked.
bool png_structure_holds(std::string_view bytes) {
  constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
  if (!bytes.starts_with(signature)) return false;
  std::size_t at = signature.size();
  bool first = true;
  while (bytes.size() - at >= 12) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    const auto be32 = [&](std::size_t i) { return byte(i) << 24 | byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3); };
    const std::uint64_t length = be32(at);
    if (length > bytes.size() - at - 12) return false;
    const std::string_view type_and_data = bytes.substr(at + 4, 4 + static_cast<std::size_t>(length));
    if (first != (type_and_data.substr(0, 4) == "IHDR")) return false;
    first = false;
    if (core::crc32_update(0, type_and_data) != be32(at + 8 + static_cast<std::size_t>(length))) return false;
    if (type_and_data.substr(0, 4) == "IEND") return true;
    at += 12 + static_cast<std::size_t>(length);
  }
  return false;
}

struct CheckedImage {
  std::string suffix;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The image the bytes hold, its structure read to its end.
CheckedImage check_image(std::string_view bytes) {
  std::optional<image_io::ImageHeader> header;
  try {
    header = image_io::read_image_header_from_bytes(bytes);
  } catch (const std::exception&) {
    fail_invalid_image();
  }
  if (!header || header->width < 0 || header->height < 0) fail_invalid_image();
  if (header->width > 0 && header->height > image_io::IMAGE_DECOMPRESSION_GUARD_PIXELS / header->width) {
    fail_invalid_image();
  }
  static constexpr std::pair<std::string_view, std::string_view> SUFFIXES[] = {
      {"JPEG", ".jpg"}, {"PNG", ".png"}, {"TIFF", ".tiff"}, {"WEBP", ".webp"}};
  const auto* known = std::find_if(std::begin(SUFFIXES), std::end(SUFFIXES),
                                   [&](const auto& entry) { return entry.first == header->format; });
  if (known == std::end(SUFFIXES) || header->width < 1 || header->height < 1) {
    fail("unsupported_image", "The Weave image format is not supported by Kiv.");
  }
  // A TIFF's directory was read with its header; the other formats are
  // walked to their last chunk or marker.
  const bool whole = header->format == "PNG"    ? png_structure_holds(bytes)
                     : header->format == "TIFF" ? true
                                                : image_io::screen_container_metadata(bytes).has_value();
  if (!whole) fail_invalid_image();
  return {std::string(known->second), header->width, header->height};
}

void write_bytes_to(const fs::path& temporary, std::string_view bytes) {
  core::UniqueFd fd = core::open_file(temporary, O_WRONLY | O_TRUNC | O_NOFOLLOW);
  core::write_all(fd.get(), bytes);
  fd.close();
}

// Stores the image and its sidecar once; the image's path. A failure takes
// back an image this call published, so a failed item leaves nothing.
fs::path store_image(const storage::CacheStore& store, const std::string& key, const std::string& suffix,
                     std::string_view bytes, const std::string& name) {
  storage::CacheWriteResult image;
  try {
    image = store.write_with_status(key, suffix, [&](const fs::path& temporary) { write_bytes_to(temporary, bytes); });
    const std::string sidecar = core::to_compact_json(core::Json{{"original_filename", name}});
    (void)store.write_with_status(key, ".json", [&](const fs::path& temporary) { write_bytes_to(temporary, sidecar); });
  } catch (const std::exception& error) {
    core::log_warning(fmt::format("Weave import: the image could not be stored: {}", error.what()));
    if (image.created) {
      try {
        (void)store.purge_artifacts({{key, suffix}});
      } catch (const std::exception& undo) {
        core::log_warning(fmt::format("Weave import: a partly stored image stays: {}", undo.what()));
      }
    }
    fail_download();
  }
  return image.path;
}

std::string member_text(const core::Json& item, const char* name) {
  const auto* found = core::find_member(item, name);
  if (found == nullptr || found->is_null()) return {};
  return found->is_string() ? found->get<std::string>() : core::text_form(*found);
}

core::Json import_item(const net::HttpClient& http, const std::string& host, const storage::CacheStore& store,
                       const core::Json& item, const std::string& source_id, const WeaveImportLimits& limits) {
  if (source_id.empty()) fail("invalid_source", "The Weave image has no source node id.");
  const std::string first = checked_url(member_text(item, "url"), host);
  std::string digest;
  const std::string bytes = download(http, first, host, limits, digest);
  const CheckedImage image = check_image(bytes);
  const auto name_member = item.find("name");
  const std::string name = weave_media_name(name_member == item.end() ? nullptr : &*name_member, image.suffix);
  const fs::path path = store_image(store, digest, image.suffix, bytes, name);
  return core::Json{{"source_id", source_id},
                    {"path", path.string()},
                    {"name", name},
                    {"size_bytes", static_cast<std::int64_t>(bytes.size())},
                    {"width", image.width},
                    {"height", image.height},
                    {"source_kind", "imported"}};
}

}  // namespace

std::string weave_media_name(const core::Json* name, const std::string& suffix) {
  std::string text(DEFAULT_NAME);
  if (name != nullptr && !name->is_null()) text = name->is_string() ? name->get<std::string>() : core::text_form(*name);
  // The last path component ("a/b/" names "b").
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  if (const auto slash = text.rfind('/'); slash != std::string::npos) text.erase(0, slash + 1);
  text = core::strip_text(text);
  std::erase(text, '\0');
  // The stem: before the last dot, unless the dot begins or ends the name.
  const auto dot = text.rfind('.');
  if (dot != std::string::npos && dot > 0 && dot + 1 < text.size()) text.erase(dot);
  std::string stem = core::strip_text(text);
  if (stem.empty()) stem = DEFAULT_NAME;
  return core::cut_code_points(stem, MAX_NAME_CHARACTERS) + suffix;
}

core::Json import_weave_media(const core::Json& items, const fs::path& uploads_root, const net::HttpClient* http,
                              const WeaveImportLimits& limits) {
  if (!items.is_array()) fail("invalid_request", "Weave media items must be a list.");
  if (items.size() > MAX_WEAVE_MEDIA_ITEMS) {
    fail("too_many_items", "A Weave paste can import at most 20 remote images.");
  }
  // Refused whole, before anything is fetched.
  for (const auto& item : items) {
    if (!item.is_object()) fail("invalid_request", "Weave media items must be objects.");
  }
  std::optional<net::HttpClient> own;
  if (http == nullptr) http = &own.emplace(net::Endpoints::compiled_in());
  const std::string host = allowed_host(*http);
  const storage::CacheStore store(uploads_root);

  core::Json imported = core::Json::array();
  core::Json failed = core::Json::array();
  // The images and sidecars are published unsynced and made durable
  // together before the answer, instead of two syncs per file.
  core::DurabilityBatch batch;
  const core::DurabilityBatchScope scope(&batch);
  for (const auto& item : items) {
    const std::string source_id = core::strip_text(member_text(item, "source_id"));
    try {
      imported.push_back(import_item(*http, host, store, item, source_id, limits));
    } catch (const RemoteMediaImportError& error) {
      failed.push_back(core::Json{{"source_id", source_id}, {"code", error.code()}, {"message", error.what()}});
    }
  }
  batch.commit();
  return core::Json{{"imported", std::move(imported)}, {"failed", std::move(failed)}};
}

}  // namespace tessary::providers
