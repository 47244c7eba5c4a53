/*
 * Refuses a writer by throwing from `lock()`; no lock_guard exists then, so the mutex must be
 * released by hand before the second refusal.
 */
#include "server/storage_sweep_lock.hpp"

#include "server/api_error.hpp"

namespace tessary::server {

namespace {

[[noreturn]] void refuse_until_restart() {
  throw APIError(409, "storage_restart_required", STORAGE_RESTART_REQUIRED_MESSAGE);
}

}  // namespace

void StorageSweepLock::lock() {
  if (restart_required()) refuse_until_restart();
  mutex_.lock();
  if (restart_required()) {
    mutex_.unlock();
    refuse_until_restart();
  }
}

}  // namespace tessary::server
