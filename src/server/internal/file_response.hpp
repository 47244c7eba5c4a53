// file_response.hpp — an answer that streams a file the route already opened
// and checked, with the service's own byte-range handling.
//
// Only file routes (the packaged interface files, the preview proxy) honour
// `Range`: one satisfiable "bytes=first-last", "bytes=first-" or
// "bytes=-suffix" range answers 206 with Content-Range; a range past the end
// answers 416 with `Content-Range: bytes */<size>`; a list of ranges, another
// unit or a malformed value serves the whole file. The body is read with
// pread from the open descriptor, never by path again, so what is sent is the
// file that was checked. Any thread may build and stream such answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/file_primitives.hpp"
#include "server/http_message.hpp"

namespace tessary::server {

// `file` stays open for as long as the answer streams; `size` is its size as
// checked (a file that shrinks meanwhile aborts the answer).
HttpResponse file_response(std::shared_ptr<const core::UniqueFd> file, std::uint64_t size,
                           std::string_view content_type, std::optional<std::string_view> range_header);

}  // namespace tessary::server
