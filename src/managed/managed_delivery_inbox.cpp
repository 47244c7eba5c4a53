/*
 * Holds the results of finished runs on disk, under a private folder, until a workflow is seen to
 * contain them. Pending items sit together in one index file keyed by run id, while a dismissed
 * item moves to a file of its own in the retained folder. An operation opens a Transaction first,
 * which takes the mutex and, for the outermost one, the lock file; only then may it read or write.
 * Reads go through `read_index`, which keeps the parsed items beside the exact bytes they came
 * from. Changes take those items out with `take_index`, alter them and hand them to `write_items`,
 * except that `stage` tries the shorter `append_to_index` before that.
 */
#include "managed/managed_delivery_inbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "account/kiv_account_client.hpp"
#include "core/digest.hpp"
#include "core/json_members.hpp"
#include "core/logging.hpp"
#include "core/outside_file.hpp"
#include "core/text_rules.hpp"
#include "image_io/image_ownership.hpp"

namespace tessary::managed {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr const char* INDEX_FILE = "index.json";
constexpr const char* RETAINED_FOLDER = "retained-outputs";
constexpr const char* LOCK_FILE = ".inbox.lock";
// Counted in code points after trimming, not in bytes.
constexpr std::size_t MAX_IDENTITY_CHARACTERS = 256;
// Up to this many entries are taken without receipts; from the seventh on, `stage` wants a
// matching receipt on each of them.
constexpr std::size_t RECEIPT_FREE_ENTRIES = 6;
// The order matters: the comparisons below decide on the first of these fields that holds an
// object and do not look at the later ones.
constexpr const char* MEDIA_FIELDS[] = {"result", "video_result", "model_3d"};

[[noreturn]] void inbox_refuse(const std::string& message) { throw ManagedDeliveryInboxError(message); }

// What lstat says of a path: nothing when it does not exist.
std::optional<struct stat> lstat_entry(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return info;
  // ENOTDIR means a parent of the path is no folder, so the path itself cannot exist either.
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  raise_os_error(errno, "Could not examine " + path.filename().string());
}

// Gives an existing folder mode 0700 unless it has it already (a chmod per
// transaction would dirty the folder for nothing).
void keep_folder_private(const fs::path& folder) {
  // The mask takes in the setuid, setgid and sticky bits, so a folder with mode 02700 does not
  // count as private yet and is set again.
  const auto info = lstat_entry(folder);
  if (!info || (info->st_mode & 07777) != 0700) core::restrict_directory_to_owner(folder);
}

// Because lstat does not follow links, a symbolic link to a folder answers false here, and the
// callers refuse it.
bool absent_or_folder(const fs::path& path) {
  const auto info = lstat_entry(path);
  return !info || S_ISDIR(info->st_mode);
}

// The whole of a regular file, read without following a final link, or
// nothing when it holds more than `limit` bytes.
std::optional<std::string> read_inbox_file(const fs::path& path, std::size_t limit) {
  const core::UniqueFd fd = std::move(core::require_outside_file(path).fd);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, "Could not read " + path.filename().string());
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    // Checked after each piece, so a file that grows while it is read is stopped too; at most one
    // buffer beyond the limit is ever held.
    if (bytes.size() > limit) return std::nullopt;
  }
  return bytes;
}

// Records are read as deep as the writer writes them.
Json parse_inbox_record(const std::string& bytes) {
  return core::parse_json(bytes, core::JsonLimits{.max_bytes = ManagedDeliveryInbox::MAX_BYTES,
                                                  .max_depth = core::MAX_JSON_WRITE_DEPTH + 1});
}

bool inbox_version_one(const Json& document) {
  // On a document that is no object `find` gives `end`, so the answer is false rather than an
  // exception. A floating 1.0 is not accepted as version 1.
  const auto it = document.find("version");
  return it != document.end() && it->is_number_integer() && it->get<std::int64_t>() == 1;
}

bool inbox_flag(const Json& object, const char* key) {
  // Only a real JSON true counts: a missing key, 1 or "true" all read as false.
  const auto* it = core::find_member(object, key);
  return it != nullptr && it->is_boolean() && it->get<bool>();
}

bool filled_text(const Json* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// Hashing gives a file name of fixed length with no separators in it, whatever characters the run
// id holds. `read_retained_file` computes the name again from the record to check that the two
// belong together.
std::string retained_file_name(const std::string& run_id) { return core::sha256_hex(run_id) + ".json"; }

// An identity: text, trimmed, 1 to 256 characters.
std::string inbox_identity(const Json* value, const char* field) {
  if (value == nullptr || !value->is_string()) inbox_refuse(std::string(field) + " is invalid");
  // Trimmed before it is measured, so text of nothing but spaces becomes empty and is refused. The
  // trimmed text is what callers store and compare.
  std::string text = core::strip_text(value->get_ref<const std::string&>());
  const std::size_t length = core::code_point_length(text);
  if (length < 1 || length > MAX_IDENTITY_CHARACTERS) inbox_refuse(std::string(field) + " is invalid");
  return text;
}

std::string inbox_identity(std::string_view value, const char* field) {
  // Wrapped as JSON so that identities given as arguments and those inside an item pass the same
  // rule; otherwise a lookup could miss an item that `stage` had trimmed.
  const Json text(value);
  return inbox_identity(&text, field);
}

// `settled_credits` as text: a number by its decimal text, a false value as
// empty.
std::string credits_text(const Json* value) {
  // The number 12 gives "12", and -5 gives "-5", which `credit_digits` then refuses for its sign.
  // Null, false and the number 0 give empty text, which it refuses as well.
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_integer()) {
    return value->get<std::int64_t>() == 0 ? std::string() : std::to_string(value->get<std::int64_t>());
  }
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_boolean() && !value->get<bool>()) return {};
  return "-";  // anything else is no count of credits
}

bool credit_digits(const std::string& text) {
  // Nine digits at most, so the largest accepted value is 999999999, which fits a 32-bit integer.
  if (text.empty() || text.size() > 9) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool integer_is(const Json* value, std::int64_t wanted) {
  return value != nullptr && value->is_number_integer() && value->get<std::int64_t>() == wanted;
}

bool same_member(const Json& a, const Json& b, const char* key) {
  const Json* x = core::find_member(a, key);
  const Json* y = core::find_member(b, key);
  // Two absent members are equal and one absent member is not; comparing the pointers says both,
  // since at least one is null here. An explicit null therefore differs from a missing key.
  if (x == nullptr || y == nullptr) return x == y;
  return core::json_equal(*x, *y);
}

// Two outputs are the same when they are equal in full, or when their receipts are equal and so is
// their content, judged by digest for media and by the words for text. Fields outside these may
// differ without making a conflict.
bool same_output(const Json& a, const Json& b) {
  if (core::json_equal(a, b)) return true;
  const Json* ga = core::find_member(a, "managed_generation");
  const Json* gb = core::find_member(b, "managed_generation");
  if (ga == nullptr || gb == nullptr || !core::json_equal(*ga, *gb)) return false;
  for (const char* field : MEDIA_FIELDS) {
    const Json* ma = core::find_member(a, field);
    const Json* mb = core::find_member(b, field);
    // Neither side has this kind of media, so the next kind is tried. Once either side has it,
    // this field settles the answer: media on one side alone is a difference.
    if ((ma == nullptr || !ma->is_object()) && (mb == nullptr || !mb->is_object())) continue;
    if (ma == nullptr || mb == nullptr || !ma->is_object() || !mb->is_object()) return false;
    const Json* da = core::find_member(*ma, "content_sha256");
    const Json* db = core::find_member(*mb, "content_sha256");
    // A missing or empty digest proves nothing, so it counts as different even when both sides
    // lack one.
    return filled_text(da) && db != nullptr && core::json_equal(*da, *db);
  }
  const Json* ta = core::find_member(a, "text");
  const Json* tb = core::find_member(b, "text");
  if ((ta != nullptr && ta->is_string()) || (tb != nullptr && tb->is_string())) {
    return ta != nullptr && tb != nullptr && core::json_equal(*ta, *tb) && same_member(a, b, "content_sha256");
  }
  return false;
}

// Decides whether a run staged again is the one already held. Flags such as "library_hidden" and
// "queue_dismissed" are not compared, so hiding or dismissing an item does not turn a repeated
// delivery into a conflict.
bool same_content(const Json& a, const Json& b) {
  for (const char* key : {"run_id", "workflow_id", "node_id", "account_id", "operation_id", "settled_credits",
                          "recovery_mode", "original_workflow_id"}) {
    if (!same_member(a, b, key)) return false;
  }
  const Json* ea = core::find_member(a, "entries");
  const Json* eb = core::find_member(b, "entries");
  if (ea == nullptr || eb == nullptr || !ea->is_array() || !eb->is_array() || ea->size() != eb->size()) return false;
  // Entries are compared place by place, so the same outputs in another order are not the same
  // content.
  for (std::size_t i = 0; i < ea->size(); ++i) {
    if (!same_output((*ea)[i], (*eb)[i])) return false;
  }
  return true;
}

// Whether `generation` holds output `index` of the run as `entry` describes it.
bool generation_holds(const Json& generation, const Json& entry, const std::string& run_id, std::size_t index) {
  const Json* receipt = core::find_member(generation, "managed_generation");
  if (receipt == nullptr || !receipt->is_object()) return false;
  const Json* receipt_run = core::find_member(*receipt, "run_id");
  if (receipt_run == nullptr || *receipt_run != run_id) return false;
  // The place in the run is part of the match: two outputs with identical content still need one
  // generation each, carrying their own index.
  if (!integer_is(core::find_member(*receipt, "output_index"), static_cast<std::int64_t>(index))) return false;
  // The first media object in the entry decides. The generation must hold the same field with the
  // same digest, and an entry without a digest can never be matched.
  for (const char* field : MEDIA_FIELDS) {
    const Json* media = core::find_member(entry, field);
    if (media == nullptr || !media->is_object()) continue;
    const Json* digest = core::find_member(*media, "content_sha256");
    const Json* held = core::find_member(generation, field);
    if (!filled_text(digest) || held == nullptr || !held->is_object()) return false;
    const Json* held_digest = core::find_member(*held, "content_sha256");
    return held_digest != nullptr && core::json_equal(*held_digest, *digest);
  }
  // Reached only when the entry has no media object. Empty text is no proof of anything saved, so
  // such an entry stays unmatched.
  const Json* text = core::find_member(entry, "text");
  if (!filled_text(text)) return false;
  const Json* held_text = core::find_member(generation, "text");
  if (held_text == nullptr || !core::json_equal(*held_text, *text)) return false;
  const Json* digest = core::find_member(entry, "sha256");
  // The digest is compared only when the entry carries one; otherwise equal text is enough.
  if (filled_text(digest)) {
    const Json* held_digest = core::find_member(generation, "sha256");
    return held_digest != nullptr && core::json_equal(*held_digest, *digest);
  }
  return true;
}

// True when the item's node is among `nodes` and its generations hold each entry of the item. With
// entries 0 and 1 and a generation for 1 alone the answer is false, so `complete_persisted` keeps
// the whole item.
bool saved_in(const Json& item, const Json& nodes) {
  const Json* node_id = core::find_member(item, "node_id");
  const Json* node = nullptr;
  for (const Json& candidate : nodes) {
    const Json* id = core::find_member(candidate, "id");
    if (id != nullptr && node_id != nullptr && core::json_equal(*id, *node_id)) {
      // The first node with this id is the one examined; a later node with the same id is not
      // looked at.
      node = &candidate;
      break;
    }
  }
  if (node == nullptr) return false;
  const Json* generations = core::find_member(*node, "generations");
  const Json* entries = core::find_member(item, "entries");
  const Json* run_id = core::find_member(item, "run_id");
  if (generations == nullptr || entries == nullptr || !generations->is_array() || !entries->is_array() ||
      run_id == nullptr || !run_id->is_string()) {
    return false;
  }
  for (std::size_t i = 0; i < entries->size(); ++i) {
    bool found = false;
    for (const Json& generation : *generations) {
      if (generation_holds(generation, (*entries)[i], run_id->get_ref<const std::string&>(), i)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// Whether `value` nests deeper than `limit` levels below itself, found
// without recursion (copying such a value would recurse once per level).
bool nested_deeper_than(const Json& value, std::size_t limit) {
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    // An empty object or array at the limit has nothing below it, so it passes. With a limit of 1,
    // {"a":{}} is accepted, while {"a":{"b":1}} is too deep because its inner object sits at depth
    // 1 and has a child.
    if (depth >= limit && !node->empty()) return true;
    for (const Json& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

// Whether `value` holds an integer past int64: written, the index could no
// longer be read back (found without recursion, as above).
bool holds_unreadable_integer(const Json& value) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    // Being unsigned is not enough to refuse, as small positive numbers can be stored that way
    // too: 9223372036854775807 passes and one more does not.
    if (node->is_number_unsigned() &&
        node->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return true;
    }
    if (node->is_structured()) {
      for (const Json& child : *node) pending.push_back(&child);
    }
  }
  return false;
}

// Used both to write records and to find the leftovers of killed writers. The two must agree on
// prefix and suffix, or stale temporaries would no longer be recognised.
core::AtomicWriteOptions record_write_options() {
  core::AtomicWriteOptions options;
  options.temp_prefix = ".index.";
  options.temp_suffix = ".tmp";
  return options;
}

}  // namespace

// One operation: the in-process lock, and the lock file for the outermost.
class ManagedDeliveryInbox::Transaction {
 public:
  // The mutex is taken before the depth is read, so the count is never touched by two threads at
  // once. The depth goes up only after `open` returns: if it throws, the destructor does not run,
  // and the depth must still be 0.
  explicit Transaction(ManagedDeliveryInbox& inbox) : inbox_(inbox), guard_(inbox.lock_) {
    if (inbox_.depth_ == 0) open();
    ++inbox_.depth_;
  }
  ~Transaction() {
    // Only the outermost transaction gives up the lock file, releasing the lock while its
    // descriptor is still open and closing that afterwards. An exception must not leave a
    // destructor, so a failed release is logged. The mutex goes last, when the members are
    // destroyed.
    if (--inbox_.depth_ == 0) {
      try {
        inbox_.file_lock_.release();
      } catch (const std::exception& error) {
        core::log_warning(std::string("The managed delivery inbox lock was not released cleanly: ") + error.what());
      }
      inbox_.lock_file_ = core::UniqueFd();
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  void open() {
    const fs::path& root = inbox_.root_;
    const auto existing = lstat_entry(root);
    // A symbolic link is refused as well, since lstat describes the link and not its target.
    if (existing && !S_ISDIR(existing->st_mode)) inbox_refuse("The managed delivery inbox location is invalid");
    if (!existing) core::create_private_directories(root);
    keep_folder_private(root);
    const fs::path lock_path = root / LOCK_FILE;
    if (const auto info = lstat_entry(lock_path); info && !S_ISREG(info->st_mode)) {
      inbox_refuse("The managed delivery inbox lock is not a regular file");
    }
    core::UniqueFd fd;
    try {
      // The first use creates the lock file. O_NOFOLLOW makes the open fail with ELOOP if a link
      // has taken the place of the path since it was examined above.
      fd = core::open_file(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    } catch (const OSError& error) {
      if (error.error_number() == ELOOP) inbox_refuse("The managed delivery inbox lock is not a regular file");
      throw;
    }
    // The path could have changed between lstat and open, so the type and mode are checked again
    // on the descriptor that will really be locked.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) raise_os_error(errno, "Could not examine the managed delivery inbox lock");
    if (!S_ISREG(info.st_mode)) inbox_refuse("The managed delivery inbox lock is not a regular file");
    if ((info.st_mode & 07777) != 0600) core::restrict_file_to_owner(fd.get());
    // Locked through the local descriptor first and then handed to the inbox. Moving the owner
    // does not change the descriptor, so the lock stays in force until the outermost transaction
    // ends.
    core::FileLock held(fd.get(), core::LockMode::exclusive);
    inbox_.lock_file_ = std::move(fd);
    inbox_.file_lock_ = std::move(held);
    // Every writer holds this lock, so a temporary found now was left by one
    // that was killed.
    const auto pattern = core::atomic_write_temporaries(root / INDEX_FILE, record_write_options());
    core::remove_stale_temporaries(root, pattern, core::StaleTemporaryRule::writers_lock_held);
    // A retained folder that is really a link is left alone here; the operations that use it
    // refuse it themselves.
    if (const auto retained = lstat_entry(root / RETAINED_FOLDER); retained && S_ISDIR(retained->st_mode)) {
      core::remove_stale_temporaries(root / RETAINED_FOLDER, pattern, core::StaleTemporaryRule::writers_lock_held);
    }
  }

  ManagedDeliveryInbox& inbox_;
  // Recursive because operations nest on one thread: `promote_to_new_workflow` calls `update`
  // inside its own transaction, which would hang on a plain mutex.
  std::lock_guard<std::recursive_mutex> guard_;
};

// `own_root_` must be declared before `root_`: members are initialised in declaration order, and
// the other way round the copy would be made from a path already moved away.
ManagedDeliveryInbox::ManagedDeliveryInbox(fs::path root) : own_root_(root), root_(std::move(root)) {}

// Points the inbox at another folder until the returned object is destroyed. That object refers
// back to the inbox, which must outlive it, and nested overrides must end in reverse order to
// restore the right root.
ManagedDeliveryInbox::RootOverride ManagedDeliveryInbox::override_root(fs::path root) {
  std::lock_guard guard(lock_);
  fs::path previous = std::exchange(root_, std::move(root));
  return RootOverride(*this, std::move(previous));
}

ManagedDeliveryInbox::RootOverride::~RootOverride() {
  // Takes the same mutex as the transactions, so the root does not change under an operation
  // running on another thread.
  std::lock_guard guard(inbox_.lock_);
  inbox_.root_ = std::move(previous_);
}

// Gives the items of the index, as a reference into `known_index_` that is good only until
// `take_index`, a write or the next read. The file is read each time, since another process may
// have changed it; only the parsing is saved. The kept items count only for the root they were
// read from.
const Json& ManagedDeliveryInbox::read_index() {
  const fs::path path = root_ / INDEX_FILE;
  const bool known_root = known_index_ && known_index_->root == root_;
  const auto info = lstat_entry(path);
  if (!info) {
    // No file means an empty inbox. It is kept with no bytes, which tells it apart from a file
    // that holds no items, and is built anew only if something else was kept.
    if (!known_root || known_index_->bytes) known_index_ = KnownIndex{root_, std::nullopt, Json::object()};
    return known_index_->items;
  }
  if (!S_ISREG(info->st_mode)) inbox_refuse("The managed delivery inbox is not a regular file");
  std::optional<std::string> bytes;
  Json document;
  try {
    bytes = read_inbox_file(path, MAX_BYTES);
    if (!bytes) inbox_refuse("The managed delivery inbox cannot be read");
    // The same bytes parse to the same items: the kept ones serve.
    if (known_root && known_index_->bytes == bytes) return known_index_->items;
    // The file has changed, so the kept items are out of date. Dropping them before the parse
    // means a failure below leaves nothing stale behind.
    known_index_.reset();
    document = parse_inbox_record(*bytes);
  } catch (const ManagedDeliveryInboxError&) {
    throw;
  } catch (const OSError& error) {
    // The path was a regular file a moment ago, so ELOOP here means a link has since replaced it.
    if (error.error_number() == ELOOP) inbox_refuse("The managed delivery inbox is not a regular file");
    inbox_refuse("The managed delivery inbox cannot be read");
  } catch (const ValueError&) {
    inbox_refuse("The managed delivery inbox cannot be read");
  }
  // Only the outer shape is checked. The items themselves may lack fields, which is why the
  // readers below test each member before using it.
  if (!document.is_object() || !inbox_version_one(document) || !document.contains("items") ||
      !document["items"].is_object()) {
    inbox_refuse("The managed delivery inbox is invalid");
  }
  // Not marked as written by this object, unlike in `write_index`: the text may be laid out
  // differently, so `append_to_index` must not extend it.
  known_index_ = KnownIndex{root_, std::move(bytes), std::move(document["items"])};
  return known_index_->items;
}

// Moves the items out instead of copying them. References from `read_index` are dead afterwards,
// and nothing stays kept until the next write or read, so a change that fails midway leaves only
// the file as the truth.
Json ManagedDeliveryInbox::take_index() {
  read_index();
  Json items = std::move(known_index_->items);
  known_index_.reset();
  return items;
}

// Nothing is returned only when the file does not exist; a record that is present but damaged is
// refused, so it cannot pass for a missing one. `location_checked` spares a caller that reads many
// files from checking the folders again for each.
std::optional<Json> ManagedDeliveryInbox::read_retained_file(const fs::path& path, const std::string& file_name,
                                                             bool location_checked) {
  if (!location_checked && (!absent_or_folder(root_) || !absent_or_folder(root_ / RETAINED_FOLDER))) {
    inbox_refuse("The retained delivery location is invalid");
  }
  const auto info = lstat_entry(path);
  if (!info) return std::nullopt;
  // The size is checked before reading to turn away a large file early; the limit in
  // `read_inbox_file` still covers one that grows afterwards.
  if (!S_ISREG(info->st_mode) || static_cast<std::uint64_t>(info->st_size) > MAX_BYTES) {
    inbox_refuse("The retained delivery record is invalid");
  }
  Json document;
  try {
    const auto bytes = read_inbox_file(path, MAX_BYTES);
    if (!bytes) inbox_refuse("The retained delivery record is invalid");
    document = parse_inbox_record(*bytes);
  } catch (const ManagedDeliveryInboxError&) {
    throw;
  } catch (const OSError& error) {
    if (error.error_number() == ELOOP) inbox_refuse("The retained delivery record is invalid");
    inbox_refuse("The retained delivery record cannot be read");
  } catch (const ValueError&) {
    inbox_refuse("The retained delivery record cannot be read");
  }
  const Json* item = core::find_member(document, "item");
  const Json* run_id = item != nullptr ? core::find_member(*item, "run_id") : nullptr;
  // The record must be marked as dismissed and its run id must hash to its own file name, so a
  // record copied or renamed to another run's name is refused.
  if (!inbox_version_one(document) || item == nullptr || !item->is_object() || !inbox_flag(*item, "queue_dismissed") ||
      run_id == nullptr || !run_id->is_string() || retained_file_name(run_id->get<std::string>()) != file_name) {
    inbox_refuse("The retained delivery record is invalid");
  }
  return *item;
}

std::optional<Json> ManagedDeliveryInbox::read_retained(const std::string& run_id) {
  const std::string name = retained_file_name(run_id);
  return read_retained_file(root_ / RETAINED_FOLDER / name, name);
}

std::string ManagedDeliveryInbox::write_record(const fs::path& target, const Json& document) {
  return write_record_text(target, [&document] { return core::to_compact_json(document); });
}

// Writes one record and returns the exact bytes, final newline included, which `read_index` later
// compares with the file. The text comes from a callback so that it is built after the location
// checks, and a failure to build it becomes a refusal with nothing written.
std::string ManagedDeliveryInbox::write_record_text(const fs::path& target, const std::function<std::string()>& text) {
  if (!absent_or_folder(root_)) inbox_refuse("The managed delivery inbox location is invalid");
  if (!lstat_entry(target.parent_path())) core::create_private_directories(target.parent_path());
  keep_folder_private(root_);
  if (target.parent_path() != root_) keep_folder_private(target.parent_path());
  if (const auto info = lstat_entry(target); info && S_ISLNK(info->st_mode)) {
    inbox_refuse("The managed delivery inbox is not a regular file");
  }
  std::string bytes;
  try {
    bytes = text();
  } catch (const ValueError&) {
    inbox_refuse("The managed delivery item is invalid");
  }
  bytes.push_back('\n');
  // The newline is already counted, and the limit is the one used for reading, so a record that
  // can be written is never too large to read back.
  if (bytes.size() > MAX_BYTES) inbox_refuse("The managed delivery inbox is full");
  core::write_file_atomic(target, bytes, record_write_options());
  return bytes;
}

// Writes the whole index, moving dismissed items out to their own files on the way. Those files
// are written and confirmed before the index that no longer lists them, so a stop in between
// leaves an item in both places, never in neither.
void ManagedDeliveryInbox::write_items(Json items) {
  // Whatever happens below, the file no longer holds what was kept: the
  // items written are kept again once the index is in place.
  known_index_.reset();
  const auto dismissed = [](const Json& item) { return item.is_object() && inbox_flag(item, "queue_dismissed"); };
  Json document = Json::object();
  document["version"] = 1;
  // Mostly every item stays pending: the index is then written as it is,
  // with no copy of it.
  if (std::none_of(items.begin(), items.end(), dismissed)) {
    document["items"] = std::move(items);
    write_index(document);
    return;
  }
  Json index = Json::object();
  for (auto it = items.begin(); it != items.end(); ++it) {
    Json& item = it.value();
    if (!dismissed(item)) {
      index[it.key()] = std::move(item);
      continue;
    }
    if (!absent_or_folder(root_) || !absent_or_folder(root_ / RETAINED_FOLDER)) {
      inbox_refuse("The retained delivery location is invalid");
    }
    const std::string run_id = core::find_member(item, "run_id") != nullptr && item["run_id"].is_string()
                                   ? item["run_id"].get<std::string>()
                                   : it.key();
    Json record = Json::object();
    record["version"] = 1;
    record["item"] = item;
    write_record(root_ / RETAINED_FOLDER / retained_file_name(run_id), record);
    // Read back with the same checks a later lookup applies. If that does not give the same item,
    // the refusal comes before the index is replaced, and the item is still there.
    const auto confirmed = read_retained(run_id);
    if (!confirmed || !core::json_equal(*confirmed, item)) inbox_refuse("The retained delivery could not be confirmed");
  }
  document["items"] = std::move(index);
  write_index(document);
}

// The items are moved out of `document` only after the write has succeeded, then kept as written
// by this object, which lets the next `stage` append to them.
void ManagedDeliveryInbox::write_index(Json& document) {
  std::string bytes = write_record(root_ / INDEX_FILE, document);
  known_index_ = KnownIndex{root_, std::move(bytes), std::move(document["items"]), true};
}

// Adds one item without writing out the others again, or returns false so that `stage` takes the
// long way. The run must not be in the index yet, as a second member with the same key would be
// written, and the item must not be dismissed, as it would skip its retained file.
bool ManagedDeliveryInbox::append_to_index(const std::string& run_id, const Json& item) {
  if (!known_index_ || !known_index_->written || !known_index_->bytes->ends_with("}}\n")) return false;
  // Taken out before the write, so that if the write throws nothing is kept and the next read goes
  // to the file.
  KnownIndex known = std::move(*known_index_);
  known_index_.reset();
  const std::string& before = *known.bytes;
  // These bytes are this object's compact text of these items, the items
  // written last: with one item more, the text is the same up to the
  // closing braces and that item's member before them.
  std::string bytes = write_record_text(root_ / INDEX_FILE, [&] {
    // Drops the two closing braces and the newline. An index ending in `"items":{}}` is left
    // ending in `"items":{`, then gains `"r1":{...}` and `}}`; the newline is added by
    // `write_record_text`. The comma is needed only when an item already stands there.
    std::string text = before.substr(0, before.size() - 3);
    if (!known.items.empty()) text.push_back(',');
    text += core::to_compact_json(Json(run_id));
    text.push_back(':');
    text += core::to_compact_json(item);
    text += "}}";
    return text;
  });
  known.items[run_id] = item;
  known_index_ = KnownIndex{root_, std::move(bytes), std::move(known.items), true};
  return true;
}

// Adds a finished run, or returns the item already held when the same run arrives again. All
// checks on the value alone come before the transaction, so bad input is refused without taking
// the lock.
Json ManagedDeliveryInbox::stage(const Json& value) {
  // The item sits three levels down in the index, which is written at most
  // as deep as the writer allows.
  if (!value.is_object() || nested_deeper_than(value, core::MAX_JSON_WRITE_DEPTH - 3)) {
    inbox_refuse("The managed delivery item is invalid");
  }
  Json item = value;
  // Dismissal is the inbox's own move: a new item always starts pending, so
  // it counts against the cap and can be retired by a save.
  item.erase("queue_dismissed");
  for (const char* field : {"run_id", "workflow_id", "node_id", "operation_id", "account_id"}) {
    item[field] = inbox_identity(core::find_member(item, field), field);
  }
  // Stored as text whichever way it came, so a repeat that sends 12 instead of "12" still compares
  // equal.
  const std::string credits = credits_text(core::find_member(item, "settled_credits"));
  if (!credit_digits(credits)) inbox_refuse("The managed delivery credits are invalid");
  item["settled_credits"] = credits;
  // This points into `item`, which must not be changed from here on.
  const Json* entries = core::find_member(item, "entries");
  if (entries == nullptr || !entries->is_array() || entries->empty())
    inbox_refuse("The managed delivery entries are invalid");
  for (const Json& entry : *entries) {
    if (!entry.is_object()) inbox_refuse("The managed delivery entries are invalid");
  }
  // Every other field is kept as given, so it must read back as written.
  if (holds_unreadable_integer(item)) inbox_refuse("The managed delivery item is invalid");
  const std::string run_id = item["run_id"].get<std::string>();
  if (entries->size() > RECEIPT_FREE_ENTRIES) {
    // Above the limit the run must prove its size: no more entries than its operation allows, each
    // receipt naming this run and operation, with schema version 1 and its own place as output
    // index. A single mismatch refuses the whole item.
    bool exact = entries->size() <= account::managed_output_limit(item["operation_id"].get<std::string>());
    for (std::size_t i = 0; exact && i < entries->size(); ++i) {
      const Json* receipt = core::find_member((*entries)[i], "managed_generation");
      exact = receipt != nullptr && receipt->is_object() && core::find_member(*receipt, "run_id") != nullptr &&
              *core::find_member(*receipt, "run_id") == item["run_id"] &&
              core::find_member(*receipt, "operation_id") != nullptr &&
              *core::find_member(*receipt, "operation_id") == item["operation_id"] &&
              integer_is(core::find_member(*receipt, "operation_schema_version"), 1) &&
              integer_is(core::find_member(*receipt, "output_index"), static_cast<std::int64_t>(i));
    }
    if (!exact) inbox_refuse("The managed delivery entries exceed their exact operation receipt");
  }

  Transaction transaction(*this);
  const Json& index = read_index();
  std::optional<Json> existing;
  if (const auto it = index.find(run_id); it != index.end()) {
    existing = *it;
  } else {
    // The retained files are searched too, so a run that was dismissed earlier is still recognised
    // and does not come back as a new pending item.
    existing = read_retained(run_id);
  }
  if (existing) {
    // The stored item is returned, not the new one, so its flags and later changes are kept.
    // Different content under the same run id is refused rather than written over.
    if (core::json_equal(*existing, item) || same_content(*existing, item)) return *existing;
    inbox_refuse("The managed delivery item conflicts with a saved result");
  }
  std::size_t pending = 0;
  // Only pending items count towards the limit, so dismissing one makes room.
  for (const auto& held : index) pending += inbox_flag(held, "queue_dismissed") ? 0 : 1;
  if (pending >= MAX_ITEMS) inbox_refuse("The managed delivery inbox is full");
  if (append_to_index(run_id, item)) return item;
  // `index` refers to the items taken here and must not be used any more.
  Json items = take_index();
  items[run_id] = item;
  write_items(std::move(items));
  return item;
}

// Lists the pending items of one workflow and account. Items already moved to a retained file are
// not in the index and so do not appear; `find` still reaches them.
std::vector<Json> ManagedDeliveryInbox::for_workflow(std::string_view workflow_id, std::string_view account_id) {
  const std::string workflow = inbox_identity(workflow_id, "workflow_id");
  const std::string account = inbox_identity(account_id, "account_id");
  Transaction transaction(*this);
  std::vector<Json> found;
  for (const auto& item : read_index()) {
    const Json* w = core::find_member(item, "workflow_id");
    const Json* a = core::find_member(item, "account_id");
    if (w != nullptr && *w == workflow && a != nullptr && *a == account && !inbox_flag(item, "queue_dismissed")) {
      found.push_back(item);
    }
  }
  return found;
}

std::vector<Json> ManagedDeliveryInbox::for_account(std::string_view account_id) {
  const std::string account = inbox_identity(account_id, "account_id");
  Transaction transaction(*this);
  std::vector<Json> found;
  for (const auto& item : read_index()) {
    const Json* a = core::find_member(item, "account_id");
    if (a != nullptr && *a == account) found.push_back(item);
  }
  return found;
}

// Collects the image hashes named by index items and retained records alike, within one
// transaction so that an item moving from one to the other is not missed. A record that cannot be
// read or has no entries stops the call instead of giving a set that is silently too small.
std::set<std::string> ManagedDeliveryInbox::protected_image_hashes() {
  Transaction transaction(*this);
  const Json& index = read_index();
  std::vector<Json> retained;
  if (!absent_or_folder(root_) || !absent_or_folder(root_ / RETAINED_FOLDER)) {
    inbox_refuse("The retained delivery location is invalid");
  }
  const fs::path folder = root_ / RETAINED_FOLDER;
  if (lstat_entry(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      // Skips temporaries, which end in ".tmp", and anything else that is no record.
      if (name.size() < 5 || !name.ends_with(".json")) continue;
      if (auto item = read_retained_file(entry.path(), name, true)) retained.push_back(std::move(*item));
    }
  }
  std::set<std::string> hashes;
  const auto add = [&hashes](const Json& item) {
    const Json* entries = core::find_member(item, "entries");
    if (entries == nullptr || !entries->is_array()) inbox_refuse("The managed delivery inbox contains an invalid item");
    hashes.merge(image_io::referenced_image_hashes(item));
  };
  for (const Json& item : index) add(item);
  for (const Json& item : retained) add(item);
  return hashes;
}

// The caller must hold a Transaction. The index comes before the retained file, so if a stopped
// write left an item in both, the index copy counts. An item of another account gives the same
// empty answer as a missing one.
std::optional<Json> ManagedDeliveryInbox::find_locked(const std::string& run_id, const std::string& account_id) {
  const Json& index = read_index();
  std::optional<Json> item;
  if (const auto it = index.find(run_id); it != index.end()) {
    item = *it;
  } else {
    item = read_retained(run_id);
  }
  if (!item || !item->is_object()) return std::nullopt;
  const Json* owner = core::find_member(*item, "account_id");
  if (owner == nullptr || *owner != account_id) return std::nullopt;
  return item;
}

std::optional<Json> ManagedDeliveryInbox::find(std::string_view run_id, std::string_view account_id) {
  const std::string run = inbox_identity(run_id, "run_id");
  const std::string account = inbox_identity(account_id, "account_id");
  Transaction transaction(*this);
  return find_locked(run, account);
}

// The common path for changing one item, pending or retained. A retained item is put into the
// index in memory, and `write_items` sends it back to its own file because it is still marked as
// dismissed.
Json ManagedDeliveryInbox::update(std::string_view run_id, std::string_view account_id,
                                  const std::function<bool(Json& item)>& change) {
  const std::string run = inbox_identity(run_id, "run_id");
  const std::string account = inbox_identity(account_id, "account_id");
  Transaction transaction(*this);
  auto item = find_locked(run, account);
  if (!item) inbox_refuse("The managed delivery item is unavailable");
  Json index = take_index();
  if (change(*item)) index[run] = *item;
  // Written even when `change` reports no change, which also moves out a dismissed item that was
  // still in the index.
  write_items(std::move(index));
  return *item;
}

Json ManagedDeliveryInbox::set_library_hidden(std::string_view run_id, std::string_view account_id, bool hidden) {
  return update(run_id, account_id, [hidden](Json& item) {
    item["library_hidden"] = hidden;
    return true;
  });
}

// Sets the flag alone; the move to the retained file follows from it in `write_items`. Dismissing
// twice gives the same item as dismissing once.
Json ManagedDeliveryInbox::dismiss_from_queue(std::string_view run_id, std::string_view account_id) {
  return update(run_id, account_id, [](Json& item) {
    if (inbox_flag(item, "queue_dismissed")) return false;
    item["queue_dismissed"] = true;
    return true;
  });
}

Json ManagedDeliveryInbox::promote_to_new_workflow(std::string_view run_id, std::string_view account_id) {
  const std::string run = inbox_identity(run_id, "run_id");
  const std::string account = inbox_identity(account_id, "account_id");
  // Held across the check and the nested `update`, so no other writer can promote the item in
  // between.
  Transaction transaction(*this);
  auto item = find_locked(run, account);
  if (!item) inbox_refuse("The managed delivery item is unavailable");
  const Json* mode = core::find_member(*item, "recovery_mode");
  // A second call returns the item as it stands. Promoting again would overwrite
  // "original_workflow_id" with the recovered id and lose the real one.
  if (mode != nullptr && *mode == "new_workflow") return *item;
  return update(run, account, [&run](Json& held) {
    // Must come before the next line, which replaces the id being saved. For run "abcdef123456"
    // the new id is "recovered-abcdef123456" and the name ends in "abcdef12".
    held["original_workflow_id"] = held.contains("workflow_id") ? held["workflow_id"] : Json(nullptr);
    held["workflow_id"] = "recovered-" + run;
    held["recovery_mode"] = "new_workflow";
    held["workflow_name"] = "Recovered Kiv Balance " + core::cut_code_points(run, 8);
    return true;
  });
}

// Removes the pending items of a workflow whose outputs are all found in `nodes`, and returns
// their run ids. They leave the index without a retained record, so `nodes` must be what has
// really been saved. With nothing to remove, nothing is written.
std::vector<std::string> ManagedDeliveryInbox::complete_persisted(std::string_view workflow_id, const Json& nodes) {
  if (!nodes.is_array()) return {};
  const std::string workflow = inbox_identity(workflow_id, "workflow_id");
  Transaction transaction(*this);
  std::vector<std::string> retired;
  for (const auto& [run_id, item] : read_index().items()) {
    const Json* w = core::find_member(item, "workflow_id");
    if (w != nullptr && *w == workflow && !inbox_flag(item, "queue_dismissed") && saved_in(item, nodes)) {
      retired.push_back(run_id);
    }
  }
  if (retired.empty()) return retired;
  Json index = take_index();
  Json kept = Json::object();
  std::size_t next = 0;  // retired names are in index order
  for (auto it = index.begin(); it != index.end(); ++it) {
    // One pass over both lists is enough because they share an order: with a, b, c in the index
    // and b retired, a is kept, b moves `next` on, and c is kept.
    if (next < retired.size() && it.key() == retired[next]) {
      ++next;
    } else {
      kept[it.key()] = std::move(it.value());
    }
  }
  write_items(std::move(kept));
  return retired;
}

}  // namespace tessary::managed
