// inference_turn.hpp — one forward pass of a local network at a time in the
// process (see models/inference_threads.hpp): a pass takes every thread the
// process allows, so a second pass waits for the first instead of running a
// second team beside it.
#pragma once

#include <mutex>

namespace tessary::models {

// Held for the length of one forward pass.
std::unique_lock<std::mutex> take_inference_turn();

}  // namespace tessary::models
