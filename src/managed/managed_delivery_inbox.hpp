// managed_delivery_inbox.hpp — managed results kept until their workflow
// takes them.
//
// A managed run may finish after its workflow was closed, while another one
// is open, or across a restart. The interface stages each delivered run (its
// outputs already downloaded and stored, with the node they belong to) as an
// item; when the workflow is open again it applies the pending items, and a
// save that holds every output in its node retires the item. Until then every
// image an item names is protected from storage cleanup
// (`protected_image_hashes`). An item dismissed from the delivery queue moves
// to a retained record of its own and is never removed, so its media stay
// protected for good.
//
// On disk, under the root (owner-only):
//   index.json                    {"version": 1, "items": {run id: item}}
//   retained-outputs/<sha256 of the run id>.json  {"version": 1, "item": item}
//   .inbox.lock                   the advisory lock every transaction holds
// Records are compact JSON with raw UTF-8 and a trailing line feed, written
// whole through a temporary file ".index.<writer>.tmp" renamed into place; a
// temporary a killed writer left is swept by the next transaction.
//
// Every check raises `ManagedDeliveryInboxError` (a ValueError) with its
// user-facing message; operating-system failures surface as their file
// errors. An unreadable or invalid record fails every operation, so storage
// cleanup pauses rather than deleting what an unreadable item might protect.
//
// Threads and processes: every operation is one transaction holding the
// in-process re-entrant lock, then an exclusive lock on `.inbox.lock`, taken
// by the outermost transaction only. A route that holds the application's
// `storage_sweep_lock` takes it before calling in.
//
// The index is read whole by every transaction, but parsed only when its
// bytes differ from the ones this object last read or wrote: those are kept
// with their parsed items, so a process that is the index's only writer
// parses it once. Any other writer's change shows in the bytes and is parsed
// as it always was.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"

namespace tessary::managed {

TESSARY_ERROR_KIND(ManagedDeliveryInboxError, ValueError);

class ManagedDeliveryInbox {
 public:
  // Pending items at most; queue-dismissed ones do not count.
  static constexpr std::size_t MAX_ITEMS = 64;
  // Any one record written, and any retained record or index read.
  static constexpr std::size_t MAX_BYTES = 4'194'304;

  // Nothing is touched until the first operation.
  explicit ManagedDeliveryInbox(std::filesystem::path root);
  ManagedDeliveryInbox(const ManagedDeliveryInbox&) = delete;
  ManagedDeliveryInbox& operator=(const ManagedDeliveryInbox&) = delete;

  // The inbox's own root, whatever `override_root` points operations at.
  const std::filesystem::path& root() const noexcept { return own_root_; }

  // Points every operation at `root` until the guard ends, then back at the
  // root it had, also when the holder fails. Each switch waits for an
  // operation in progress and is made under the inbox's lock, so no
  // operation sees half of it. For a qualification check that needs a fresh
  // inbox behind the routes for a moment.
  class RootOverride {
   public:
    ~RootOverride();
    RootOverride(const RootOverride&) = delete;
    RootOverride& operator=(const RootOverride&) = delete;

   private:
    friend class ManagedDeliveryInbox;
    RootOverride(ManagedDeliveryInbox& inbox, std::filesystem::path previous)
        : inbox_(inbox), previous_(std::move(previous)) {}
    ManagedDeliveryInbox& inbox_;
    std::filesystem::path previous_;
  };
  [[nodiscard]] RootOverride override_root(std::filesystem::path root);

  // Checks and normalises `item` and keeps it; the stored item (an earlier
  // one of the same run when it holds the same delivered content).
  core::Json stage(const core::Json& item);
  // Pending items of the workflow and account (not queue-dismissed), in
  // index order.
  std::vector<core::Json> for_workflow(std::string_view workflow_id, std::string_view account_id);
  // Pending items of the account, in index order.
  std::vector<core::Json> for_account(std::string_view account_id);
  // Every image digest a pending or retained item names.
  std::set<std::string> protected_image_hashes();
  // The pending or retained item of the run when it is the account's.
  std::optional<core::Json> find(std::string_view run_id, std::string_view account_id);
  core::Json set_library_hidden(std::string_view run_id, std::string_view account_id, bool hidden);
  // Moves the item to its retained record; the retained item.
  core::Json dismiss_from_queue(std::string_view run_id, std::string_view account_id);
  // Re-targets the item at a new workflow "recovered-<run id>".
  core::Json promote_to_new_workflow(std::string_view run_id, std::string_view account_id);
  // Retires the pending items of the workflow whose every output the saved
  // `nodes` hold; their run ids, in index order.
  std::vector<std::string> complete_persisted(std::string_view workflow_id, const core::Json& nodes);

 private:
  class Transaction;

  // The index's items as the file holds them now: the kept items, parsed
  // again when the file's bytes are not the kept ones. Valid until the
  // index is read or taken again.
  const core::Json& read_index();
  // The same items for a caller that changes them and hands them to
  // `write_items`: nothing is kept until that write is in place, so a failed
  // change or write leaves nothing the file does not hold.
  core::Json take_index();
  std::optional<core::Json> read_retained(const std::string& run_id);
  // `location_checked`: the caller checked the root and the retained folder
  // already in this transaction.
  std::optional<core::Json> read_retained_file(const std::filesystem::path& path, const std::string& file_name,
                                               bool location_checked = false);
  // Writes the queue-dismissed items of `items` to their retained records
  // (each read back), then the index with the others.
  void write_items(core::Json items);
  // Writes `document` (version and items) as the index and keeps its items.
  void write_index(core::Json& document);
  // The bytes written.
  std::string write_record(const std::filesystem::path& target, const core::Json& document);
  // The same for a record whose compact text `text` makes (a ValueError from
  // it refuses the item), after the location checks.
  std::string write_record_text(const std::filesystem::path& target, const std::function<std::string()>& text);
  // Writes the kept index with the pending `item` added under the new
  // `run_id`, when the kept bytes are this object's own text of its items;
  // false, touching nothing, otherwise.
  bool append_to_index(const std::string& run_id, const core::Json& item);
  std::optional<core::Json> find_locked(const std::string& run_id, const std::string& account_id);
  core::Json update(std::string_view run_id, std::string_view account_id,
                    const std::function<bool(core::Json& item)>& change);

  const std::filesystem::path own_root_;
  std::filesystem::path root_;  // where operations go now (guarded by `lock_`)
  std::recursive_mutex lock_;
  // Held by the outermost transaction only (guarded by `lock_`).
  int depth_ = 0;
  core::UniqueFd lock_file_;
  core::FileLock file_lock_;
  // The index as this object last read or wrote it (guarded by `lock_`).
  struct KnownIndex {
    std::filesystem::path root;
    std::optional<std::string> bytes;  // none: there was no index file
    core::Json items;
    // The bytes are this object's compact text of `items` (not merely text
    // that parses to them).
    bool written = false;
  };
  std::optional<KnownIndex> known_index_;
};

}  // namespace tessary::managed
