// receipts.hpp — the JSON receipts release tooling reads back.
//
// A receipt is one JSON object followed by a newline, UTF-8 with every
// character beyond ASCII escaped, in one of three layouts: one line with
// sorted keys and the separators ", " and ": " (the launcher's own
// receipts), or indented by 2 with sorted keys or in insertion order (the
// other checks' receipts).
//
// Writing never goes through a link a planted file could redirect:
// - `create_receipt` makes the file exclusively (it must not exist yet, a
//   final link included) and syncs it: a receipt that must not be repeated;
// - `replace_receipt` writes the whole text to a temporary beside the
//   destination and renames it over the destination, so a reader (or a run
//   that dies) only ever sees a whole receipt; a destination that is a
//   symbolic link is refused, never followed or replaced. A progress
//   report rewritten many times may skip the sync (`ReceiptSync::unsynced`):
//   the rename alone keeps it whole when the process dies, and only its
//   final state needs to survive the machine.
// Both raise the system's OSError kinds (FileExistsError,
// PermissionError, ...) with the path; nothing is left half-written. Any
// thread; concurrent writers of one path must be told apart by the caller.
#pragma once

#include <filesystem>
#include <string>

#include "core/json_text.hpp"

namespace tessary::qualification {

enum class ReceiptLayout {
  single_line_sorted,  // one line, keys sorted, ", " and ": "
  indented_sorted,     // indented by 2, keys sorted
  indented_in_order,   // indented by 2, keys as inserted
};

// The receipt's text, newline included. ValueError for a value nested
// deeper than the JSON writer accepts, or text that is not UTF-8.
std::string receipt_text(const core::Json& receipt, ReceiptLayout layout);

// `value` with every object's members in code-point order of their names,
// at any depth (ValueError past the writer's depth).
core::Json with_sorted_keys(const core::Json& value);

void create_receipt(const std::filesystem::path& path, const core::Json& receipt, ReceiptLayout layout);
enum class ReceiptSync {
  synced,    // the file and its folder reach the disk before the call returns
  unsynced,  // replaced whole, left to the system to write back
};

void replace_receipt(const std::filesystem::path& path, const core::Json& receipt, ReceiptLayout layout,
                     ReceiptSync sync = ReceiptSync::synced);

}  // namespace tessary::qualification
