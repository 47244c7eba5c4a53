/*
 * Filters offered paths down to existing packages and hands them out in arrival order. The
 * filesystem checks run before the mutex is taken, so a slow disk does not hold up a thread that
 * is taking a path.
 */
#include "desktop/open_file_queue.hpp"

#include <algorithm>
#include <system_error>

#include "core/path_rules.hpp"
#include "core/text_rules.hpp"

namespace tessary::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PACKAGE_SUFFIX = ".kiv";

std::optional<fs::path> package_path(const std::string& value) {
  if (value.empty()) return std::nullopt;
  const fs::path expanded = core::expand_user(fs::path(value));
  const std::string text = expanded.string();
  // The length test must come first, since the subtraction would wrap around for text shorter than
  // the suffix.
  if (text.size() < PACKAGE_SUFFIX.size() ||
      core::ascii_lower(std::string_view(text).substr(text.size() - PACKAGE_SUFFIX.size())) != PACKAGE_SUFFIX) {
    return std::nullopt;
  }
  // With the error code overload, a path that cannot be examined is dropped like a missing one
  // instead of throwing and losing the rest of the offer.
  std::error_code error;
  if (!fs::is_regular_file(expanded, error)) return std::nullopt;  // follows links
  return core::resolve_path(expanded);
}

}  // namespace

DesktopOpenFileQueue::DesktopOpenFileQueue(const std::vector<std::string>& paths) { offer(paths); }

void DesktopOpenFileQueue::offer(const std::vector<std::string>& paths) {
  std::vector<fs::path> kept;
  for (const auto& value : paths) {
    if (auto path = package_path(value)) kept.push_back(std::move(*path));
  }
  std::lock_guard guard(mutex_);
  for (auto& path : kept) {
    // Paths are compared after resolving, so a link and its target count as one entry.
    if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(std::move(path));
  }
}

std::optional<fs::path> DesktopOpenFileQueue::take() {
  std::lock_guard guard(mutex_);
  if (paths_.empty()) return std::nullopt;
  fs::path oldest = std::move(paths_.front());
  paths_.pop_front();
  return oldest;
}

}  // namespace tessary::desktop
