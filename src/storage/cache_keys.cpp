/*
 * Turns inputs into 64-digit hex keys along two paths. The key builders collect their arguments in
 * a named mapping and pass it to `core::semantic_digest`, while `sha256_file` feeds a file's raw
 * bytes to a running hash. Nothing is kept between calls, so a key depends on the arguments, or on
 * the bytes read.
 */
#include "storage/cache_keys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/canonical.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"

namespace tessary::storage {

namespace {

// Mappings come in two representations and both are tested. Null gives false, so the caller tests
// for it separately.
bool is_empty_mapping(const core::Value& value) {
  if (const auto* mapping = value.get_if<core::Mapping>()) return mapping->items.empty();
  if (const auto* frozen = value.get_if<core::FrozenDict>()) return frozen->empty();
  return false;
}

// Keeps order and duplicates. The first malformed hash throws, before any digest is computed.
core::Tuple checked_hashes(const std::vector<std::string>& hashes) {
  core::Tuple out;
  out.items.reserve(hashes.size());
  for (const auto& hash : hashes) out.items.emplace_back(validate_digest(hash));
  return out;
}

// The largest buffer a single read uses; a bigger chunk size gives the same
// digest without reserving absurd amounts of memory.
constexpr std::int64_t MAX_READ_BUFFER = 16 * 1024 * 1024;

}  // namespace

// Uppercase hex fails, so a digest has one accepted spelling. `CacheStore::path_for` relies on
// this check before it cuts folder names from the key: "ab12..." goes below "ab/12/".
bool is_valid_digest(std::string_view value) noexcept {
  return value.size() == 64 && std::all_of(value.begin(), value.end(),
                                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string validate_digest(std::string_view value) {
  if (!is_valid_digest(value)) throw ValueError("Cache keys must be lowercase SHA256 values");
  return std::string(value);
}

std::string build_cache_key(std::string_view node_type, std::string_view implementation_version,
                            const core::Value& resolved_params, const core::Value& override_mapping,
                            const std::vector<std::string>& upstream_hashes,
                            const std::vector<std::string>& asset_hashes, const core::Value& tool_versions,
                            std::int64_t schema_version) {
  if (node_type.empty() || implementation_version.empty() || schema_version <= 0) {
    throw ValueError("Cache key identity fields cannot be empty");
  }
  core::Tuple upstream = checked_hashes(upstream_hashes);
  core::Tuple assets = checked_hashes(asset_hashes);
  core::Mapping identity;
  identity.items.reserve(8);
  identity.set("assets", std::move(assets));
  identity.set("implementation_version", implementation_version);
  identity.set("node_type", node_type);
  // Null, an empty Mapping and an empty FrozenDict all become the same empty Mapping, so a node
  // without overrides gets one key however the absence is expressed.
  identity.set("override", override_mapping.is_null() || is_empty_mapping(override_mapping)
                               ? core::Value(core::Mapping{})
                               : override_mapping);
  identity.set("params", resolved_params);
  identity.set("schema_version", schema_version);
  identity.set("tools", tool_versions.is_null() ? core::Value(core::Mapping{}) : tool_versions);
  identity.set("upstream", std::move(upstream));
  return core::semantic_digest(core::Value(std::move(identity)));
}

std::string build_state_key(const core::Value& value, std::int64_t schema_version) {
  core::Mapping identity;
  identity.items.reserve(3);
  // The "kind" member keeps this identity apart from a render key's, even for the same value and
  // schema version.
  identity.set("kind", "state");
  identity.set("schema_version", schema_version);
  identity.set("value", value);
  return core::semantic_digest(core::Value(std::move(identity)));
}

std::string build_render_key(const core::Value& value, const core::Value& tool_versions,
                             std::string_view algorithm_version, std::int64_t schema_version) {
  if (algorithm_version.empty()) throw ValueError("Render algorithm version cannot be empty");
  core::Mapping identity;
  identity.set("algorithm_version", algorithm_version);
  identity.set("kind", "render");
  identity.set("schema_version", schema_version);
  // Null is not replaced by an empty mapping here, unlike in `build_cache_key`.
  identity.set("tools", tool_versions);
  identity.set("value", value);
  return core::semantic_digest(core::Value(std::move(identity)));
}

std::string sha256_file(const std::filesystem::path& path, std::int64_t chunk_size) {
  // A zero-sized read returns 0, which the loop below would take for the end of the file.
  if (chunk_size <= 0) throw ValueError("Hash chunk size must be positive");
  core::UniqueFd fd = core::open_file(path, O_RDONLY);
  // The default 1048576 is used as given; 67108864 is cut to 16777216.
  std::string buffer(static_cast<std::size_t>(std::min(chunk_size, MAX_READ_BUFFER)), '\0');
  core::Sha256 hash;
  for (;;) {
    ssize_t got;
    // A read interrupted by a signal is repeated; the hash has not been touched.
    do {
      got = ::read(fd.get(), buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) raise_os_error(errno, "read " + path.string());
    if (got == 0) break;
    // A read may fill only part of the buffer, so just `got` bytes count; the rest is left from
    // earlier reads.
    hash.update(buffer.data(), static_cast<std::size_t>(got));
  }
  return hash.hex_digest();
}

}  // namespace tessary::storage
