// pending_operations.hpp — durable records of multi-step writes, so that what
// a killed process left half done is undone at the next start.
//
// A Library import saves many workflows and copies outputs, and is answered
// only once everything landed; a project exported into the user's folder
// writes a large hidden temporary there. A failure in the process undoes
// such work at once, but a kill cannot. So the operation keeps a record in
// the profile's "pending-operations" folder: one file per operation,
// "operation.<writer>.jsonl" (the writer's pid, start time and random part,
// as temporary names have), made before the first change and appended to,
// one JSON line per change, synced before that change lands (the lines of
// changes known ahead, such as the workflows an import saves, in one sync):
// - {"workflow": id}: a workflow the operation is about to save under `id`;
// - {"file": path}: a file the operation is about to make at `path` (a name
//   no one else makes: it carries the writer's unique part);
// - {"file": path, "device": d, "inode": i}: that file once written, before it
//   is renamed to a free name in its folder: wherever it went in that
//   folder, the entry with that identity is the operation's.
// `finish` removes the record, durably, when the operation completed or was
// undone in full. At start-up, `undo_interrupted_operations` undoes every record whose
// writer has ended (a live writer's, another service of the profile, is
// left): the workflows are removed from the Library, the files removed
// (never through a link, never another file), and the record goes only when
// every step succeeded, so a step that failed is tried again at the next
// start. A torn last line (the writer was killed while appending) is the
// record of a change that never began, and is ignored.
//
// A record object belongs to one thread; the functions may run on any.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_primitives.hpp"
#include "core/json_text.hpp"

namespace tessary::server {

// The profile folder holding the records.
std::filesystem::path pending_operations_folder(const std::filesystem::path& profile_root);

class PendingOperation {
 public:
  // Makes the record, synced with its folder (made 0700 when missing).
  explicit PendingOperation(const std::filesystem::path& folder);
  PendingOperation(const PendingOperation&) = delete;
  PendingOperation& operator=(const PendingOperation&) = delete;
  // Closes the record and leaves it: an operation that neither finished nor
  // was undone in full is undone at the next start.
  ~PendingOperation() = default;

  // Appends one entry and syncs it before returning.
  void note(const core::Json& entry);
  // One entry per id, synced once.
  void note_workflows(const std::vector<std::string>& graph_ids);
  void note_file(const std::filesystem::path& path);
  // `fd` is the file at `path`, written: its identity is recorded.
  void note_written_file(const std::filesystem::path& path, int fd);
  // Removes the record (nothing is left to undo) and syncs its folder, so
  // that work answered as done is never undone after a crash of the
  // system; raises when it cannot (the record may stay).
  void finish();
  // Removes the record without waiting for the disk, for an operation whose
  // undo would find nothing left to remove.
  void discard() noexcept;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  core::UniqueFd fd_;
};

// What undoing one operation's workflows needs: removes the workflow with
// that id (false when there is none), raising when it cannot.
using WorkflowRemover = std::function<bool(const std::string& graph_id)>;

// Removes the file an entry names (see the header comment); false when
// nothing of it is left. Raises when it is there but cannot be removed.
bool remove_recorded_file(const core::Json& entry);

struct UndoneOperations {
  std::size_t operations = 0;  // records undone in full and removed
  std::size_t workflows = 0;   // workflows removed
  std::size_t files = 0;       // files removed
  std::size_t kept = 0;        // records kept for a later start
};

// Undoes every record in `folder` whose writer has ended. Never raises: a
// step that fails is logged and its record kept.
UndoneOperations undo_interrupted_operations(const std::filesystem::path& folder,
                                             const WorkflowRemover& remove_workflow) noexcept;

}  // namespace tessary::server
