/*
 * Works out who still needs each image in a content-addressed store and removes the rest. A walk
 * of the node cache sorts its entries into reusable, replaceable and stale, and collects the image
 * digests that each class refers to. The usage report sets owner bits on the stored images from
 * those digests, from workflows and from the caller's digest sets, then totals bytes per class.
 * The purge instead merges all references into one set and hands the store the digests outside it.
 * A memo keyed on a file signature lets callers skip repeated cache walks.
 */
#include "cleanup/image_store_gc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cleanup/internal/counted_files.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/outside_file.hpp"
#include "core/text_rules.hpp"
#include "core/value.hpp"
#include "core/value_shapes.hpp"
#include "executor/node_cache.hpp"
#include "executor/node_cache_format.hpp"
#include "graph/node_registry.hpp"
#include "image_io/image_ownership.hpp"

namespace tessary::cleanup {
namespace fs = std::filesystem;

namespace {

using internal::is_lower_hex;
using internal::record_digest;

using internal::CountedFile;
using internal::is_counted_name;
using internal::walk_counted_files;
using internal::WalkErrors;

using internal::DIGEST_LENGTH;

bool is_hex_key(std::string_view text) { return text.size() == DIGEST_LENGTH && is_lower_hex(text); }

// A node-cache artifact's whole name: the key, a dot and 1 to 12 of a-z, 0-9.
std::optional<CacheArtifact> artifact_of(std::string_view name) {
  // The extra 2 stands for the dot and at least one suffix character, so the substr calls below
  // stay in range.
  if (name.size() < DIGEST_LENGTH + 2 || !is_hex_key(name.substr(0, DIGEST_LENGTH))) return std::nullopt;
  // The suffix keeps its leading dot, so key + suffix gives back the exact file name, which
  // artifact_bytes relies on.
  const std::string_view suffix = name.substr(DIGEST_LENGTH);
  if (!storage::is_valid_cache_suffix(suffix)) return std::nullopt;
  return CacheArtifact{std::string(name.substr(0, DIGEST_LENGTH)), std::string(suffix)};
}

// The decoded value of a node-cache file, or nothing when it cannot be read
// or decoded. Opened without following a link or blocking (a file swapped for
// a pipe after the walk looked at it), then checked again.
std::optional<core::Value> read_entry(int folder_fd, const char* name) {
  // The name is resolved against the walked folder's descriptor rather than a full path, so
  // renaming a parent folder during the walk does not redirect the open.
  core::OutsideFile opened =
      core::open_outside_file(name, {.max_bytes = executor::MAX_NODE_CACHE_ENTRY_BYTES, .directory_fd = folder_fd});
  if (!opened) return std::nullopt;
  const core::UniqueFd fd = std::move(opened.fd);
  // The size seen at open is only a first guess for the buffer. The loop below reads until end of
  // file, so a file that shrank or grew since then is still read as it now stands.
  std::string text(static_cast<std::size_t>(opened.version.size), '\0');
  std::size_t filled = 0;
  for (;;) {
    // A full buffer must grow before the next read, since a zero-length read returns 0 and would
    // look like end of file. A 100-byte file fills its buffer, grows it to 4296, then reads 0 and
    // stops; an empty file starts at 4096. The cap is one byte above the limit, so that an
    // oversized file can be noticed.
    if (filled == text.size()) text.resize(std::min(text.size() * 2 + 4096, executor::MAX_NODE_CACHE_ENTRY_BYTES + 1));
    const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    if (filled > executor::MAX_NODE_CACHE_ENTRY_BYTES) return std::nullopt;  // grew while read
  }
  // Cuts off the unused zero bytes, which would otherwise be handed to the decoder as content.
  text.resize(filled);
  try {
    return executor::decode_cache_value(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// A null pointer means the key was absent and counts as a mismatch, as does a value of another
// type, so callers can pass a lookup result straight in.
bool is_int(const core::Value* value, std::int64_t expected) {
  return value != nullptr && value->is_int() && value->as_int() == expected;
}

// Reusable entries pass every check made. Replaceable ones pass too, but their key is not among
// the owned keys and their node type does not retain by content. Stale ones carry an envelope that
// fails a check, or could not be decoded at all.
enum class EntryClass { reusable, replaceable, stale };

// The defaults are the result for a value without an envelope, or for any value when no facts are
// given: reusable, in the legacy group.
struct ClassifiedEntry {
  EntryClass kind = EntryClass::reusable;
  std::string type = LEGACY_CACHE_GROUP;
};

// Validity starts out true and is only questioned when facts are given and the value has an
// envelope. Without facts type_facts stays null, which also rules out replaceable, so every entry
// comes out reusable.
ClassifiedEntry classify(const core::Value& value, const std::optional<CacheArtifact>& artifact,
                         const NodeTypeFactsMap* facts, const DigestSet* owned_keys) {
  ClassifiedEntry out;
  bool valid = true;
  const NodeTypeFacts* type_facts = nullptr;
  if (facts != nullptr && core::is_mapping_value(value)) {
    if (const core::Value* envelope = core::mapping_entry(value, executor::NODE_CACHE_ENVELOPE_KEY)) {
      const bool envelope_is_mapping = core::is_mapping_value(*envelope);
      const core::Value* node_type = envelope_is_mapping ? core::mapping_entry(*envelope, "node_type") : nullptr;
      // A type name that is text but not in the facts is kept, so its stale entries are still
      // grouped under their own name. The unknown group is for a missing, empty or non-text name.
      out.type = node_type != nullptr && node_type->is_text() && !node_type->as_text().empty() ? node_type->as_text()
                                                                                               : UNKNOWN_TYPE_GROUP;
      const core::Value* outputs = core::mapping_entry(value, "outputs");
      const auto found = facts->find(out.type);
      type_facts = found == facts->end() ? nullptr : &found->second;
      const core::Value* version =
          envelope_is_mapping ? core::mapping_entry(*envelope, "implementation_version") : nullptr;
      // The order matters: the mapping test comes before the lookups that dereference envelope,
      // and the type_facts test before its fields are read. The version must equal the registered
      // one exactly, so any change of a node's version makes its older entries stale.
      valid = envelope_is_mapping && outputs != nullptr && core::is_mapping_value(*outputs) && type_facts != nullptr &&
              type_facts->cacheable &&
              is_int(core::mapping_entry(*envelope, "format_version"), executor::NODE_CACHE_FORMAT_VERSION) &&
              is_int(core::mapping_entry(*envelope, "schema_version"), executor::NODE_CACHE_SCHEMA_VERSION) &&
              version != nullptr && version->is_text() && version->as_text() == type_facts->version;
    }
  }
  if (!valid) {
    out.kind = EntryClass::stale;
  } else if (owned_keys != nullptr && type_facts != nullptr &&
             type_facts->cache_retention != graph::CacheRetention::CONTENT && artifact &&
             !owned_keys->contains(artifact->first)) {
    // The condition above requires an artifact, which is what lets cache_image_provenance
    // dereference it for replaceable entries without a test of its own.
    out.kind = EntryClass::replaceable;
  }
  return out;
}

void sort_unique(std::vector<CacheArtifact>& artifacts) {
  std::sort(artifacts.begin(), artifacts.end());
  artifacts.erase(std::unique(artifacts.begin(), artifacts.end()), artifacts.end());
}

// Uses stat, not lstat, so a root that is a link to a folder is accepted. An absent path and a
// failed stat both give false, which callers treat as nothing stored.
bool is_folder(const std::optional<fs::path>& root) {
  struct stat info {};
  return root && ::stat(root->c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

using namespace internal::image_owner_bits;

// One image can carry several owner bits at once; the totals decide later which of them count.
// Zero owners means that nothing refers to the image.
struct StoredImage {
  std::uint64_t bytes = 0;
  std::uint8_t owners = 0;
};
using StoredImages = std::unordered_map<std::string_view, StoredImage>;

// Digests with no stored image are passed over, so a reference to a missing image never adds an
// entry or changes a total.
void mark(StoredImages& images, const DigestSet& digests, std::uint8_t bit) {
  for (const std::string& digest : digests) {
    if (const auto found = images.find(digest); found != images.end()) found->second.owners |= bit;
  }
}

// The cache class a stored image counts in: reusable wins over replaceable,
// which wins over stale.
std::uint8_t cache_class(std::uint8_t owners) {
  if (owners & REUSABLE) return REUSABLE;
  if (owners & REPLACEABLE) return REPLACEABLE;
  return owners & STALE;
}

// The facts' label, else the type with underscores as blanks and each word
// capitalised ("legacy cache" -> "Legacy Cache").
std::string display_label(const std::string& type, const NodeTypeFactsMap* facts) {
  if (facts != nullptr) {
    if (const auto found = facts->find(type); found != facts->end() && !found->second.label.empty())
      return found->second.label;
  }
  // Starting at a word start drops leading separators, and runs of them collapse to one blank.
  // "_image__GEN_" becomes "Image Gen " in the loop, and the trailing blank is removed at the end.
  std::string label;
  bool word_start = true;
  for (char c : type) {
    if (c == '_' || c == ' ') {
      if (!word_start) label.push_back(' ');
      word_start = true;
      continue;
    }
    label.push_back(word_start ? core::ascii_upper(c) : core::ascii_lower(c));
    word_start = false;
  }
  if (!label.empty() && label.back() == ' ') label.pop_back();
  return label;
}

// The class's images grouped by the set of types referencing them: one type,
// or "shared cache output" for several. Largest first, then by type.
std::vector<UsageBreakdownRow> breakdown(const StoredImages& images, std::uint8_t class_bit,
                                         const DigestsByType& by_type, const NodeTypeFactsMap* facts) {
  // Static, so that group_of can hold its address beside the addresses of the map's own type keys
  // without copying strings.
  static const std::string shared = SHARED_OUTPUT_GROUP;
  std::unordered_map<std::string_view, const std::string*> group_of;
  for (const auto& [type, digests] : by_type) {
    for (const std::string& digest : digests) {
      const auto found = images.find(digest);
      // Applies the same precedence as the totals in image_store_usage: an image with a direct
      // owner is left out, and one that is both reusable and stale appears only in the reusable
      // breakdown, even though a stale type lists it too.
      if (found == images.end() || (found->second.owners & DIRECT_OWNERS) != 0 ||
          cache_class(found->second.owners) != class_bit)
        continue;
      // The map's types are distinct, so a second one makes the image shared.
      if (auto [slot, inserted] = group_of.try_emplace(found->first, &type); !inserted) slot->second = &shared;
    }
  }
  // Ordered by type name, which the stable sort below preserves among rows of equal size.
  std::map<std::string, UsageBreakdownRow> groups;
  for (const auto& [digest, type] : group_of) {
    UsageBreakdownRow& row = groups[*type];
    row.image_count += 1;
    row.size_bytes += images.at(digest).bytes;
  }
  std::vector<UsageBreakdownRow> rows;
  rows.reserve(groups.size());
  for (auto& [type, row] : groups) {
    row.node_type = type;
    row.label = display_label(type, facts);
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const UsageBreakdownRow& a, const UsageBreakdownRow& b) { return a.size_bytes > b.size_bytes; });
  return rows;
}

// The sizes of the artifacts that exist as regular files.
std::uint64_t artifact_bytes(const std::optional<fs::path>& root, const std::vector<CacheArtifact>& artifacts) {
  if (!root) return 0;
  std::uint64_t total = 0;
  for (const auto& [key, suffix] : artifacts) {
    // Rebuilds the sharded path: a key starting "abcd" lies in ab/cd/ under its full name. A file
    // that has gone since the scan adds nothing.
    const fs::path path = *root / key.substr(0, 2) / key.substr(2, 2) / (key + suffix);
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) total += static_cast<std::uint64_t>(info.st_size);
  }
  return total;
}

core::Json breakdown_json(const std::vector<UsageBreakdownRow>& rows) {
  core::Json out = core::Json::array();
  for (const auto& row : rows) {
    out.push_back(core::Json{{"node_type", row.node_type},
                             {"label", row.label},
                             {"image_count", row.image_count},
                             {"size_bytes", row.size_bytes}});
  }
  return out;
}

}  // namespace

NodeTypeFactsMap node_type_facts(const graph::NodeRegistry& registry) {
  // Keyed by type id, the same text that classify looks up from an entry's envelope. If an id
  // occurs twice, emplace keeps the first definition.
  NodeTypeFactsMap facts;
  for (const auto& definition : registry.definitions()) {
    facts.emplace(definition->type_id(), NodeTypeFacts{.cacheable = definition->cacheable(),
                                                       .cache_retention = definition->cache_retention(),
                                                       .label = definition->label(),
                                                       .version = definition->version()});
  }
  return facts;
}

CacheImageProvenance cache_image_provenance(const std::optional<fs::path>& node_cache_root,
                                            const NodeTypeFactsMap* facts, const DigestSet* owned_keys,
                                            const NodeCacheFileVisitor& visit) {
  CacheImageProvenance out;
  if (!is_folder(node_cache_root)) return out;
  const storage::CacheStore store(*node_cache_root);
  // The read lease is held for the whole walk and released before the sorting, which works only on
  // the collected results.
  auto lease = store.read_lease();
  walk_counted_files(store.root(), WalkErrors::skip, [&](const CountedFile& file) {
    const std::optional<CacheArtifact> artifact = artifact_of(file.name);
    const std::optional<core::Value> value = read_entry(file.folder_fd, file.name);
    // Passes one file to the optional visitor. A null digests pointer means the file could not be
    // decoded, as opposed to an empty set, which means it refers to no images. The pointer refers
    // to a local of this step, so a visitor must copy what it wants to keep.
    const auto report = [&](const DigestSet* digests) {
      if (!visit) return;
      visit(NodeCacheFile{.relative_path = file.relative_folder + file.name,
                          .size = file.info.stx_size,
                          .modified_ns = internal::nanoseconds(file.info.stx_mtime),
                          .written_ns = internal::written_nanoseconds(file.info),
                          .artifact = artifact,
                          .digests = digests});
    };
    if (!value) {
      report(nullptr);
      // An unreadable file counts as stale only if its name is a valid artifact name; otherwise it
      // is reported to the visitor and left out of the counts. It adds no digests, so it protects
      // no images.
      if (!artifact) return;
      out.stale_artifacts.push_back(*artifact);
      ++out.stale_entries;
      return;
    }
    DigestSet digests = image_io::referenced_image_hashes(*value);
    report(&digests);
    ClassifiedEntry entry = classify(*value, artifact, facts, owned_keys);
    // Fills the overall set and the per-type set together, so each digest of a class also appears
    // under some type. The type is registered even when the entry has no images.
    const auto record = [&](DigestSet& all, DigestsByType& by_type, std::size_t& entries) {
      all.insert(digests.begin(), digests.end());
      DigestSet& typed = by_type[entry.type];
      typed.insert(digests.begin(), digests.end());
      ++entries;
    };
    switch (entry.kind) {
      case EntryClass::reusable: record(out.reusable_hashes, out.reusable_by_type, out.reusable_entries); break;
      case EntryClass::replaceable:
        record(out.replaceable_hashes, out.replaceable_by_type, out.replaceable_entries);
        out.replaceable_artifacts.push_back(*artifact);
        break;
      case EntryClass::stale:
        record(out.stale_hashes, out.stale_by_type, out.stale_entries);
        // A decodable file with an unusual name is counted as an entry, but has no key to list it
        // by.
        if (artifact) out.stale_artifacts.push_back(*artifact);
        break;
    }
  });
  lease.release();
  sort_unique(out.replaceable_artifacts);
  sort_unique(out.stale_artifacts);
  return out;
}

DigestSet cached_image_hashes(const std::optional<fs::path>& node_cache_root, const NodeTypeFactsMap* facts) {
  // Without facts every decodable entry is reusable.
  return cache_image_provenance(node_cache_root, facts).reusable_hashes;
}

std::pair<DigestSet, std::vector<CacheArtifact>> cache_key_image_records(const fs::path& node_cache_root,
                                                                         const DigestSet& keys) {
  std::pair<DigestSet, std::vector<CacheArtifact>> out;
  if (!is_folder(node_cache_root)) return out;
  const storage::CacheStore store(node_cache_root);
  auto lease = store.read_lease();
  for (const std::string& key : keys) {
    // Ensures that the substr offsets exist and that the path parts below are plain hex digits;
    // other keys are skipped.
    if (!is_hex_key(key)) continue;
    const fs::path shard = store.root() / key.substr(0, 2) / key.substr(2, 2);
    core::UniqueFd folder_fd(::open(shard.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_fd) continue;
    // closedir closes the descriptor its stream was opened on, so the stream gets a duplicate and
    // folder_fd remains usable for the calls below.
    DIR* folder = ::fdopendir(::dup(folder_fd.get()));
    if (folder == nullptr) continue;
    while (const dirent* entry = ::readdir(folder)) {
      const std::string_view name = entry->d_name;
      if (!name.starts_with(key) || !is_counted_name(name)) continue;
      const std::optional<CacheArtifact> artifact = artifact_of(name);
      if (!artifact) continue;
      struct stat info {};
      if (::fstatat(folder_fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        continue;
      // Recorded before decoding, so a key's file is listed even if its content cannot be read.
      // One key may have several files with different suffixes.
      out.second.push_back(*artifact);
      if (auto value = read_entry(folder_fd.get(), entry->d_name))
        out.first.merge(image_io::referenced_image_hashes(*value));
    }
    ::closedir(folder);
  }
  lease.release();
  sort_unique(out.second);
  return out;
}

StoredImageSizes stored_image_sizes(const fs::path& image_root) {
  StoredImageSizes out;
  if (!is_folder(image_root)) return out;
  const storage::CacheStore store(image_root);
  auto lease = store.read_lease();
  walk_counted_files(store.root(), WalkErrors::raise, [&](const CountedFile& file) {
    const auto size = file.info.stx_size;
    // Every counted file adds to the total, but only names that yield a digest reach by_digest.
    // The difference becomes the unclassified bytes in the usage report.
    out.total_bytes += size;
    if (const std::string_view digest = record_digest(file.name); !digest.empty()) {
      // Files sharing a digest are summed into one image: sizes 100 and 20 give 120.
      out.by_digest[std::string(digest)] += size;
    }
  });
  lease.release();
  return out;
}

std::optional<std::vector<NodeCacheProvenanceCache::SignatureEntry>> node_cache_signature(const fs::path& root) {
  std::vector<NodeCacheProvenanceCache::SignatureEntry> signature;
  const bool complete = walk_counted_files(root, WalkErrors::stop, [&](const CountedFile& file) {
    // The change time is included because it moves even when a file is rewritten and its
    // modification time is set back.
    signature.emplace_back(file.relative_folder + file.name, file.info.stx_size,
                           internal::nanoseconds(file.info.stx_mtime), internal::nanoseconds(file.info.stx_ctime));
  });
  if (!complete) return std::nullopt;
  // Folder order is not fixed, so sorting is what makes two signatures of the same files compare
  // equal.
  std::sort(signature.begin(), signature.end());
  return signature;
}

CacheImageProvenance NodeCacheProvenanceCache::get(const fs::path& node_cache_root, const NodeTypeFactsMap* facts,
                                                   const DigestSet* owned_keys) {
  // Held through the scan as well, so concurrent callers wait and can then use the fresh memo
  // instead of walking the cache themselves.
  const std::lock_guard lock(mutex_);
  // Facts and keys are compared by content, as the caller's objects may have changed behind the
  // same pointer. Null and empty differ: null owned keys make nothing replaceable, while an empty
  // set can make many entries so. The presence tests come first, so the optionals are only
  // dereferenced when filled.
  const auto same_as_memo = [&](const std::vector<SignatureEntry>& signature) {
    return memo_ && memo_->root == node_cache_root.string() && memo_->signature == signature &&
           memo_->facts.has_value() == (facts != nullptr) && (facts == nullptr || *memo_->facts == *facts) &&
           memo_->owned_keys.has_value() == (owned_keys != nullptr) &&
           (owned_keys == nullptr || *memo_->owned_keys == *owned_keys);
  };
  auto before = node_cache_signature(node_cache_root);
  if (before && same_as_memo(*before)) return memo_->result;
  CacheImageProvenance result = cache_image_provenance(node_cache_root, facts, owned_keys);
  const auto after = node_cache_signature(node_cache_root);
  // The result is kept only if the files looked the same before and after the scan. Otherwise it
  // may mix two states, so it is returned once but not remembered, and the next call scans again.
  if (before && after && *before == *after) {
    memo_ = Memo{.root = node_cache_root.string(),
                 .signature = std::move(*before),
                 .facts = facts == nullptr ? std::nullopt : std::optional<NodeTypeFactsMap>(*facts),
                 .owned_keys = owned_keys == nullptr ? std::nullopt : std::optional<DigestSet>(*owned_keys),
                 .result = result};
  } else {
    memo_.reset();
  }
  return result;
}

}  // namespace tessary::cleanup

namespace tessary::cleanup {

core::Json ImageStoreUsage::to_json() const {
  core::Json out = core::Json::object();
  out["total_bytes"] = total_bytes;
  out["total_images"] = total_images;
  out["unclassified_bytes"] = unclassified_bytes;
  const auto image_class = [&](const char* prefix, const ImageClassUsage& usage) {
    out[std::string(prefix) + "_bytes"] = usage.bytes;
    out[std::string(prefix) + "_images"] = usage.images;
  };
  const auto cache_class_json = [&](const char* prefix, const char* rows, const CacheClassUsage& usage,
                                    bool artifacts) {
    out[std::string(prefix) + "_bytes"] = usage.bytes;
    out[std::string(prefix) + "_images"] = usage.images;
    out[std::string(prefix) + "_entries"] = usage.entries;
    // Written only for the replaceable and stale classes; image_store_usage computes no artifact
    // size for the reusable one.
    if (artifacts) out[std::string(prefix) + "_artifact_bytes"] = usage.artifact_bytes;
    out[rows] = breakdown_json(usage.breakdown);
  };
  image_class("saved_workflow", saved_workflow);
  image_class("asset", asset);
  image_class("durable_recovery", durable_recovery);
  image_class("current_session", current_session);
  cache_class_json("reusable_cache", "reusable_breakdown", reusable_cache, false);
  cache_class_json("replaced_live_cache", "replaced_live_breakdown", replaced_live_cache, true);
  cache_class_json("stale_cache", "stale_breakdown", stale_cache, true);
  image_class("unused", unused);
  return out;
}

ImageStoreUsage image_store_usage(const fs::path& image_root, const std::vector<core::Json>& saved_workflows,
                                  const ImageStoreUsageOptions& options) {
  const StoredImageSizes sizes = stored_image_sizes(image_root);
  // The keys are views into the strings of sizes.by_digest, so sizes must outlive this map and
  // stay unchanged.
  StoredImages images;
  images.reserve(sizes.by_digest.size());
  std::uint64_t record_bytes = 0;
  for (const auto& [digest, bytes] : sizes.by_digest) {
    images.emplace(digest, StoredImage{.bytes = bytes});
    record_bytes += bytes;
  }
  for (const core::Json& workflow : saved_workflows) mark(images, image_io::referenced_image_hashes(workflow), SAVED);
  if (options.current != nullptr) mark(images, image_io::referenced_image_hashes(*options.current), ACTIVE);
  mark(images, options.asset_digests, ASSET);
  mark(images, options.durable_digests, DURABLE);

  // Declared outside the branch because provenance below may refer to it until the end of the
  // function. A caller that supplies its own provenance avoids the walk.
  std::optional<CacheImageProvenance> scanned;
  if (options.provenance == nullptr)
    scanned = cache_image_provenance(options.node_cache_root, options.facts, options.owned_keys);
  const CacheImageProvenance& provenance = options.provenance != nullptr ? *options.provenance : *scanned;
  mark(images, provenance.reusable_hashes, REUSABLE);
  mark(images, provenance.replaceable_hashes, REPLACEABLE);
  mark(images, provenance.stale_hashes, STALE);

  ImageStoreUsage usage;
  usage.total_bytes = sizes.total_bytes;
  // Counts distinct digests, not files.
  usage.total_images = images.size();
  usage.unclassified_bytes = sizes.total_bytes - record_bytes;
  const auto add = [](auto& usage_class, const StoredImage& image) {
    usage_class.bytes += image.bytes;
    usage_class.images += 1;
  };
  for (const auto& [digest, image] : images) {
    const std::uint8_t owners = image.owners;
    // Saved and asset use are counted independently, so a 10-byte image with both adds 10 to each
    // and the classes can sum to more than the total. Recovery and session count only what no
    // earlier class holds.
    if (owners & SAVED) add(usage.saved_workflow, image);
    if (owners & ASSET) add(usage.asset, image);
    if ((owners & DURABLE) && !(owners & (SAVED | ASSET))) add(usage.durable_recovery, image);
    if ((owners & ACTIVE) && !(owners & (SAVED | ASSET | DURABLE))) add(usage.current_session, image);
    // From here an image falls into exactly one class, so the cache classes and unused never
    // overlap each other.
    if (owners & DIRECT_OWNERS) continue;
    switch (cache_class(owners)) {
      case REUSABLE: add(usage.reusable_cache, image); break;
      case REPLACEABLE: add(usage.replaced_live_cache, image); break;
      case STALE: add(usage.stale_cache, image); break;
      default: add(usage.unused, image); break;
    }
  }
  // Entries count cache files rather than images, so an entry without images, or whose images are
  // also owned directly, is still included.
  usage.reusable_cache.entries = provenance.reusable_entries;
  usage.replaced_live_cache.entries = provenance.replaceable_entries;
  usage.stale_cache.entries = provenance.stale_entries;
  usage.replaced_live_cache.artifact_bytes = artifact_bytes(options.node_cache_root, provenance.replaceable_artifacts);
  usage.stale_cache.artifact_bytes = artifact_bytes(options.node_cache_root, provenance.stale_artifacts);
  usage.reusable_cache.breakdown = breakdown(images, REUSABLE, provenance.reusable_by_type, options.facts);
  usage.replaced_live_cache.breakdown = breakdown(images, REPLACEABLE, provenance.replaceable_by_type, options.facts);
  usage.stale_cache.breakdown = breakdown(images, STALE, provenance.stale_by_type, options.facts);
  return usage;
}

std::uint64_t purge_unused_images(const fs::path& image_root, const std::vector<core::Json>& saved_workflows,
                                  const PurgeUnusedImagesOptions& options) {
  // Refused up front even when nothing would go; the store asks again under
  // its exclusive lock.
  if (options.active_jobs && options.active_jobs() > 0)
    throw storage::CacheBusyError("Cache purge requires an idle job queue");
  if (!is_folder(image_root)) return 0;
  // Every decodable entry protects its images, a stale one too.
  DigestSet referenced = cached_image_hashes(options.node_cache_root);
  for (const core::Json& workflow : saved_workflows) referenced.merge(image_io::referenced_image_hashes(workflow));
  if (options.current != nullptr) referenced.merge(image_io::referenced_image_hashes(*options.current));
  referenced.insert(options.asset_digests.begin(), options.asset_digests.end());
  referenced.insert(options.protected_digests.begin(), options.protected_digests.end());
  std::vector<std::string> unused;
  // Binding the loop to the member keeps the whole temporary alive until the loop ends. The
  // digests are copied into unused because the map is gone afterwards.
  for (const auto& [digest, bytes] : stored_image_sizes(image_root).by_digest) {
    if (!referenced.contains(digest)) unused.push_back(digest);
  }
  if (unused.empty()) return 0;
  return storage::CacheStore(image_root, options.active_jobs).purge_keys(unused);
}

}  // namespace tessary::cleanup
