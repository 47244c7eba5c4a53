// cache_keys.hpp — the names of content-addressed cache entries.
//
// Every cache entry is named by a 64-digit lowercase SHA-256 hex key. Keys of
// computed results are semantic digests (canonical.hpp) of a small mapping
// that holds everything the result depends on, so equal inputs meet in the
// cache and any change of input, version or schema gives a new key:
// - `build_cache_key`: one node output (node type, implementation version,
//   parameters, per-item override, upstream content hashes in order, asset
//   hashes, tool versions, key schema);
// - `build_state_key`: a plain state value;
// - `build_render_key`: a rendered form of a value (tools and algorithm).
// Keys of file contents are `sha256_file`, streamed in chunks so large files
// never sit whole in memory. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace tessary::storage {

// True for exactly 64 characters of 0-9 and a-f.
bool is_valid_digest(std::string_view value) noexcept;

// Returns `value` unchanged when it is a valid key, else ValueError
// "Cache keys must be lowercase SHA256 values".
std::string validate_digest(std::string_view value);

// The key of one node output. An absent (null) or empty `override_mapping`
// and an absent (null) `tool_versions` count as empty mappings; the other
// values enter the key unchanged. The order of the hashes counts.
// ValueError "Cache key identity fields cannot be empty" for an empty node type
// or implementation version or a schema version below 1; every hash is checked
// with `validate_digest`.
std::string build_cache_key(std::string_view node_type, std::string_view implementation_version,
                            const core::Value& resolved_params, const core::Value& override_mapping,
                            const std::vector<std::string>& upstream_hashes,
                            const std::vector<std::string>& asset_hashes = {},
                            const core::Value& tool_versions = core::Value(), std::int64_t schema_version = 1);

std::string build_state_key(const core::Value& value, std::int64_t schema_version = 1);

// ValueError "Render algorithm version cannot be empty" for an empty
// `algorithm_version`.
std::string build_render_key(const core::Value& value, const core::Value& tool_versions,
                             std::string_view algorithm_version, std::int64_t schema_version = 1);

inline constexpr std::int64_t DEFAULT_HASH_CHUNK_SIZE = 1048576;

// Lowercase hex SHA-256 of the file's bytes, read `chunk_size` bytes at a time.
// ValueError "Hash chunk size must be positive" for a chunk size below 1;
// errors opening or reading the file propagate as OS errors.
std::string sha256_file(const std::filesystem::path& path, std::int64_t chunk_size = DEFAULT_HASH_CHUNK_SIZE);

}  // namespace tessary::storage
