/*
 * Serves files below one web root by turning the URL into checked segments and opening them one at
 * a time. `serve` takes the segments from `safe_segments`, walks down from the root by directory
 * descriptor and streams the last one through `file_response`. Each refusal on that walk ends in
 * `not_found`, so clients cannot tell a forbidden path from a missing file.
 */
#include "server/routes/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/media_types.hpp"
#include "core/outside_file.hpp"
#include "core/text_rules.hpp"
#include "server/api_error.hpp"
#include "server/internal/file_response.hpp"

namespace tessary::server {

namespace {

[[noreturn]] void not_found() { throw HTTPError(404, std::string("Not Found")); }

// The decoded segments of a path below the root, or nothing when any of them
// could step out of it.
std::optional<std::vector<std::string>> safe_segments(std::string_view rest) {
  std::vector<std::string> segments;
  while (true) {
    const auto end = rest.find('/');
    const std::string_view raw = rest.substr(0, end);
    const std::string lowered = core::ascii_lower(raw);
    // Looked for in the raw text, before decoding could turn it into a separator. Lower-casing
    // makes "%2F" and "%2f" the same.
    if (lowered.find("%2f") != std::string::npos || lowered.find("%5c") != std::string::npos) return std::nullopt;
    auto decoded = percent_decode(raw);
    // Tested after decoding, so "%2e%2e" is refused just like "..". Empty segments cover "a//b", a
    // trailing slash and an empty path; "css/app.css" gives two segments. The explicit length 3
    // keeps the NUL in the set of refused characters.
    if (!decoded || decoded->empty() || *decoded == "." || *decoded == ".." ||
        decoded->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return std::nullopt;
    }
    segments.push_back(std::move(*decoded));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return segments;
}

HttpResponse serve(const std::filesystem::path& root, HttpRequest& request, std::string_view rest) {
  const auto segments = safe_segments(rest);
  if (!segments) not_found();
  // Opened anew for each request, so a root created after registration is found.
  auto directory = core::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) not_found();
  // Each folder is opened relative to the previous descriptor, so a folder renamed or swapped
  // meanwhile cannot redirect the part already walked. The last segment is left for the file.
  for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
    core::OutsideFile next =
        core::open_outside_file((*segments)[i], {.directory_fd = directory.get(), .directory = true});
    if (!next) not_found();
    directory = std::move(next.fd);
  }
  // `back()` is valid because `safe_segments` returns at least one segment or nothing.
  core::OutsideFile opened = core::open_outside_file(segments->back(), {.directory_fd = directory.get()});
  if (!opened) not_found();
  // Shared ownership lets the response keep the descriptor for streaming after this function
  // returns. The size comes from the same open, not from a second look at the path.
  auto file = std::make_shared<const core::UniqueFd>(std::move(opened.fd));
  return file_response(std::move(file), static_cast<std::uint64_t>(opened.version.size),
                       content_type_for(segments->back()), request.header("range"));
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
  // The interface's own files: its pages, scripts, data, pictures and fonts.
  constexpr std::uint32_t SERVED = core::MEDIA_RASTER | core::MEDIA_GIF | core::MEDIA_WEB_IMAGE | core::MEDIA_MP4 |
                                   core::MEDIA_WEBM | core::MEDIA_JSON | core::MEDIA_TEXT | core::MEDIA_WEB_PAGE;
  // Text is served with its character set named.
  static constexpr std::pair<std::string_view, std::string_view> WITH_CHARSET[] = {
      {"text/html", "text/html; charset=utf-8"},
      {"text/javascript", "text/javascript; charset=utf-8"},
      {"text/css", "text/css; charset=utf-8"},
      {"text/plain", "text/plain; charset=utf-8"},
  };
  const std::string_view type = core::media_type_for(file_name, SERVED);
  // A type missing from the table, such as "image/png", is returned as it is.
  for (const auto& [plain, with_charset] : WITH_CHARSET) {
    if (type == plain) return with_charset;
  }
  return type;
}

void register_static_files(Router& router, std::filesystem::path web_root) {
  router.mount("/static/", [root = std::move(web_root)](HttpRequest& request, std::string_view rest) {
    return serve(root, request, rest);
  });
}

}  // namespace tessary::server
