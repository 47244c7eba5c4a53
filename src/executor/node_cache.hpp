// node_cache.hpp — the node output cache: keys of invocations, state hashes
// of output items, and the entries themselves.
//
// Every invocation of a cacheable node has a cache key: the semantic digest
// of its node type and implementation version, its resolved parameters (with
// the node's generation nonce), its per-item override, the state hashes of
// the items it receives, digests of the outside files it reads, the versions
// of outside tools and the key schema (3). Before a handler runs, the
// executor looks the key up; after it runs, the named outputs are written
// under it in an envelope {"__fennow_node_cache__": {"format_version": 1,
// "implementation_version", "node_type", "schema_version": 3}, "outputs"}
// as typed JSON (node_cache_format.hpp), in `<key><cache_suffix>` of the
// node-cache store. Re-running an unchanged branch reuses results instead of
// computing or paying again.
//
// Each output item then gets a state hash derived from the key (or, for a
// source node, from the content of what it loaded), which enters the keys of
// the nodes below. So that paid results computed under the older key schemes
// are not paid twice, items also carry two compatibility hashes and paid
// invocations two compatibility keys (schema 3 over generation-0 hashes,
// schema 2 over generation-1 hashes), probed on a miss and promoted to the
// current key.
//
// An item that wrote files for the user (an export) has them named in its
// envelope ("exported_files"): the entry serves only while every one still
// exists, so a run after the user moved an exported file away writes it
// again instead of reporting it cached.
//
// Loading never fails for a bad entry: a missing, unreadable, foreign,
// outdated, incomplete or mismatched entry is a miss, and so is an entry
// whose image records, files or exported files no longer exist (purged or
// deleted), so no dangling value is handed downstream. Writing replaces any
// older entry of the key atomically.
//
// `NodeCache` only refers to the store; the store's own locks make loads and
// writes safe from any thread and process. The key functions are pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "executor/execution_records.hpp"
#include "executor/item_rows.hpp"
#include "graph/graph_payload.hpp"
#include "graph/node_definition.hpp"
#include "storage/cache_store.hpp"

namespace tessary::executor {

inline constexpr std::int64_t NODE_CACHE_SCHEMA_VERSION = 3;
inline constexpr std::int64_t LEGACY_NODE_CACHE_SCHEMA_VERSION = 2;
inline constexpr std::int64_t NODE_CACHE_FORMAT_VERSION = 1;
inline constexpr std::string_view NODE_CACHE_ENVELOPE_KEY = "__fennow_node_cache__";
// The parameter under which a node's generation nonce enters its keys.
inline constexpr std::string_view GENERATION_NONCE_PARAM = "__generation_nonce__";

// ---------------------------------------------------------------------------
// Keys

struct CacheKey {
  std::string key;
  bool exact = true;  // false when asset digests were left out
};

struct CacheKeyOptions {
  // Whether the digests the definition's asset hasher makes of (params,
  // inputs) enter the key. An estimate that does not know every input leaves
  // them out, and the key is then not exact.
  bool include_assets = true;
  // The key schema: NODE_CACHE_SCHEMA_VERSION, or the legacy one of a
  // compatibility key.
  std::int64_t schema_version = NODE_CACHE_SCHEMA_VERSION;
  // The node's generation nonce; a non-empty one adds "__generation_nonce__"
  // to the parameters. Must outlive the call.
  std::string_view generation_nonce = {};
};

// The key of one invocation (see the options). ValueError "Cache keys must be
// lowercase SHA256 values" for a malformed upstream or asset digest.
CacheKey cache_key(const graph::NodeDefinition& definition, const core::Mapping& params,
                   const std::optional<core::Value>& override_entry, const std::vector<std::string>& upstream,
                   const core::Mapping& inputs, const CacheKeyOptions& options = {});

struct ItemParameters {
  core::Mapping params;                       // resolved
  std::optional<core::Value> override_entry;  // the node's overrides entry of the item key
};

// The item's parameters: the node's parameters resolved with its override
// entry for the item key, then with the driven values of exposed-parameter
// ports laid over (so they win over both, and are checked like any
// parameter). The errors of `resolve_params`.
ItemParameters item_override(const graph::NodeDefinition& definition, const graph::GraphNode& node,
                             const std::optional<std::string>& item_key, const core::Mapping& driven);

// The state hash of output item `index` on `port` of an invocation with key
// `key`. With a source digest (source mode, a value with content), the hash
// depends only on the node type, version, tools, port and that digest, so
// two sources that load the same content feed identical hashes downstream.
std::string state_hash(std::string_view key, std::string_view port, std::int64_t index,
                       const std::optional<std::string>& source_digest, const graph::NodeDefinition& definition);
// The same in the older (schema 1) form, over a compatibility key.
std::string legacy_state_hash(std::string_view key, std::string_view port, std::int64_t index,
                              const std::optional<std::string>& source_digest);

// The value's `content_sha256` (for a clip, its computed content digest) when
// it is 64 lowercase hex digits.
std::optional<std::string> content_digest(const core::Value& value);

// The state hashes of a row for the declared input ports, in declaration
// order (every item of a collected packet in order).
template <typename Item>
std::vector<std::string> input_hashes(const graph::NodeDefinition& definition, const Row<Item>& row);
// Whether `input_hashes(definition, row)` would equal `hashes`, without
// building them.
template <typename Item>
bool input_hashes_equal(const graph::NodeDefinition& definition, const Row<Item>& row,
                        const std::vector<std::string>& hashes);
// The same with compatibility hash `generation` (0 or 1).
template <typename Item>
std::vector<std::string> compatibility_input_hashes(const graph::NodeDefinition& definition, const Row<Item>& row,
                                                    int generation);

// The row's values by port: one value, or a tuple of values for a packet.
template <typename Item>
core::Mapping raw_inputs(const Row<Item>& row);

// (handler inputs, driven parameters): entries of exposed-parameter ports
// ("param__<name>") become parameter <name>.
std::pair<core::Mapping, core::Mapping> split_driven_inputs(const core::Mapping& values);

// The source file name of the first declared input whose row value is a
// single item with one.
template <typename Item>
std::optional<std::string> item_key(const graph::NodeDefinition& definition, const Row<Item>& row);

// Everything one invocation of a run row is identified by, formed in the
// order the executor needs: item key, raw inputs split into inputs and driven
// parameters, the item's parameters, the current key and the two
// compatibility keys.
struct InvocationKeys {
  std::optional<std::string> item_key;
  core::Mapping inputs;
  ItemParameters parameters;
  std::vector<std::string> upstream;
  std::string key;
  std::array<std::string, 2> compatibility_keys;
};
InvocationKeys invocation_keys(const graph::NodeDefinition& definition, const graph::GraphNode& node,
                               const Row<RuntimeItem>& row);

// ---------------------------------------------------------------------------
// Entries

struct CacheLookup {
  std::optional<core::Mapping> outputs;      // the named outputs, or a miss
  std::optional<std::string> promoted_from;  // the compatibility key of the hit
};

// One entry as stored: the named outputs and the files its item exported.
struct StoredEntry {
  core::Mapping outputs;
  std::vector<std::string> exported_files;
};

// True when every one of `files` is still a regular file (one stat each).
bool regular_files_exist(const std::vector<std::string>& files);

struct CacheLoadOptions {
  // Complete records written with fewer fields from their declared defaults
  // (entries of an older key schema, found through compatibility keys).
  bool migrate = false;
};

struct CacheLookupOptions {
  // Write a compatibility hit under the current key at once, so the next
  // lookup finds it there.
  bool promote = false;
};

class NodeCache {
 public:
  explicit NodeCache(const storage::CacheStore& store) noexcept : store_(store) {}

  const storage::CacheStore& store() const noexcept { return store_; }

  // The named outputs under `key`, or a miss.
  std::optional<core::Mapping> cache_load(const graph::NodeDefinition& definition, std::string_view key,
                                          const CacheLoadOptions& options = {}) const;
  // The same with the files the entry's item exported.
  std::optional<StoredEntry> cache_load_entry(const graph::NodeDefinition& definition, std::string_view key,
                                              const CacheLoadOptions& options = {}) const;

  // Writes the named outputs under `key`, with the files the item exported,
  // replacing an older entry; nothing for a non-cacheable definition.
  // CacheFormatError "Cached {type} is missing field {field}" or "Node output
  // cannot be stored in the cache"; store errors propagate.
  void cache_write(const graph::NodeDefinition& definition, std::string_view key, const core::Mapping& outputs,
                   const std::vector<std::string>& exported_files = {}) const;

  // The current key, then — for paid definitions only — the compatibility
  // keys (one equal to the current key skipped) with migration.
  CacheLookup cache_lookup(const graph::NodeDefinition& definition, std::string_view key,
                           const std::array<std::string, 2>& compatibility_keys,
                           const CacheLookupOptions& options = {}) const;

 private:
  const storage::CacheStore& store_;
};

}  // namespace tessary::executor
