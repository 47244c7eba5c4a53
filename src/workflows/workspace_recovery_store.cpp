/*
 * Keeps unsaved workspace sessions as JSON draft files in one folder, with index.json naming the
 * file of each workflow and the active workflow. A save writes a new draft file, then replaces the
 * index, then deletes the draft it supersedes; a discard replaces the index before it deletes the
 * file. Reads start from the index, which is checked once and then cached by the identity of its
 * file, and go on to the draft it names. The operations take the in-process lock_ first; saving
 * and the start-up sweep of leftover files then also take a lock file that other processes see.
 */
#include "workflows/workspace_recovery_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/logging.hpp"
#include "core/outside_file.hpp"
#include "core/random_ids.hpp"
#include "core/regular_file.hpp"
#include "core/text_rules.hpp"
#include "image_io/image_ownership.hpp"

namespace tessary::workflows {
namespace fs = std::filesystem;
using core::Json;

namespace {

using core::read_regular_file;
using core::RegularFile;

constexpr const char* INDEX_NAME = "index.json";
constexpr const char* WRITERS_LOCK = ".writers.lock";
// An index names at most a few hundred drafts; anything far larger is damage.
constexpr std::size_t MAX_INDEX_BYTES = 16u * 1024u * 1024u;

// True for signed and unsigned JSON integers, false for booleans and for floats such as 1.0.
bool is_plain_integer(const Json& value) { return value.is_number_integer(); }

// Saturates instead of wrapping: 18446744073709551615 reads as INT64_MAX. A value that is no
// integer, null included, reads as 0, so a caller that must tell it from a real 0 tests
// is_plain_integer first.
std::int64_t integer_or_zero(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    return unsigned_value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                  : static_cast<std::int64_t>(unsigned_value);
  }
  return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

// A non-negative integer, not a boolean; `message` otherwise.
std::optional<std::int64_t> expected_revision_of(const Json& value, const char* message) {
  // Null means the caller states no expectation. That differs from 0, which save matches against a
  // workflow that has no draft yet.
  if (value.is_null()) return std::nullopt;
  // The type test has to come first, because integer_or_zero would turn text or a float into an
  // acceptable 0.
  if (!is_plain_integer(value) || integer_or_zero(value) < 0) throw WorkspaceRecoveryInvalid(message);
  return integer_or_zero(value);
}

// The session shape both a save and every read check.
void check_session(const Json& session) {
  const Json& version = core::member_or_null(session, "version");
  // A version that is no integer becomes 0 and is refused with the other unsupported numbers.
  const std::int64_t number = is_plain_integer(version) ? integer_or_zero(version) : 0;
  if (number != 1 && number != 2) throw WorkspaceRecoveryInvalid("Recovery session has an unsupported schema version");
  for (const char* key : {"nodes", "edges", "groups"}) {
    if (!core::member_or_null(session, key).is_array()) {
      throw WorkspaceRecoveryInvalid(std::string("Recovery session requires a ") + key + " list");
    }
  }
  // Version 2 must carry the brainstorm fragment; a version 1 session is accepted without a look
  // at it.
  if (number == 2) {
    const Json& brainstorm = core::member_or_null(session, "brainstorm");
    const Json& schema = core::member_or_null(brainstorm, "schema_version");
    if (!brainstorm.is_object() || !is_plain_integer(schema) || integer_or_zero(schema) != 1 ||
        !core::member_or_null(brainstorm, "panels").is_array()) {
      throw WorkspaceRecoveryInvalid("Recovery session has an invalid Brainstorm fragment");
    }
  }
}

// The name is later joined to the store folder for reading and deleting, so it must not lead
// elsewhere: a slash or ".." could leave the folder, and a NUL would cut the path short in the
// system calls.
bool is_bare_file_name(const Json& value) {
  if (!value.is_string()) return false;
  const auto& name = value.get_ref<const std::string&>();
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Widened to 64 bits before multiplying; 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Stands for a store without an index file, and is also the frame into which current_index puts
// the members it has checked.
Json empty_index() {
  Json index = Json::object();
  index["active_workflow_id"] = nullptr;
  index["drafts"] = Json::object();
  index["version"] = RECOVERY_STORE_VERSION;
  return index;
}

// The const operator[] requires the key to be there. The indexes passed in come from read_index,
// which builds on empty_index, so it is.
std::optional<std::string> active_of(const Json& index) {
  const Json& active = index["active_workflow_id"];
  if (active.is_string()) return active.get<std::string>();
  return std::nullopt;
}

bool is_hex_run(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "<24 hex>.<revision>.<12 hex>.json": the name every draft is written under.
bool is_draft_name(std::string_view name) {
  constexpr std::string_view SUFFIX = ".json";
  if (!name.ends_with(SUFFIX)) return false;
  name.remove_suffix(SUFFIX.size());
  const std::size_t first = name.find('.');
  const std::size_t last = name.rfind('.');
  if (first == std::string_view::npos || first == last) return false;
  // The middle part lies between the first and last dot. With dots at 24 and 26 it is the one
  // character at 25; a third dot would land in this part and fail the digit test.
  const std::string_view revision = name.substr(first + 1, last - first - 1);
  return is_hex_run(name.substr(0, first), 24) && is_hex_run(name.substr(last + 1), 12) && !revision.empty() &&
         std::all_of(revision.begin(), revision.end(), [](char c) { return c >= '0' && c <= '9'; });
}

core::AtomicWriteOptions owner_only_document() {
  core::AtomicWriteOptions options;  // ".<name>.<random>.tmp", 0600, synced with its folder
  options.sync_directory = true;
  return options;
}

}  // namespace

// Gives the one form of an id that keys the index: text is stripped, an integer takes its text
// form, anything else is refused. Lookups must go through here too, or an id with stray spaces
// would miss its own draft.
std::string recovery_workflow_id(const Json& value) {
  std::string text;
  if (value.is_string()) {
    text = core::strip_text(value.get_ref<const std::string&>());
  } else if (value.is_number_integer()) {
    text = core::text_form(value);
  } else {
    throw WorkspaceRecoveryInvalid("Recovery requires a valid workflow id");
  }
  // Measured after stripping, so blank text has length 0 and is refused, and in code points, so
  // the limit does not depend on how many bytes a character takes.
  const std::size_t length = core::code_point_length(text);
  if (length < 1 || length > RECOVERY_MAX_WORKFLOW_ID_LENGTH || text.find('\0') != std::string::npos) {
    throw WorkspaceRecoveryInvalid("Recovery requires a valid workflow id");
  }
  return text;
}

// Does not touch the disk; the folder is made by the first save that gets as far as ensure_root.
// An empty clock falls back to the system clock.
WorkspaceRecoveryStore::WorkspaceRecoveryStore(fs::path root, WorkspaceRecoveryLimits limits, Clock clock)
    : root_(std::move(root)),
      limits_(limits),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

void WorkspaceRecoveryStore::ensure_root() {
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the folder is refused even when it
  // points to a directory.
  if (::lstat(root_.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw WorkspaceRecoveryCorrupt("Workspace recovery location is not a private directory");
  } else if (errno == ENOENT) {
    core::create_private_directories(root_);
  } else {
    raise_os_error(errno, root_.string());
  }
  // Applied to a folder that already existed as well, which may have been made with wider
  // permissions.
  core::restrict_directory_to_owner(root_);
}

// Returns a copy, so save and discard_active can edit it while the cached document stays what the
// file holds.
Json WorkspaceRecoveryStore::read_index() { return current_index(); }

// The caller must hold lock_, since the cache is changed here. The reference points into the cache
// or to the static empty index and is good until a later call replaces the cached document.
const Json& WorkspaceRecoveryStore::current_index() {
  static const Json empty = empty_index();
  const fs::path path = root_ / INDEX_NAME;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // No index yet means nothing was saved, which is a normal state and not damage.
    if (errno == ENOENT || errno == ENOTDIR) return empty;
    raise_os_error(errno, path.string());
  }
  if (!S_ISREG(st.st_mode)) throw WorkspaceRecoveryCorrupt("Workspace recovery index is not a regular file");
  // The index is only ever replaced by a rename, so an unchanged identity
  // means the document already read and checked.
  const std::vector<std::int64_t> identity = {
      static_cast<std::int64_t>(core::file_version(st).device), static_cast<std::int64_t>(core::file_version(st).inode),
      static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
  if (index_cache_ && index_identity_ == identity) return *index_cache_;
  // Dropped before reading, so a failure below leaves nothing cached and the next call checks the
  // file afresh.
  index_cache_.reset();
  std::optional<RegularFile> file;
  Json index;
  // An OSError or ValueError raised in here becomes WorkspaceRecoveryCorrupt, so callers meet one
  // kind of error for an index that cannot be used.
  try {
    file = read_regular_file(path, MAX_INDEX_BYTES);
    if (!file) throw WorkspaceRecoveryCorrupt("Workspace recovery index is not a regular file");
    if (file->too_large) throw WorkspaceRecoveryCorrupt("Workspace recovery index could not be read");
    index = core::parse_json(file->bytes, core::JsonLimits{MAX_INDEX_BYTES, 16});
  } catch (const WorkspaceRecoveryCorrupt&) {
    throw;
  } catch (const OSError&) {
    throw WorkspaceRecoveryCorrupt("Workspace recovery index could not be read");
  } catch (const ValueError&) {
    throw WorkspaceRecoveryCorrupt("Workspace recovery index could not be read");
  }
  const Json& version = core::member_or_null(index, "version");
  const Json& active = core::member_or_null(index, "active_workflow_id");
  if (!index.is_object() || !is_plain_integer(version) || integer_or_zero(version) != RECOVERY_STORE_VERSION ||
      !(active.is_null() || active.is_string())) {
    throw WorkspaceRecoveryCorrupt("Workspace recovery index has an unsupported format");
  }
  const Json& drafts = core::member_or_null(index, "drafts");
  if (!drafts.is_object()) throw WorkspaceRecoveryCorrupt("Workspace recovery index has invalid drafts");
  for (auto it = drafts.begin(); it != drafts.end(); ++it) {
    std::string id;
    try {
      id = recovery_workflow_id(Json(it.key()));
    } catch (const WorkspaceRecoveryInvalid&) {
    }
    // The key must equal its own cleaned form. A key " a" cleans to "a" and is refused, because
    // lookups by cleaned id could not find it; an id that failed the check is still empty here.
    if (id.empty() || id != it.key())
      throw WorkspaceRecoveryCorrupt("Workspace recovery index has an invalid workflow id");
    if (!it.value().is_object()) throw WorkspaceRecoveryCorrupt("Workspace recovery index has an invalid draft entry");
    if (!is_bare_file_name(core::member_or_null(it.value(), "file"))) {
      throw WorkspaceRecoveryCorrupt("Workspace recovery index contains an invalid draft path");
    }
  }
  // Carries over the checked members alone, so other top-level members of the file are gone after
  // the next write_index.
  Json out = empty_index();
  out["active_workflow_id"] = active;
  out["drafts"] = drafts;
  index_cache_ = std::make_shared<const Json>(std::move(out));
  // This identity was taken before the read. If a rename slipped in between, newer content sits
  // under the older identity, the next call sees a difference and simply reads again; taken
  // afterwards, it could vouch for content already replaced.
  index_identity_ = identity;
  return *index_cache_;
}

// Leaves the cache alone: the renamed file has a new identity, which makes the next current_index
// read it.
void WorkspaceRecoveryStore::write_index(const Json& index) {
  core::write_file_atomic(root_ / INDEX_NAME, core::to_canonical_json(index) + "\n", owner_only_document());
}

// Returns the whole envelope, not just the session. The entry must come from a checked index, as
// its file name is used as it stands; active_read changes nothing but the wording of the errors.
Json WorkspaceRecoveryStore::read_draft(const std::string& workflow_id, const Json& entry, bool active_read) {
  const char* missing =
      active_read ? "Active workspace recovery draft is missing" : "Workspace recovery draft is missing";
  const char* unreadable =
      active_read ? "Active workspace recovery draft could not be read" : "Workspace recovery draft could not be read";
  const char* invalid =
      active_read ? "Active workspace recovery draft is invalid" : "Workspace recovery draft is invalid";
  const fs::path path = root_ / entry["file"].get<std::string>();
  // A draft is never written past the larger of the limits, with room for
  // the envelope; anything bigger on disk is damage, not something to load.
  const auto cap = static_cast<std::size_t>(std::max(limits_.max_draft_bytes, RECOVERY_MAX_DRAFT_BYTES));
  Json draft;
  try {
    const auto file = read_regular_file(path, cap);
    if (!file) throw WorkspaceRecoveryCorrupt(missing);
    if (file->too_large) throw WorkspaceRecoveryCorrupt(unreadable);
    // The session sits one level inside the envelope, hence the extra level: a session nested as
    // deep as writing allows can still be read back.
    draft = core::parse_json(file->bytes, core::JsonLimits{cap, core::MAX_JSON_WRITE_DEPTH + 1});
  } catch (const WorkspaceRecoveryCorrupt&) {
    throw;
  } catch (const OSError&) {
    throw WorkspaceRecoveryCorrupt(unreadable);
  } catch (const ValueError&) {
    throw WorkspaceRecoveryCorrupt(unreadable);
  }
  const Json& version = core::member_or_null(draft, "version");
  const Json& id = core::member_or_null(draft, "workflow_id");
  const Json& session = core::member_or_null(draft, "session");
  // The id inside the draft must match the key it was looked up by, so an entry that points at
  // another workflow's file is reported instead of handing out the wrong session.
  if (!draft.is_object() || !is_plain_integer(version) || integer_or_zero(version) != RECOVERY_STORE_VERSION ||
      !id.is_string() || id.get_ref<const std::string&>() != workflow_id || !session.is_object()) {
    throw WorkspaceRecoveryCorrupt(invalid);
  }
  // Runs the same check as save, but here a failure means a damaged file and not bad input, so the
  // error kind is changed.
  try {
    check_session(session);
  } catch (const WorkspaceRecoveryInvalid&) {
    throw WorkspaceRecoveryCorrupt(invalid);
  }
  return draft;
}

// Checks and encodes the session before taking a lock, so the locks are not held during that work.
// An outdated revision is not an error: the answer says stale and gives the revision that is
// stored. Bad input, exceeded limits and damage are thrown.
Json WorkspaceRecoveryStore::save(const Json& session, const Json& revision, const Json& expected_revision) {
  if (!session.is_object()) throw WorkspaceRecoveryInvalid("Recovery draft must be a workspace session");
  check_session(session);
  const std::string workflow_id = recovery_workflow_id(core::member_or_null(session, "graph_id"));
  // Revisions start at 1 because 0 stands for a workflow without a draft.
  if (!is_plain_integer(revision) || integer_or_zero(revision) < 1) {
    throw WorkspaceRecoveryInvalid("Recovery revision must be positive");
  }
  const std::int64_t new_revision = integer_or_zero(revision);
  const std::string updated_at = core::iso_utc_offset(clock_());

  // The envelope is written around the session's own encoding rather than
  // built as a document, so the session is never copied (a deep one would
  // be copied by recursion); the encoder refuses a session nested too deeply.
  std::string encoded = "{\"version\":" + std::to_string(RECOVERY_STORE_VERSION) +
                        ",\"workflow_id\":" + core::to_compact_json(Json(workflow_id)) +
                        ",\"revision\":" + std::to_string(new_revision) +
                        ",\"updated_at\":" + core::to_compact_json(Json(updated_at)) + ",\"session\":";
  try {
    encoded += core::to_compact_json(session);
  } catch (const ValueError&) {
    throw WorkspaceRecoveryInvalid("Recovery draft is not valid JSON");
  }
  encoded += "}\n";
  const auto size = static_cast<std::int64_t>(encoded.size());
  // The limit applies to the encoded file as written, envelope and final newline included, and not
  // to the session alone.
  if (size > limits_.max_draft_bytes) {
    throw WorkspaceRecoveryTooLarge("Workspace recovery draft is " + std::to_string(size) +
                                    " bytes; the safe limit is " + std::to_string(limits_.max_draft_bytes) + " bytes");
  }

  std::lock_guard guard(lock_);
  // Must precede the writers' lock, whose file lies in this folder.
  ensure_root();
  // From the draft's write until the index names it, the draft is not yet
  // in the index: the writers' lock keeps the start-up sweep away from it.
  const core::PathLock writing(root_ / WRITERS_LOCK, core::LockMode::exclusive);
  // Read after both locks are held, so another save cannot change the index between this read and
  // the write below.
  Json index = read_index();
  const auto expected =
      expected_revision_of(expected_revision, "Recovery expected revision must be a nonnegative integer");
  Json& drafts = index["drafts"];
  const auto previous_it = drafts.find(workflow_id);
  const bool has_previous = previous_it != drafts.end();
  const Json previous = has_previous ? *previous_it : Json();
  const std::int64_t previous_revision = has_previous ? integer_or_zero(previous["revision"]) : 0;
  const std::int64_t previous_size =
      has_previous ? std::max<std::int64_t>(0, integer_or_zero(previous["size_bytes"])) : 0;
  const bool guarded = has_previous && previous.value("guarded", false) == true;

  // With revision 5 stored, a save expecting 4 is stale, and so is one without an expectation that
  // brings revision 5 again; expecting 5 and bringing 6 passes. With no entry the stored revision
  // counts as 0, so an expectation must then be 0.
  const bool stale = (guarded && !expected) || (expected && *expected != previous_revision) ||
                     (has_previous && new_revision <= previous_revision);
  if (stale) {
    Json answer = {{"stored", false},
                   {"stale", true},
                   {"workflow_id", workflow_id},
                   {"revision", previous_revision},
                   {"size_bytes", previous_size}};
    // A retried request whose draft is already stored succeeds. A damaged
    // previous draft is damage here too, never a silent "stale".
    if (expected && has_previous && core::json_equal(read_draft(workflow_id, previous, false)["session"], session)) {
      // Example: a save expecting 5 stored revision 6 but its answer was lost. The retry still
      // expects 5, looks stale against 6, carries the same session and is answered as stored. The
      // answer keeps the revision on disk, not the one sent.
      answer["stored"] = true;
      answer["stale"] = false;
    }
    return answer;
  }
  // Replacing a draft adds none to the count, so a full store still accepts saves of workflows it
  // already holds.
  if (!has_previous && drafts.size() >= limits_.max_drafts) {
    throw WorkspaceRecoveryFull("Workspace recovery has reached its draft-count limit");
  }
  std::int64_t total = 0;
  // A negative recorded size counts as 0, so it cannot make room that does not exist.
  for (const auto& entry : drafts)
    total += std::max<std::int64_t>(0, integer_or_zero(entry.value("size_bytes", Json())));
  // The draft being replaced is taken out of the sum. With a limit of 100, a total of 90, an old
  // draft of 30 and a new one of 35, the result is 95 and fits.
  if (total - previous_size + size > limits_.max_total_bytes) {
    throw WorkspaceRecoveryFull("Workspace recovery storage is full; the current valid draft was preserved");
  }

  // Hashing gives a file name of fixed length whatever characters the id holds, and the random
  // part keeps a new draft from overwriting the one the index still names. The shape must stay in
  // step with is_draft_name, or the sweep would not recognise leftovers.
  const std::string file = core::sha256_hex(workflow_id).substr(0, 24) + "." + std::to_string(new_revision) + "." +
                           core::random_hex(6) + ".json";
  const fs::path draft_path = root_ / file;
  core::write_file_atomic(draft_path, encoded, owner_only_document());
  Json entry = Json::object();
  entry["file"] = file;
  // Sticky: after one save with an expected revision, a save or discard without one is answered as
  // stale until the entry is discarded.
  entry["guarded"] = expected.has_value() || guarded;
  entry["revision"] = new_revision;
  entry["size_bytes"] = size;
  entry["updated_at"] = updated_at;
  drafts[workflow_id] = std::move(entry);
  index["active_workflow_id"] = workflow_id;
  // A draft whose index entry could not be written is taken away again and the error goes on to
  // the caller. The previous draft is untouched at this point, as its removal comes later.
  try {
    write_index(index);
  } catch (...) {
    core::remove_file_quietly(draft_path);
    throw;
  }
  // Deleted after the new index is in place, so a crash before this point leaves at worst a spare
  // file, which the sweep removes.
  if (has_previous && previous["file"].get<std::string>() != file) {
    core::remove_file_quietly(root_ / previous["file"].get<std::string>());
  }
  return {{"stored", true},
          {"stale", false},
          {"workflow_id", workflow_id},
          {"revision", new_revision},
          {"size_bytes", size}};
}

// States no expectation, so a guarded draft is answered as stale.
Json WorkspaceRecoveryStore::save(const Json& session, const Json& revision) { return save(session, revision, Json()); }

// Aims at the active workflow without an expectation, so a guarded draft stays and the answer is
// stale.
Json WorkspaceRecoveryStore::discard_active() { return discard_active(Json(), Json(), Json()); }

// Without an id it answers for the active workflow. Null means there is no draft to offer; a draft
// that is named but unusable throws.
Json WorkspaceRecoveryStore::active(const std::optional<std::string>& workflow_id) {
  std::lock_guard guard(lock_);
  const Json index = read_index();
  const std::optional<std::string> active = active_of(index);
  const std::optional<std::string> wanted =
      workflow_id ? std::optional(recovery_workflow_id(Json(*workflow_id))) : active;
  if (!wanted) return nullptr;
  const Json& drafts = index["drafts"];
  const auto it = drafts.find(*wanted);
  if (it == drafts.end()) {
    // An active id without an entry contradicts the index itself and is damage, while some other
    // id without one merely has no draft.
    if (wanted == active) throw WorkspaceRecoveryCorrupt("Active workspace recovery entry is missing");
    return nullptr;
  }
  Json draft = read_draft(*wanted, *it, true);
  Json answer = Json::object();
  answer["workflow_id"] = *wanted;
  answer["revision"] = draft["revision"];
  answer["updated_at"] = draft["updated_at"];
  // Taken from the index entry because the draft's envelope does not record its own size.
  answer["size_bytes"] = (*it)["size_bytes"];
  // Moved, not copied, since a session can be large and deeply nested.
  answer["session"] = std::move(draft["session"]);
  return answer;
}

// Gathers the image hashes that the indexed drafts refer to. One missing or unreadable draft makes
// the whole call throw, so a caller is not handed a partial set that leaves out images still in
// use.
std::set<std::string> WorkspaceRecoveryStore::protected_image_hashes() {
  std::lock_guard guard(lock_);
  const Json& index = current_index();
  const Json& drafts = index["drafts"];
  Signature signature;
  for (auto it = drafts.begin(); it != drafts.end(); ++it) {
    const std::string file = it.value()["file"].get<std::string>();
    const fs::path path = root_ / file;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) throw WorkspaceRecoveryCorrupt("Workspace recovery draft is missing");
      throw WorkspaceRecoveryCorrupt("Workspace recovery draft could not be read");
    }
    if (!S_ISREG(st.st_mode)) throw WorkspaceRecoveryCorrupt("Workspace recovery draft is missing");
    // An added, removed, replaced or rewritten draft changes this signature. While it stays the
    // same, a call costs one lstat per draft instead of parsing them.
    signature.emplace_back(it.key(), file, static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim),
                           nanoseconds(st.st_ctim));
  }
  std::sort(signature.begin(), signature.end());
  if (protected_signature_ && *protected_signature_ == signature) return protected_hashes_;
  std::set<std::string> hashes;
  for (auto it = drafts.begin(); it != drafts.end(); ++it) {
    const Json draft = read_draft(it.key(), it.value(), false);
    hashes.merge(image_io::referenced_image_hashes(draft["session"]));
  }
  // Stored after the last draft was read, so a failure midway does not mark an incomplete set as
  // current.
  protected_signature_ = std::move(signature);
  protected_hashes_ = hashes;
  return hashes;
}

std::size_t WorkspaceRecoveryStore::remove_unindexed_drafts() noexcept {
  try {
    std::lock_guard guard(lock_);
    struct stat st {};
    // Without a folder there is nothing to sweep, and the sweep does not create one.
    if (::lstat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    core::PathLock writing;
    try {
      writing = core::PathLock(root_ / WRITERS_LOCK, core::LockMode::exclusive, core::LockWait::try_once);
    } catch (const OSError& error) {
      if (error.error_number() == EWOULDBLOCK) return 0;  // a save is under way: the next start sweeps
      throw;
    }
    std::set<std::string, std::less<>> named;
    // Read under the writers' lock, so a draft that a running save has written but not yet indexed
    // cannot be mistaken for a leftover.
    const Json index = read_index();
    for (const auto& entry : index["drafts"]) named.insert(entry["file"].get<std::string>());
    std::vector<std::string> unindexed;
    for (const auto& entry : fs::directory_iterator(root_)) {
      const std::string name = entry.path().filename().string();
      // Files that do not have the shape of a draft name, such as the index and the lock file, are
      // left alone.
      if (!is_draft_name(name) || named.contains(name)) continue;
      // The link test is needed because is_regular_file follows links.
      if (entry.is_symlink() || !entry.is_regular_file()) continue;
      unindexed.push_back(name);
    }
    std::size_t removed = 0;
    // Removal waits until the listing is done, since deleting during directory iteration leaves it
    // unspecified what the iterator still reports.
    for (const std::string& name : unindexed) {
      if (::unlink((root_ / name).c_str()) == 0) ++removed;
    }
    // The temporaries of drafts and of the index that killed writers left.
    removed += core::remove_stale_temporaries(root_, core::TemporaryNamePattern{.prefix = {}, .suffix = {}, .beside_any_file = true},
                                              core::StaleTemporaryRule::owner_ended);
    return removed;
  } catch (const std::exception& error) {
    // A damaged index names nothing for certain: every draft stays.
    core::log_warning(std::string("Unindexed workspace recovery drafts were not removed: ") + error.what());
    return 0;
  }
}

// Discards the draft of workflow_id, or of the active workflow when that is null. An expected
// revision must come with the matching expected_workflow_id, so a client cannot drop the draft of
// a workflow that became active in the meantime.
Json WorkspaceRecoveryStore::discard_active(const Json& expected_workflow_id, const Json& expected_revision,
                                            const Json& workflow_id) {
  const auto expected = expected_revision_of(expected_revision, "Expected revision must be a nonnegative integer");
  std::lock_guard guard(lock_);
  Json index = read_index();
  const std::optional<std::string> active = active_of(index);
  const std::optional<std::string> target =
      workflow_id.is_null() ? active : std::optional(recovery_workflow_id(workflow_id));
  Json& drafts = index["drafts"];
  const auto it = target ? drafts.find(*target) : drafts.end();
  const bool has_entry = it != drafts.end();
  // No entry counts as revision 0, so expecting 0 agrees with a workflow that has no draft.
  const std::int64_t revision = has_entry ? integer_or_zero((*it)["revision"]) : 0;
  const Json stale = {{"discarded", false}, {"stale", true}, {"revision", revision}};
  if (has_entry && (*it).value("guarded", false) == true && !expected) return stale;
  if (expected) {
    // Compared as given, without stripping or converting: an integer or a padded id does not match
    // the cleaned target.
    const bool same_workflow =
        target && expected_workflow_id.is_string() && expected_workflow_id.get_ref<const std::string&>() == *target;
    if (!same_workflow || *expected != revision) return stale;
  }
  if (!target) return {{"discarded", false}};
  if (has_entry) {
    // Copied out first, because erasing the entry invalidates the iterator.
    const std::string file = (*it)["file"].get<std::string>();
    drafts.erase(it);
    // Left in place, the active id would have no entry and active would report damage.
    if (active == target) index["active_workflow_id"] = nullptr;
    // The index goes first: deleting the file before it could leave the index naming a missing
    // draft, which reads treat as damage.
    write_index(index);
    core::remove_file_quietly(root_ / file);
  }
  // Also reached when the target had no entry, so repeating a discard by id succeeds without
  // writing anything.
  return {{"discarded", true}, {"workflow_id", *target}};
}

}  // namespace tessary::workflows
