// open_file_queue.hpp — the `.kiv` packages the launcher was asked to open.
//
// The launcher offers the package paths of its command line; the service's
// package routes take them one at a time. `offer` keeps a value only when,
// after a leading "~" is expanded, it ends in ".kiv" (any letter case) and
// names an existing regular file (links followed); the path is stored
// resolved (absolute, links resolved) and appended unless the same path is
// already waiting. `take` removes and answers the oldest path; a taken path
// may be offered again.
//
// One mutex guards the queue: the launcher's main thread offers, request
// threads take.
#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/later_services.hpp"

namespace tessary::desktop {

class DesktopOpenFileQueue final : public server::DesktopOpenFiles {
 public:
  explicit DesktopOpenFileQueue(const std::vector<std::string>& paths = {});

  void offer(const std::vector<std::string>& paths);
  std::optional<std::filesystem::path> take() override;

 private:
  std::mutex mutex_;
  std::deque<std::filesystem::path> paths_;
};

}  // namespace tessary::desktop
