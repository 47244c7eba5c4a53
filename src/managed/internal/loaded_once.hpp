// loaded_once.hpp — a packaged document read on first use and kept.
//
// The managed documents (OpenAI image profiles, the 3D settings contract)
// are read once per object and then only read. A load that fails is not
// kept, so the next use reads the file again. The file is read outside the
// lock: a slow disk holds no other question back, and two first uses read
// the same file to the same result, the first one stored staying in use.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tessary::managed::internal {

template <typename T>
class LoadedOnce {
 public:
  // The kept document, or the one `load` returns (raising its error).
  template <typename Load>
  std::shared_ptr<const T> get(Load&& load) const {
    {
      std::lock_guard lock(mutex_);
      if (loaded_) return loaded_;
    }
    std::shared_ptr<const T> fresh = std::forward<Load>(load)();
    std::lock_guard lock(mutex_);
    if (!loaded_) loaded_ = std::move(fresh);
    return loaded_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const T> loaded_;
};

}  // namespace tessary::managed::internal
