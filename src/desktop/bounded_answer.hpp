// bounded_answer.hpp — one answer handed from another thread (a main-loop
// step, a page script's completion) to a waiter that waits at most a limit.
//
// The first answer given is kept; later ones are dropped, as is an answer
// that arrives after the waiter gave up. Held by shared_ptr between the two
// sides, so a late giver never touches a destroyed object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace tessary::desktop {

template <class Answer>
class BoundedAnswer {
 public:
  void give(Answer value) {
    std::lock_guard hold(lock_);
    if (!answer_) answer_ = std::move(value);
    ready_.notify_all();
  }
  // The answer, or nothing when none came within `limit`.
  std::optional<Answer> wait(std::chrono::milliseconds limit) {
    std::unique_lock hold(lock_);
    ready_.wait_for(hold, limit, [&] { return answer_.has_value(); });
    return answer_;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::optional<Answer> answer_;
};

}  // namespace tessary::desktop
