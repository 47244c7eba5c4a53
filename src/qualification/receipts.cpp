/*
 * Turns receipts into text and puts that text on disk. `receipt_text` orders the keys where the
 * layout asks for it and hands the value to a JSON writer; `create_receipt` and `replace_receipt`
 * both build the whole text before they touch the destination, so a value that cannot be written
 * leaves the file system as it was.
 */
#include "qualification/receipts.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"

namespace tessary::qualification {

namespace fs = std::filesystem;

namespace {

core::Json sorted_at(const core::Json& value, std::size_t depth) {
  // The limit also bounds this function's own recursion, which runs before the writer sees the
  // value.
  if (depth > core::MAX_JSON_WRITE_DEPTH) throw ValueError("JSON value is nested too deeply");
  if (value.is_array()) {
    core::Json copy = core::Json::array();
    for (const auto& item : value) copy.push_back(sorted_at(item, depth + 1));
    return copy;
  }
  if (!value.is_object()) return value;
  // Names and members are only referred to here, so sorting moves small pairs; `value` must stay
  // unchanged until the copy is built.
  std::vector<std::pair<std::string_view, const core::Json*>> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  // Byte order of UTF-8 names is code-point order.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  core::Json copy = core::Json::object();
  for (const auto& [name, member] : members) copy[std::string(name)] = sorted_at(*member, depth + 1);
  return copy;
}

}  // namespace

core::Json with_sorted_keys(const core::Json& value) { return sorted_at(value, 0); }

std::string receipt_text(const core::Json& receipt, ReceiptLayout layout) {
  switch (layout) {
    case ReceiptLayout::single_line_sorted: return core::to_spaced_json(with_sorted_keys(receipt)) + "\n";
    case ReceiptLayout::indented_sorted:
      return core::to_indented_json(with_sorted_keys(receipt),
                                    {.escaping = core::JsonEscaping::ascii, .trailing_newline = true});
    case ReceiptLayout::indented_in_order: break;
  }
  return core::to_indented_json(receipt, {.escaping = core::JsonEscaping::ascii, .trailing_newline = true});
}

void create_receipt(const fs::path& path, const core::Json& receipt, ReceiptLayout layout) {
  const std::string text = receipt_text(receipt, layout);
  // O_EXCL refuses any existing name, a link (even a dangling one) included.
  core::UniqueFd file = core::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  try {
    core::write_all(file.get(), text);
    core::fsync_descriptor(file.get());
    // Closed inside the `try`, so that an error reported at closing also removes the file.
    file.close();
  } catch (...) {
    // The name was created by this very call, so removing it cannot delete an earlier receipt, and
    // a later attempt is not refused by O_EXCL.
    core::remove_file_quietly(path);
    throw;
  }
}

void replace_receipt(const fs::path& path, const core::Json& receipt, ReceiptLayout layout, ReceiptSync sync) {
  const std::string text = receipt_text(receipt, layout);
  struct stat status {};
  // Renaming over a link would replace the link itself, so it is refused beforehand. A missing
  // destination makes `lstat` fail and passes.
  if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    raise_os_error(ELOOP, "write " + path.string(), path.string());
  }
  core::AtomicWriteOptions options;
  options.durable = sync == ReceiptSync::synced;
  core::write_file_atomic(path, text, options);
}

}  // namespace tessary::qualification
