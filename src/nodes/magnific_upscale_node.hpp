// magnific_upscale_node.hpp — the Magnific upscale handler: one paid
// submission to Magnific's asynchronous upscaler with the user's key, a poll
// of the task until it ends, and the upscaled image stored with the input's
// colour space and profile.
//
// The submission is built whole, key included, before "submitted"; it is
// sent once. Polls are free: a poll that fails in transport or with a 5xx
// answer is tried again until the 900 s deadline, so one bad poll never
// abandons a paid task; a 4xx answer fails at once. Polls carry the key and
// follow no redirect; the result download carries no key. A task id enters
// the poll URL only as one path segment of letters, digits and "._:-".
//
// The clock is injectable so tests can run the poll on scaled time. Nothing
// here keeps state between calls.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "core/value.hpp"
#include "graph/node_context_fwd.hpp"
#include "net/http_client.hpp"

namespace tessary::nodes {

// The poll loop's time: `now` on a monotonic clock and `sleep` for seconds.
struct MagnificClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(double seconds)> sleep = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
};

// The longest a task is polled, and the wait between polls.
inline constexpr double MAGNIFIC_DEADLINE_SECONDS = 900.0;
inline constexpr double MAGNIFIC_POLL_SECONDS = 2.0;

// Whether `id` may stand as a task id in a URL: 1 to 256 letters, digits,
// '.', '_', ':' or '-', and not made of dots alone.
bool is_magnific_task_id(std::string_view id) noexcept;

core::Value magnific_upscale_handler(const net::HttpClient& http, graph::NodeContext& context,
                                     const core::Mapping& params, const core::Mapping& inputs,
                                     const MagnificClock& clock = {});

}  // namespace tessary::nodes
