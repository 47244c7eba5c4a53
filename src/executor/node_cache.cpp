/*
 * Derives the keys under which a node invocation's outputs are cached, and reads and writes the
 * entries stored under them. invocation_keys takes a row through its stages: raw values, the split
 * into inputs and driven parameters, the item's override, the upstream hashes, and last the
 * current key with its two compatibility keys. cache_lookup then tries the current key and, for
 * paid nodes, the compatibility keys. A load treats a damaged, outdated or incomplete entry as a
 * miss, while a write throws when the outputs cannot be stored. Item state hashes tie the two
 * halves together, since the hashes of one node's outputs enter the keys of the nodes that consume
 * them.
 */
#include "executor/node_cache.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/durability_batch.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/value_shapes.hpp"
#include "executor/executor_errors.hpp"
#include "executor/node_cache_format.hpp"
#include "executor/output_shaping.hpp"
#include "media/clip.hpp"
#include "storage/cache_keys.hpp"

namespace tessary::executor {

using core::Mapping;
using core::Value;

namespace {

Mapping state_fields(std::initializer_list<std::pair<const char*, Value>> entries) {
  Mapping fields;
  fields.items.reserve(entries.size());
  for (const auto& [key, value] : entries) fields.set(key, value);
  return fields;
}

// Goes into both the cache key and the content-based state hash, so a changed tool version changes
// a node's own key and what its consumers see as input.
Value tool_versions(const graph::NodeDefinition& definition) { return Value(definition.fields().tool_versions); }

// Follows the declared port order, not the order of the row, and flattens packets: a packet with
// hashes h1, h2 on the first port and an item h3 on the second give h1, h2, h3. A row entry for a
// port that is not declared, such as an exposed parameter, adds no hash; its value reaches the key
// through the parameters.
template <typename Item, typename Hash>
std::vector<std::string> hashes_of(const graph::NodeDefinition& definition, const Row<Item>& row, Hash hash) {
  std::vector<std::string> hashes;
  for (const auto& port : definition.inputs()) {
    const RowEntry<Item>* entry = find_entry(row, port.name());
    if (entry == nullptr) continue;
    if (entry->is_packet()) {
      for (const auto& item : entry->packet()) hashes.push_back(hash(item));
    } else {
      hashes.push_back(hash(entry->item()));
    }
  }
  return hashes;
}

// True when every file the outputs stand for is still a regular file: one
// stat per file-backed value. A provisional file that no batch of this process
// holds counts as missing (its bytes may not have survived a crash), so the
// entry is a miss and the result is made, and stored, again.
bool files_exist(const Value& outputs) {
  for (const auto& path : file_backed_paths(outputs)) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || core::is_unconfirmed_file(info)) {
      return false;
    }
  }
  return true;
}

constexpr std::string_view EXPORTED_FILES_KEY = "exported_files";

// The files an envelope names as exported, or nothing when its member is not
// a list of texts (a damaged entry).
std::optional<std::vector<std::string>> envelope_exported_files(const Value& envelope) {
  std::vector<std::string> files;
  const Value* listed = core::mapping_entry(envelope, EXPORTED_FILES_KEY);
  // cache_write leaves the member out when nothing was exported, so its absence means an empty
  // list and not damage.
  if (listed == nullptr) return files;
  const auto* items = listed->get_if<core::List>();
  if (items == nullptr) return std::nullopt;
  for (const auto& item : *items) {
    if (!item.is_text()) return std::nullopt;
    files.push_back(item.as_text());
  }
  return files;
}

// Each member is tested for presence and type before its value is read, so a damaged envelope is a
// mismatch and raises nothing. A change of the definition's version or of either format constant
// turns older enveloped entries into misses.
bool envelope_matches(const Value& envelope, const graph::NodeDefinition& definition) {
  const Value* format = core::mapping_entry(envelope, "format_version");
  const Value* node_type = core::mapping_entry(envelope, "node_type");
  const Value* version = core::mapping_entry(envelope, "implementation_version");
  const Value* schema = core::mapping_entry(envelope, "schema_version");
  return format != nullptr && format->is_int() && format->as_int() == NODE_CACHE_FORMAT_VERSION &&
         node_type != nullptr && node_type->is_text() && node_type->as_text() == definition.type_id() &&
         version != nullptr && version->is_text() && version->as_text() == definition.version() && schema != nullptr &&
         schema->is_int() && schema->as_int() == NODE_CACHE_SCHEMA_VERSION;
}

// The caller must have checked is_mapping_value, because anything that is not a Mapping is read as
// a frozen one.
Mapping plain_mapping(const Value& value) {
  if (const auto* mapping = value.get_if<Mapping>()) return *mapping;
  Mapping out;
  for (const auto& [key, item] : value.as_frozen()) out.items.push_back(core::Member{key, item});
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys

CacheKey cache_key(const graph::NodeDefinition& definition, const Mapping& params,
                   const std::optional<Value>& override_entry, const std::vector<std::string>& upstream,
                   const Mapping& inputs, const CacheKeyOptions& options) {
  CacheKey result;
  std::vector<std::string> assets;
  if (const auto& hasher = definition.fields().asset_hasher) {
    if (options.include_assets) {
      assets = hasher(params, inputs);
    } else {
      // The key then lacks the asset hashes and need not equal the one made with them; exact tells
      // the caller so.
      result.exact = false;
    }
  }
  // Works on a copy, so the nonce shapes the key without showing up in the caller's parameters. An
  // empty nonce adds no entry at all, which leaves the key to the plain parameters alone.
  Mapping keyed_params = params;
  if (!options.generation_nonce.empty()) {
    keyed_params.set(std::string(GENERATION_NONCE_PARAM), Value(options.generation_nonce));
  }
  result.key = storage::build_cache_key(definition.type_id(), definition.version(), Value(std::move(keyed_params)),
                                        override_entry.value_or(Value()), upstream, assets, tool_versions(definition),
                                        options.schema_version);
  return result;
}

// Layers the parameters: the node's own together with the override stored for this item, then the
// values driven by connected ports on top. If the first step resolves a parameter to 2 and a port
// drives it with 3, then 3 is what gets resolved in the end. Without an item key no override is
// looked up.
ItemParameters item_override(const graph::NodeDefinition& definition, const graph::GraphNode& node,
                             const std::optional<std::string>& item_key, const Mapping& driven) {
  ItemParameters result;
  std::optional<core::FrozenDict> entry;
  if (item_key) {
    if (const Value* stored = node.overrides().find(*item_key)) {
      // An override may be stored frozen or plain, and both become a FrozenDict. A stored value of
      // another shape is ignored, as if the item had no override.
      if (const auto* frozen = stored->get_if<core::FrozenDict>()) entry = *frozen;
      if (const auto* mapping = stored->get_if<Mapping>()) entry = core::FrozenDict(*mapping);
    }
  }
  result.params = definition.resolve_params(node.params(), entry ? &*entry : nullptr);
  if (!driven.items.empty()) {
    Mapping merged = result.params;
    for (const auto& [name, value] : driven.items) merged.set(name, value);
    // Resolved a second time so that driven values go through the definition's rules like the
    // values set on the node.
    result.params = definition.resolve_params(merged);
  }
  // Keeps the override as it was stored, not as resolved; cache_key takes it as an ingredient of
  // its own beside the resolved parameters.
  if (entry) result.override_entry = Value(*entry);
  return result;
}

// With a digest, the node key and the index stay out of the hash. A node that reruns under a new
// key but yields the same content therefore gives the same hash, and its consumers can still hit
// their entries.
std::string state_hash(std::string_view key, std::string_view port, std::int64_t index,
                       const std::optional<std::string>& source_digest, const graph::NodeDefinition& definition) {
  if (source_digest) {
    return storage::build_state_key(Value(state_fields({{"implementation_version", Value(definition.version())},
                                                        {"node_type", Value(definition.type_id())},
                                                        {"port", Value(port)},
                                                        {"source_content", Value(*source_digest)},
                                                        {"tools", tool_versions(definition)}})),
                                    2);
  }
  // Without a digest the identity rests on where the item came from, so two items of one port
  // differ by index and a new node key changes them all.
  return storage::build_state_key(
      Value(state_fields(
          {{"node_key", Value(key)}, {"source_content", Value()}, {"port", Value(port)}, {"index", Value(index)}})),
      2);
}

// With a digest only the content and the port count; the node type, version and tools that
// state_hash adds play no part. Changing a field here would change the hashes it gives, and keys
// built from them earlier could no longer be derived again.
std::string legacy_state_hash(std::string_view key, std::string_view port, std::int64_t index,
                              const std::optional<std::string>& source_digest) {
  if (source_digest) {
    return storage::build_state_key(
        Value(state_fields({{"source_content", Value(*source_digest)}, {"port", Value(port)}})), 1);
  }
  return storage::build_state_key(
      Value(state_fields({{"node_key", Value(key)}, {"port", Value(port)}, {"index", Value(index)}})), 1);
}

// A content_sha256 text on the value itself is preferred, and a clip is asked for its digest only
// without one. Returning nothing is not an error: it makes state_hash fall back to node key, port
// and index.
std::optional<std::string> content_digest(const Value& value) {
  std::optional<std::string> digest;
  if (const Value* member = core::member_of(value, "content_sha256"); member != nullptr && member->is_text()) {
    digest = member->as_text();
  } else if (media::is_clip_value(value)) {
    try {
      digest = media::Clip::from_value(value).content_sha256();
    } catch (const Error&) {
      return std::nullopt;
    }
  }
  // A malformed digest is dropped instead of hashed, so that arbitrary text does not pass for the
  // identity of some content.
  if (!digest || !storage::is_valid_digest(*digest)) return std::nullopt;
  return digest;
}

template <typename Item>
std::vector<std::string> input_hashes(const graph::NodeDefinition& definition, const Row<Item>& row) {
  return hashes_of(definition, row, [](const Item& item) -> const std::string& { return item.state_hash; });
}

// Gives the answer of comparing with input_hashes without building the list. The walk must stay in
// step with hashes_of, in port order with packets flattened, or equal rows would compare as
// different.
template <typename Item>
bool input_hashes_equal(const graph::NodeDefinition& definition, const Row<Item>& row,
                        const std::vector<std::string>& hashes) {
  std::size_t next = 0;
  // Each call uses up one expected hash, and the bound is tested first, so a row with more items
  // than hashes fails without reading past the end.
  const auto matches = [&](const Item& item) { return next < hashes.size() && hashes[next++] == item.state_hash; };
  for (const auto& port : definition.inputs()) {
    const RowEntry<Item>* entry = find_entry(row, port.name());
    if (entry == nullptr) continue;
    if (entry->is_packet()) {
      for (const auto& item : entry->packet()) {
        if (!matches(item)) return false;
      }
    } else if (!matches(entry->item())) {
      return false;
    }
  }
  // Catches a row that ran out early: one matching item against two expected hashes leaves next at
  // 1, which is not equal.
  return next == hashes.size();
}

template <typename Item>
std::vector<std::string> compatibility_input_hashes(const graph::NodeDefinition& definition, const Row<Item>& row,
                                                    int generation) {
  // Generation 0 picks the first hash and any other number the second, so the index stays within
  // these two.
  const std::size_t index = generation == 0 ? 0 : 1;
  return hashes_of(definition, row,
                   [index](const Item& item) -> const std::string& { return item.compatibility_hashes[index]; });
}

// Walks the row itself and not the declared ports, so the values of exposed parameters are
// included for split_driven_inputs to pick out. A packet becomes a tuple even when it holds one
// item, which keeps a list of one apart from a bare value.
template <typename Item>
Mapping raw_inputs(const Row<Item>& row) {
  Mapping values;
  for (const auto& entry : row) {
    if (entry.is_packet()) {
      core::Tuple items;
      items.items.reserve(entry.packet().size());
      for (const auto& item : entry.packet()) items.items.push_back(item.value);
      values.set(entry.port, Value(std::move(items)));
    } else {
      values.set(entry.port, entry.item().value);
    }
  }
  return values;
}

// The first mapping keeps true inputs under their port names; the second holds driven values under
// the bare parameter name, ready to be merged into the parameters by item_override.
std::pair<Mapping, Mapping> split_driven_inputs(const Mapping& values) {
  std::pair<Mapping, Mapping> split;
  for (const auto& [port, value] : values.items) {
    if (const auto name = graph::exposed_param_name(port)) {
      split.second.set(*name, value);
    } else {
      split.first.items.push_back(core::Member{port, value});
    }
  }
  return split;
}

// The first declared port with a single item that has a source filename decides. Packets are
// passed over, so a row made up of whole lists has no key and takes no override.
template <typename Item>
std::optional<std::string> item_key(const graph::NodeDefinition& definition, const Row<Item>& row) {
  for (const auto& port : definition.inputs()) {
    const RowEntry<Item>* entry = find_entry(row, port.name());
    if (entry != nullptr && !entry->is_packet() && entry->item().source_filename) return entry->item().source_filename;
  }
  return std::nullopt;
}

// The templates are defined in this source file, so each item type used elsewhere has to be
// instantiated here.
template std::vector<std::string> input_hashes(const graph::NodeDefinition&, const Row<RuntimeItem>&);
template std::vector<std::string> input_hashes(const graph::NodeDefinition&, const Row<PlanItem>&);
template bool input_hashes_equal(const graph::NodeDefinition&, const Row<RuntimeItem>&,
                                 const std::vector<std::string>&);
template bool input_hashes_equal(const graph::NodeDefinition&, const Row<PlanItem>&, const std::vector<std::string>&);
template std::vector<std::string> compatibility_input_hashes(const graph::NodeDefinition&, const Row<RuntimeItem>&,
                                                             int);
template std::vector<std::string> compatibility_input_hashes(const graph::NodeDefinition&, const Row<PlanItem>&, int);
template Mapping raw_inputs(const Row<RuntimeItem>&);
template Mapping raw_inputs(const Row<PlanItem>&);
template std::optional<std::string> item_key(const graph::NodeDefinition&, const Row<RuntimeItem>&);
template std::optional<std::string> item_key(const graph::NodeDefinition&, const Row<PlanItem>&);

InvocationKeys invocation_keys(const graph::NodeDefinition& definition, const graph::GraphNode& node,
                               const Row<RuntimeItem>& row) {
  InvocationKeys keys;
  // The item key has to be known before the parameters, because the override is found by it, and
  // the driven values have to be split off first, because they are merged over that override.
  keys.item_key = item_key(definition, row);
  auto [inputs, driven] = split_driven_inputs(raw_inputs(row));
  keys.inputs = std::move(inputs);
  keys.parameters = item_override(definition, node, keys.item_key, driven);
  keys.upstream = input_hashes(definition, row);
  const auto& nonce = node.generation_nonce();
  const auto& params = keys.parameters.params;
  const auto& entry = keys.parameters.override_entry;
  keys.key = cache_key(definition, params, entry, keys.upstream, keys.inputs, {.generation_nonce = nonce}).key;
  // Position matters, since cache_lookup tries them in this order: first the default schema with
  // the hashes of generation 0, then the legacy schema with those of generation 1. Parameters,
  // inputs and nonce are the same as for the current key.
  keys.compatibility_keys = {
      cache_key(definition, params, entry, compatibility_input_hashes(definition, row, 0), keys.inputs,
                {.generation_nonce = nonce})
          .key,
      cache_key(definition, params, entry, compatibility_input_hashes(definition, row, 1), keys.inputs,
                {.schema_version = LEGACY_NODE_CACHE_SCHEMA_VERSION, .generation_nonce = nonce})
          .key};
  return keys;
}

// ---------------------------------------------------------------------------
// Entries

bool regular_files_exist(const std::vector<std::string>& files) {
  // Applies the test of files_exist to paths that are already listed; an empty list passes.
  for (const auto& file : files) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || core::is_unconfirmed_file(info)) return false;
  }
  return true;
}

std::optional<Mapping> NodeCache::cache_load(const graph::NodeDefinition& definition, std::string_view key,
                                             const CacheLoadOptions& options) const {
  auto entry = cache_load_entry(definition, key, options);
  if (!entry) return std::nullopt;
  return std::move(entry->outputs);
}

// Reads the entry, unwraps its envelope if it has one, then checks the records and files before
// returning the outputs by name. A core Error on the way counts as a miss, so the caller can
// simply run the node.
std::optional<StoredEntry> NodeCache::cache_load_entry(const graph::NodeDefinition& definition, std::string_view key,
                                                       const CacheLoadOptions& options) const {
  const bool migrate = options.migrate;
  if (!definition.cacheable()) return std::nullopt;
  const std::string& suffix = definition.fields().cache_suffix;
  Value stored;
  {
    // One lease spans both the lookup and the read, so the path found is still covered while its
    // bytes are read. The block ends it before the checks, which work on the decoded value.
    auto lease = store_.read_lease();
    const auto path = store_.lookup(key, suffix);
    if (!path) return std::nullopt;
    try {
      // A link or an entry above the size limit is refused by the read and ends as a miss, like
      // bytes that do not decode.
      stored = decode_cache_value(core::read_file(*path, core::Links::refuse, MAX_NODE_CACHE_ENTRY_BYTES));
    } catch (const Error&) {
      return std::nullopt;
    }
  }

  // An entry without an envelope is itself the outputs mapping. It has no versions to compare but
  // still goes through the record and file checks below.
  Value outputs = stored;
  std::vector<std::string> exported;
  if (core::is_mapping_value(stored)) {
    if (const Value* envelope = core::mapping_entry(stored, NODE_CACHE_ENVELOPE_KEY)) {
      const Value* wrapped = core::mapping_entry(stored, "outputs");
      if (!core::is_mapping_value(*envelope) || wrapped == nullptr || !core::is_mapping_value(*wrapped))
        return std::nullopt;
      if (!envelope_matches(*envelope, definition)) return std::nullopt;
      auto files = envelope_exported_files(*envelope);
      // An exported file that has gone makes the entry a miss, although the outputs themselves may
      // be intact.
      if (!files || !regular_files_exist(*files)) return std::nullopt;
      exported = std::move(*files);
      outputs = *wrapped;
    }
  }
  // plain_mapping below relies on this test, for wrapped and bare outputs alike.
  if (!core::is_mapping_value(outputs)) return std::nullopt;

  try {
    // A migrating load passes the outputs through complete_records, so older records can be taken
    // up. A plain load keeps them as stored and leaves it to check_records to throw, which the
    // catch below turns into a miss.
    Value checked = migrate ? complete_records(Value(plain_mapping(outputs))) : Value(plain_mapping(outputs));
    if (!migrate) check_records(checked);
    // The encoded bytes are thrown away: encoding is tried only for its error, so that outputs
    // which could not be written back count as a miss.
    Mapping named = named_output(definition, checked);
    (void)encode_cache_value(Value(named));
    if (!files_exist(Value(named))) return std::nullopt;
    return StoredEntry{std::move(named), std::move(exported)};
  } catch (const Error&) {
    return std::nullopt;
  }
}

// A definition that is not cacheable is passed over silently. For the others, outputs that lack a
// field or cannot be encoded raise CacheFormatError, and nothing is stored.
void NodeCache::cache_write(const graph::NodeDefinition& definition, std::string_view key, const Mapping& outputs,
                            const std::vector<std::string>& exported_files) const {
  if (!definition.cacheable()) return;
  if (const auto missing = first_missing_field(Value(outputs))) {
    throw CacheFormatError("Cached " + missing->first + " is missing field " + missing->second);
  }
  Mapping envelope;
  // These members and their types have to agree with envelope_matches; changing one side alone
  // would make each newly written entry a miss.
  envelope.set("format_version", Value(NODE_CACHE_FORMAT_VERSION));
  envelope.set("implementation_version", Value(definition.version()));
  envelope.set("node_type", Value(definition.type_id()));
  envelope.set("schema_version", Value(NODE_CACHE_SCHEMA_VERSION));
  if (!exported_files.empty()) {
    core::List files;
    for (const auto& file : exported_files) files.emplace_back(file);
    envelope.set(std::string(EXPORTED_FILES_KEY), Value(std::move(files)));
  }
  Mapping entry;
  entry.set(std::string(NODE_CACHE_ENVELOPE_KEY), Value(std::move(envelope)));
  entry.set("outputs", Value(outputs));
  std::string bytes;
  try {
    bytes = encode_cache_value(Value(std::move(entry)));
  } catch (const Error&) {
    throw CacheFormatError("Node output cannot be stored in the cache");
  }
  // The bytes are complete before the store is touched, so a failed encoding leaves an entry
  // already under this key as it was.
  store_.replace_bytes(key, definition.fields().cache_suffix, bytes);
}

// Returns the outputs and, when they came from an older key, that key as well. A hit under the
// current key leaves the second member empty, and a miss leaves both empty.
CacheLookup NodeCache::cache_lookup(const graph::NodeDefinition& definition, std::string_view key,
                                    const std::array<std::string, 2>& compatibility_keys,
                                    const CacheLookupOptions& options) const {
  if (auto outputs = cache_load(definition, key)) return {std::move(outputs), std::nullopt};
  // Only paid definitions go on to the older keys; for the others a miss under the current key is
  // final and the node runs again.
  if (!definition.is_paid()) return {};
  for (const auto& compatible : compatibility_keys) {
    // A compatibility key may equal the current one, which has just been tried.
    if (compatible == key) continue;
    if (auto outputs = cache_load(definition, compatible, {.migrate = true})) {
      // Stores the outputs under the current key too, so the next lookup can hit at the first try.
      // The write has to come before the return, which moves the outputs away.
      if (options.promote) cache_write(definition, key, *outputs);
      return {std::move(outputs), compatible};
    }
  }
  return {};
}

}  // namespace tessary::executor
