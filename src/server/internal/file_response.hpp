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
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_primitives.hpp"
#include "server/http_message.hpp"

namespace tessary::server {

// `file` stays open for as long as the answer streams; `size` is its size as
// checked (a file that shrinks meanwhile aborts the answer).
HttpResponse file_response(std::shared_ptr<const core::UniqueFd> file, std::uint64_t size,
                           std::string_view content_type, std::optional<std::string_view> range_header);

// An answer streaming the temporary file at `path` whole as a download named
// `download_name`, with `Cache-Control: no-store`. The file is opened
// without following a link and unlinked at once: the open descriptor keeps
// its bytes for the answer, and nothing of it stays on disk afterwards,
// whether the answer completes, the client leaves or the service is killed.
// OSError when it cannot be opened (then it is removed too).
HttpResponse temporary_file_download(const std::filesystem::path& path, std::string_view content_type,
                                     std::string_view download_name);

// A Content-Disposition value for a download of `name`: `attachment`, an
// ASCII `filename` (control characters dropped; quotes, backslashes and
// characters beyond ASCII as "_") and, when that lost anything, an RFC 6266
// `filename*` with the UTF-8 name percent-encoded. A name with nothing left
// is "download".
std::string attachment_disposition(std::string_view name);

}  // namespace tessary::server
