// storage_sweep_lock.hpp — the application-wide lock that keeps storage
// sweeps, saves and other writes into the profile's stores from overlapping,
// and that refuses those writes once the data root moved.
//
// A write holds it as a lockable (`std::lock_guard hold(lock)`): saving a
// workflow, a project, an asset or a recovery draft, removing a model,
// cleanup and the legacy rescan. Moving the data root copies the stores to
// the new root while holding it, and the running service keeps its old root
// until the restart; anything written to the old root after the copy would
// be lost at the next start. So once `require_restart` was called, taking
// the lock as a writer raises APIError 409 "storage_restart_required"
// "Restart Kiv to finish moving your storage" instead, until the process
// ends. Readers that write nothing (usage reports, project usage) and the
// relocation itself hold `reading()`, which never refuses.
//
// Threads: any; a plain mutex inside, not re-entrant.
#pragma once

#include <atomic>
#include <mutex>

namespace tessary::server {

inline constexpr const char* STORAGE_RESTART_REQUIRED_MESSAGE = "Restart Kiv to finish moving your storage";

class StorageSweepLock {
 public:
  // The writer's hold; refuses (see above) before waiting once a restart is
  // required, and again after the wait when the move finished meanwhile.
  void lock();
  void unlock() noexcept { mutex_.unlock(); }

  // The hold of a reader or of the relocation: never refuses.
  std::mutex& reading() noexcept { return mutex_; }

  void require_restart() noexcept { restart_required_.store(true); }
  bool restart_required() const noexcept { return restart_required_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> restart_required_{false};
};

}  // namespace tessary::server
