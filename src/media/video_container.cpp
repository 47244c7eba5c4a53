/*
 * Derives a video's MIME type from its first 12 bytes, with a lookup on the container format name
 * when those bytes show no ISO media signature.
 */
#include "media/video_container.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "core/error.hpp"
#include "core/file_primitives.hpp"

namespace tessary::media {

std::string sniff_video_content_type(const std::filesystem::path& path) {
  const core::UniqueFd fd = core::open_file(path, O_RDONLY);
  std::array<char, 12> head{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked; end of file leaves `got` below 12, which is refused
  // below.
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise_os_error(errno, "read " + path.string());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < head.size() || std::string_view(head.data() + 4, 4) != "ftyp") {
    throw ValueError(std::string(VIDEO_CONTAINER_MESSAGE));
  }
  // Bytes 8 to 11 hold the major brand, space-padded to four characters; any other brand, such as
  // "isom", counts as MP4.
  return std::string_view(head.data() + 8, 4) == "qt  " ? "video/quicktime" : "video/mp4";
}

std::string video_content_type(const std::filesystem::path& path, std::string_view container_format) {
  try {
    // Only ValueError leads to the table; other errors reach the caller.
    return sniff_video_content_type(path);
  } catch (const ValueError&) {
    // Not an ISO media file: ffprobe's name of the container says what it is.
  }
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {"avi", "video/x-msvideo"},
      {"matroska,webm", "video/x-matroska"},
      {"mov,mp4,m4a,3gp,3g2,mj2", "video/quicktime"},
      {"mpegts", "video/mp2t"},
      {"mpeg", "video/mpeg"},
      {"flv", "video/x-flv"},
      {"asf", "video/x-ms-asf"},
      {"ogg", "video/ogg"},
  };
  // Names must match whole: "matroska,webm" is found, "webm" alone yields
  // application/octet-stream.
  for (const auto& [format, type] : TYPES) {
    if (container_format == format) return std::string(type);
  }
  return "application/octet-stream";
}

bool is_still_image_format(std::string_view container_format) noexcept {
  // "image2pipe" has no underscore, so the suffix test that accepts "png_pipe" would miss it.
  return container_format == "image2" || container_format == "image2pipe" || container_format.ends_with("_pipe");
}

}  // namespace tessary::media
