// probe_window_adapter.hpp — the launcher's window as a qualification probe
// drives it.
//
// The probes run on threads of their own; the window lives on the GTK main
// thread. Every call here is posted to the main loop and waited for at most
// its limit, so a probe never waits for a loop that has ended: once the
// window is gone (or the loop stopped turning) a call answers with an error
// or nothing when its limit runs out. `destroy` only posts: closing an
// already closed window is harmless. The adapter is made on the main thread
// before the loop starts and must outlive the probe using it; its window
// pointer is read on the main thread only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "qualification/probe_window.hpp"

namespace tessary::desktop {

class MainWindowSession;

class ProbeWindowAdapter final : public qualification::ProbeWindow {
 public:
  explicit ProbeWindowAdapter(MainWindowSession& session);

  // The session's loaded event; the launcher routes it here.
  void loaded();

  qualification::ProbeOutcome evaluate(const std::string& script, std::chrono::milliseconds limit) override;
  void evaluate_with_completion(const std::string& script,
                                std::function<void(qualification::ProbeOutcome)> done) override;
  std::string url(std::chrono::milliseconds limit) override;
  void on_loaded(std::function<void()> listener) override;
  void destroy() override;
  std::optional<std::string> capture(const std::filesystem::path& path, std::chrono::milliseconds limit) override;

 private:
  MainWindowSession& session_;
  std::mutex mutex_;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace tessary::desktop
