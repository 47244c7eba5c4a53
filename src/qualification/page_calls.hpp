// page_calls.hpp — what the launch checks need of the page: an asynchronous
// function run with named arguments, and the page's own bounded reader of a
// response body, shared by the checks' page scripts.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"

namespace tessary::qualification {

// Runs `function_body` (an async function body whose parameters are the
// members of `arguments`) in the page and answers every value its
// completion gave by `wait_until`: normally exactly one, none when it did
// not finish in time. Raises when the page cannot be asked at all.
using AsyncPageEvaluation = std::function<std::vector<core::Json>(
    const std::string& function_body, const core::Json& arguments, std::chrono::steady_clock::time_point wait_until)>;

// Page script text defining `readBounded(response, bound, reader)`: the
// body's bytes as one Uint8Array, read in chunks and abandoned (an Error)
// past `bound` bytes.
std::string_view bounded_body_reader_script() noexcept;

}  // namespace tessary::qualification
