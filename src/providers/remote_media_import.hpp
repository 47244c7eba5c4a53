// remote_media_import.hpp — images pasted from a Weave workspace, downloaded
// once, checked and kept as local uploads.
//
// A paste names images on Weave's media host; `import_weave_media` fetches
// each one over HTTPS from that one host (the endpoints' `weave_media`
// origin) and stores it in the uploads store, so the pasted nodes refer to
// local files. Every address, the first and each redirect target, is read by
// the client's own URL parser (net::parse_url) and must be https on the
// allowed host, port 443 or none, without user information and with an ASCII
// host; what is requested is rebuilt from what the parser read. Redirects
// are followed by hand, at most MAX_WEAVE_REDIRECTS, each target checked
// before it is requested. Requests never go through a proxy named by the
// environment, and one image has WeaveImportLimits::image_timeout_seconds in
// all, redirects included.
//
// A download is checked from its head before its body is read (status, an
// "image/" type, the declared length) and counted as it arrives (at most
// MAX_WEAVE_MEDIA_BYTES); the bytes are then checked as an image: a JPEG,
// PNG, TIFF or WebP file whose structure reads to its end (a PNG's chunk
// checksums included) and whose size stays within the decoder's pixel limit.
//
// Stored form: the image is the write-once artifact "<sha256><suffix>" of
// the uploads store (storage::CacheStore) and its sidecar "<sha256>.json"
// holds {"original_filename": <name>}, written once too, so the same bytes
// imported again keep their path and their first name. One import's files
// are made durable together (core::DurabilityBatch) before it answers.
//
// Request-level problems raise RemoteMediaImportError; an item's problem
// (its storage included) fails that item only, listed in "failed", and the
// items after it go on. A failed item leaves nothing in the store.
//
// Runs on the calling thread, items one after another; any number of
// imports may run at once (the store's locks keep one copy per content).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "net/http_client.hpp"

namespace tessary::providers {

inline constexpr std::size_t MAX_WEAVE_MEDIA_ITEMS = 20;
inline constexpr std::uint64_t MAX_WEAVE_MEDIA_BYTES = std::uint64_t{64} << 20;
inline constexpr int MAX_WEAVE_REDIRECTS = 3;

// A value error with a machine-readable code ("invalid_request",
// "download_failed", ...) beside its message.
class RemoteMediaImportError : public ValueError {
 public:
  RemoteMediaImportError(std::string code, const std::string& message) : ValueError(message), code_(std::move(code)) {}
  const char* kind() const noexcept override { return "RemoteMediaImportError"; }
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

// How long the download of one image may take; tests shorten them.
struct WeaveImportLimits {
  double connect_timeout_seconds = 10.0;
  // No byte received for this long ends the download.
  double idle_timeout_seconds = 30.0;
  // The whole download of one image, its redirects included.
  double image_timeout_seconds = 120.0;
};

// Imports the pasted `items` (a JSON list of objects with "source_id", "url"
// and an optional "name") into the uploads store at `uploads_root`, through
// `http` or, when none is given, a client of the compiled-in endpoints.
// Returns {"imported": [...], "failed": [...]} in the items' order: each
// imported entry {"source_id", "path", "name", "size_bytes", "width",
// "height", "source_kind": "imported"}, each failed one {"source_id",
// "code", "message"}. Raises RemoteMediaImportError "invalid_request" when
// the items are not a list or one of them is not an object, and
// "too_many_items" beyond MAX_WEAVE_MEDIA_ITEMS, before anything is fetched.
core::Json import_weave_media(const core::Json& items, const std::filesystem::path& uploads_root,
                              const net::HttpClient* http = nullptr, const WeaveImportLimits& limits = {});

// The display name an item's `name` gives an image of `suffix` (".png" ...):
// its last path component without NUL characters, the stem of that (before
// its last extension) trimmed and cut to 180 characters, then `suffix`;
// "Weave image" stands for a missing or empty stem.
std::string weave_media_name(const core::Json* name, const std::string& suffix);

}  // namespace tessary::providers
