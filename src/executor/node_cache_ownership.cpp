/*
 * Keeps a JSON record of which cache keys each workflow node holds and which keys have lost their
 * last holder. A change takes the object's mutex and then the exclusive file lock, loads the
 * ledger afresh, lets a small callback edit it in memory, and writes it back if it differs. Its
 * result is the set of keys that became retired in that step. Queries take the same mutex with a
 * shared file lock and write nothing to the ledger. Callbacks must update owner entries before
 * retiring keys, because retirement looks at the entries as they stand at that moment.
 */
#include "executor/node_cache_ownership.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/json_rules.hpp"
#include "core/json_text.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "storage/cache_keys.hpp"

namespace tessary::executor {

namespace {

namespace fs = std::filesystem;
using core::Json;

// Written into every ledger and compared on load, so raising it makes existing ledgers read as
// empty and drops their ownership and retired lists.
constexpr int FORMAT_VERSION = 1;
// The ledger holds a few entries per live node; anything larger than this is
// not a ledger we wrote and is treated like any other damaged file.
constexpr std::size_t MAX_LEDGER_BYTES = 64u * 1024u * 1024u;

// Lower-cases ASCII letters; a valid key is then 64 characters of 0-9, a-f.
// (No non-ASCII character lower-cases to a hex digit, so ASCII folding is
// enough to decide validity.)
std::optional<std::string> normalise_key(std::string_view key) {
  std::string lowered(key);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!storage::is_valid_digest(lowered)) return std::nullopt;
  return lowered;
}

// Two spellings of one key that differ in letter case collapse into a single member, and invalid
// keys vanish, so the result may be smaller than the input or empty.
CacheKeySet normalise_keys(const std::vector<std::string>& keys) {
  CacheKeySet out;
  for (const std::string& key : keys) {
    if (auto normal = normalise_key(key)) out.insert(std::move(*normal));
  }
  return out;
}

// The valid keys of a JSON array; anything that is not an array holds none.
CacheKeySet keys_of_array(const Json& array) {
  CacheKeySet out;
  if (!array.is_array()) return out;
  for (const Json& item : array) {
    // Skips a non-string item by itself, so one bad item does not cost the array its other keys.
    if (!item.is_string()) continue;
    if (auto normal = normalise_key(item.get_ref<const std::string&>())) out.insert(std::move(*normal));
  }
  return out;
}

// The keys an owner entry holds. Entries are kept as read and never
// validated, so a damaged entry simply holds nothing.
CacheKeySet entry_keys(const Json& entry) {
  if (!entry.is_object()) return {};
  const auto found = entry.find("keys");
  if (found == entry.end()) return {};
  return keys_of_array(*found);
}

// Text member of an object entry, or nothing.
std::optional<std::string> entry_text(const Json& entry, const char* name) {
  if (!entry.is_object()) return std::nullopt;
  const auto* found = core::find_member(entry, name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The ledger in memory. Owner entries stay raw JSON, so members this code does not use, and
// damaged entries, survive a rewrite, whereas the retired list is normalised on load and loses its
// invalid items.
struct Ledger {
  Json owners = Json::object();
  CacheKeySet retired;

  bool same_as(const Ledger& other) const { return retired == other.retired && core::json_equal(owners, other.owners); }

  bool any_owner_holds(const std::string& key) const {
    // Scans all entries and normalises their keys each time, so a key stored in upper case still
    // counts as held. The cost grows with owners for every key asked about.
    for (const auto& [id, entry] : owners.items()) {
      if (entry_keys(entry).count(key) != 0) return true;
    }
    return false;
  }

  // Adds each key that no owner holds to the retired list.
  void retire_unheld(const CacheKeySet& keys) {
    for (const std::string& key : keys) {
      if (!any_owner_holds(key)) retired.insert(key);
    }
  }
};

// Set difference in one direction: before {a, b} and after {b, c} gives {c}, and the departure of
// a is not reported. The algorithm needs sorted ranges, which std::set supplies.
CacheKeySet newly_retired(const CacheKeySet& before, const CacheKeySet& after) {
  CacheKeySet out;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::inserter(out, out.end()));
  return out;
}

// Reads a regular file without following a final link and without blocking
// on a FIFO; anything else, or a read failure, is "unreadable".
std::optional<std::string> read_ledger_text(const fs::path& path) {
  try {
    core::OutsideFile opened = core::open_outside_file(path, {.max_bytes = MAX_LEDGER_BYTES});
    if (!opened) return std::nullopt;
    const core::UniqueFd fd = std::move(opened.fd);
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got < 0) {
        // A signal may interrupt the read before any byte arrives; retrying keeps that from making
        // a good ledger look unreadable, which would load as empty.
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (got == 0) break;
      // Checked again while reading, since the file can grow after it was opened. The test comes
      // before the append, so the text never exceeds the limit.
      if (text.size() + static_cast<std::size_t>(got) > MAX_LEDGER_BYTES) return std::nullopt;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Accepts both 1 and 1.0. The text "1" and the boolean true are neither integer nor float in the
// JSON library, so they are refused.
bool is_format_version_one(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>() == FORMAT_VERSION;
  if (value.is_number_float()) return value.get<double>() == FORMAT_VERSION;
  return false;
}

// A damaged or foreign ledger loads as the empty one.
Ledger load_ledger(const fs::path& path) {
  Ledger ledger;
  const std::optional<std::string> text = read_ledger_text(path);
  if (!text || !core::is_valid_utf8(*text)) return ledger;
  Json document;
  try {
    document = core::parse_json(*text, core::JsonLimits{MAX_LEDGER_BYTES, 200});
  } catch (const Error&) {
    return ledger;
  }
  if (!document.is_object()) return ledger;
  const auto version = document.find("format_version");
  if (version == document.end() || !is_format_version_one(*version)) return ledger;
  // From here each part is judged alone: an owners member that is not an object leaves the owners
  // empty, yet the retired list is still read, and the reverse holds too.
  if (const auto owners = document.find("owners"); owners != document.end() && owners->is_object()) {
    ledger.owners = *owners;
  }
  if (const auto retired = document.find("retired"); retired != document.end()) {
    ledger.retired = keys_of_array(*retired);
  }
  return ledger;
}

std::string serialise_ledger(const Ledger& ledger) {
  Json document = Json::object();
  document["format_version"] = FORMAT_VERSION;
  document["owners"] = ledger.owners;
  Json retired = Json::array();
  // Set order makes the array sorted, so equal states give the same list whatever order the keys
  // were retired in.
  for (const std::string& key : ledger.retired) retired.push_back(key);
  document["retired"] = std::move(retired);
  return core::to_compact_json(core::sorted_members(document), core::JsonEscaping::ascii);
}

// Opens the lock file (never through a link), locks it and keeps it private.
struct HeldLedgerLock {
  core::UniqueFd fd;  // declared first: closed after the lock is released
  core::FileLock lock;
};

HeldLedgerLock lock_ledger(const fs::path& lock_path, core::LockMode mode) {
  HeldLedgerLock held;
  held.fd = core::open_lock_file(lock_path);
  held.lock = core::file_lock(held.fd.get(), mode);
  // Applied through the open descriptor on every lock, so a lock file that already existed with
  // wider permissions is narrowed too, and the change lands on the very file that was locked.
  core::restrict_file_to_owner(held.fd.get());
  return held;
}

// Shared by the writer and the removal of leftovers. Both must use the same prefix and suffix, or
// temporaries from killed writers would no longer be matched.
core::AtomicWriteOptions ledger_write_options() {
  core::AtomicWriteOptions options;
  options.temp_prefix = ".latest-node-cache.";
  options.temp_suffix = ".tmp";
  options.sync_directory = true;
  return options;
}

// Every rewrite holds the exclusive lock from creating its temporary file to
// renaming it, so under that lock any temporary file is a killed writer's.
void remove_stale_ledger_temporaries(const fs::path& ledger_path) {
  core::remove_stale_temporaries(ledger_path.parent_path(),
                                 core::atomic_write_temporaries(ledger_path, ledger_write_options()),
                                 core::StaleTemporaryRule::writers_lock_held);
}

void write_ledger(const fs::path& ledger_path, const Ledger& ledger) {
  core::write_file_atomic(ledger_path, serialise_ledger(ledger), ledger_write_options());
  // The temporary file already had mode 0600 before the rename; this keeps
  // the published name private even if the two were ever to differ.
  core::restrict_file_to_owner(ledger_path);
}

}  // namespace

std::string latest_node_cache_owner_id(std::string_view workflow_id, std::string_view node_id) {
  std::string text;
  text.reserve(workflow_id.size() + 1 + node_id.size());
  text.append(workflow_id);
  // The separator keeps pairs apart: without it ("ab", "c") and ("a", "bc") would both hash "abc"
  // and share one owner entry.
  text.push_back('\0');
  text.append(node_id);
  return core::sha256_hex(text);
}

std::string latest_node_cache_ref(std::string_view id) { return core::sha256_hex(id); }

// Walks downstream from each candidate, depth first, until it meets a node of the same type. In
// A(x) -> B(y) -> C(x), with x terminal, the walk from A passes B and finds C, so A is left out,
// while C has no successors and is kept.
std::set<std::string> latest_terminal_type_node_ids(const std::map<std::string, std::string>& node_types_by_id,
                                                    const std::vector<std::pair<std::string, std::string>>& edges,
                                                    const std::set<std::string>& terminal_types) {
  std::map<std::string, std::vector<std::string>> downstream;
  for (const auto& [source, target] : edges) {
    // Dropping edges with an unknown end here is what lets the walk below look up types with at(),
    // which would throw for an unknown id.
    if (node_types_by_id.count(source) == 0 || node_types_by_id.count(target) == 0) continue;
    downstream[source].push_back(target);
  }

  std::set<std::string> latest;
  for (const auto& [node_id, node_type] : node_types_by_id) {
    if (terminal_types.count(node_type) == 0) continue;
    // Starting with the node itself visited means a cycle back to it does not count as a later
    // node. Two nodes of one type in a cycle still supersede each other, so neither is returned.
    std::set<std::string> visited{node_id};
    // Points at strings inside the adjacency map, which saves copies and stays valid because the
    // map is not changed after it is built; hence the lookup by find rather than operator[], which
    // could insert.
    std::vector<const std::string*> pending;
    auto push_successors = [&](const std::string& id) {
      const auto found = downstream.find(id);
      if (found == downstream.end()) return;
      for (const std::string& next : found->second) pending.push_back(&next);
    };
    push_successors(node_id);
    bool superseded = false;
    while (!pending.empty() && !superseded) {
      const std::string& current = *pending.back();
      pending.pop_back();
      if (!visited.insert(current).second) continue;
      if (node_types_by_id.at(current) == node_type) {
        superseded = true;
        break;
      }
      push_successors(current);
    }
    if (!superseded) latest.insert(node_id);
  }
  return latest;
}

namespace {

// One read-modify-write of the ledger under the exclusive lock. `apply`
// changes the loaded state; the file is rewritten only when it did.
template <typename Apply>
CacheKeySet change_ledger(std::recursive_mutex& mutex, const fs::path& ledger_path, const fs::path& lock_path,
                          Apply&& apply) {
  // The mutex comes before the file lock, in the same order as the queries, so threads sharing
  // this object cannot wait on each other in a circle.
  std::lock_guard guard(mutex);
  HeldLedgerLock held = lock_ledger(lock_path, core::LockMode::exclusive);
  // Must follow the exclusive lock: without it, a temporary file found here could belong to
  // another process that is still writing.
  remove_stale_ledger_temporaries(ledger_path);
  Ledger ledger = load_ledger(ledger_path);
  // A full copy taken before the edit; it decides whether a rewrite is needed and is the baseline
  // for the returned keys.
  const Ledger original = ledger;
  apply(ledger);
  // A change that alters nothing leaves the file as it is, even a damaged one that loaded as
  // empty.
  if (!ledger.same_as(original)) write_ledger(ledger_path, ledger);
  held.lock.release();
  return newly_retired(original.retired, ledger.retired);
}

}  // namespace

LatestNodeCacheOwners::LatestNodeCacheOwners(const fs::path& root)
    : root_(core::resolve_path(core::expand_user(root))),
      ledger_path_(root_ / std::string(LEDGER_NAME)),
      lock_path_(root_ / std::string(LOCK_NAME)) {
  core::create_private_directories(root_);
}

CacheKeySet LatestNodeCacheOwners::claim(std::string_view workflow_id, std::string_view node_id,
                                         std::string_view node_type, const std::vector<std::string>& keys) {
  const CacheKeySet claimed = normalise_keys(keys);
  // An empty or wholly invalid list leaves the node's previous entry in place; giving up ownership
  // goes through release or reconcile.
  if (claimed.empty()) return {};
  const std::string owner_id = latest_node_cache_owner_id(workflow_id, node_id);
  Json entry = Json::object();
  entry["graph_ref"] = latest_node_cache_ref(workflow_id);
  Json key_list = Json::array();
  for (const std::string& key : claimed) key_list.push_back(key);
  entry["keys"] = std::move(key_list);
  entry["node_ref"] = latest_node_cache_ref(node_id);
  entry["node_type"] = std::string(node_type);

  return change_ledger(mutex_, ledger_path_, lock_path_, [&](Ledger& ledger) {
    CacheKeySet previous;
    if (const auto found = ledger.owners.find(owner_id); found != ledger.owners.end()) {
      // Copied out before the assignment below replaces the entry, since the old keys are needed
      // to work out what was dropped.
      previous = entry_keys(*found);
    }
    ledger.owners[owner_id] = entry;
    for (const std::string& key : claimed) ledger.retired.erase(key);
    CacheKeySet dropped;
    std::set_difference(previous.begin(), previous.end(), claimed.begin(), claimed.end(),
                        std::inserter(dropped, dropped.end()));
    // Runs after the new entry is stored; earlier, the old entry would still hold the dropped keys
    // and none would retire. With {a, b} owned and {b, c} claimed, dropped is {a}, which retires
    // unless another owner's entry lists it.
    ledger.retire_unheld(dropped);
  });
}

CacheKeySet LatestNodeCacheOwners::reconcile(std::string_view workflow_id, const std::vector<std::string>& node_ids) {
  const std::string graph_ref = latest_node_cache_ref(workflow_id);
  std::set<std::string> kept_refs;
  for (const std::string& node_id : node_ids) {
    if (!node_id.empty()) kept_refs.insert(latest_node_cache_ref(node_id));
  }
  return change_ledger(mutex_, ledger_path_, lock_path_, [&](Ledger& ledger) {
    // Ids are gathered first and erased after the loop, because erasing from the object while
    // iterating over it would invalidate the iteration.
    std::vector<std::string> removed_ids;
    CacheKeySet collected;
    for (const auto& [owner_id, entry] : ledger.owners.items()) {
      if (!entry.is_object()) continue;
      // An entry without a text graph_ref compares unequal and stays, as it cannot be tied to this
      // workflow.
      if (entry_text(entry, "graph_ref") != graph_ref) continue;
      const std::optional<std::string> node_ref = entry_text(entry, "node_ref");
      // An entry of this workflow with no readable node_ref fails this test and is removed, as it
      // matches no live node.
      if (node_ref && kept_refs.count(*node_ref) != 0) continue;
      removed_ids.push_back(owner_id);
      const CacheKeySet keys = entry_keys(entry);
      collected.insert(keys.begin(), keys.end());
    }
    for (const std::string& owner_id : removed_ids) ledger.owners.erase(owner_id);
    // Done once all the entries are gone, so a key shared by two removed nodes retires; erasing
    // and retiring one by one would find it still held by the second.
    ledger.retire_unheld(collected);
  });
}

CacheKeySet LatestNodeCacheOwners::release(std::string_view workflow_id, std::string_view node_id) {
  const std::string owner_id = latest_node_cache_owner_id(workflow_id, node_id);
  return change_ledger(mutex_, ledger_path_, lock_path_, [&](Ledger& ledger) {
    const auto found = ledger.owners.find(owner_id);
    if (found == ledger.owners.end()) return;
    // Takes its own copy of the keys, as the erase destroys the entry that found refers to.
    const CacheKeySet keys = entry_keys(*found);
    ledger.owners.erase(found);
    ledger.retire_unheld(keys);
  });
}

CacheKeySet LatestNodeCacheOwners::retire(const std::vector<std::string>& keys) {
  const CacheKeySet wanted = normalise_keys(keys);
  if (wanted.empty()) return {};
  // A key that is already retired stays so but is missing from the result, which lists additions
  // alone.
  return change_ledger(mutex_, ledger_path_, lock_path_, [&](Ledger& ledger) { ledger.retire_unheld(wanted); });
}

void LatestNodeCacheOwners::acknowledge(const std::vector<std::string>& keys) {
  const CacheKeySet gone = normalise_keys(keys);
  if (gone.empty()) return;
  // The returned set is ignored: erasing can only shrink the retired list, so nothing is newly
  // retired. A key not on the list is no error and causes no rewrite by itself.
  change_ledger(mutex_, ledger_path_, lock_path_, [&](Ledger& ledger) {
    for (const std::string& key : gone) ledger.retired.erase(key);
  });
}

CacheKeySet LatestNodeCacheOwners::owned_keys() const {
  std::lock_guard guard(mutex_);
  // A shared lock lets readers in several processes overlap while keeping writers out. Leftover
  // temporaries are not removed here, since that needs the exclusive lock.
  HeldLedgerLock held = lock_ledger(lock_path_, core::LockMode::shared);
  const Ledger ledger = load_ledger(ledger_path_);
  // The loaded ledger is a private copy, so the lock can go before the keys are gathered. The
  // result is a snapshot that another process may outdate at once.
  held.lock.release();
  CacheKeySet out;
  for (const auto& [owner_id, entry] : ledger.owners.items()) {
    const CacheKeySet keys = entry_keys(entry);
    out.insert(keys.begin(), keys.end());
  }
  return out;
}

CacheKeySet LatestNodeCacheOwners::retired_keys() const {
  std::lock_guard guard(mutex_);
  HeldLedgerLock held = lock_ledger(lock_path_, core::LockMode::shared);
  Ledger ledger = load_ledger(ledger_path_);
  held.lock.release();
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return and would be copied.
  return std::move(ledger.retired);
}

}  // namespace tessary::executor
