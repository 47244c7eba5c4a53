#include "media/video_container.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/error.hpp"
#include "core/file_primitives.hpp"

namespace tessary::media {

std::string sniff_video_content_type(const std::filesystem::path& path) {
  const core::UniqueFd fd = core::open_file(path, O_RDONLY);
  std::array<char, 12> head{};
  std::size_t got = 0;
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
  return std::string_view(head.data() + 8, 4) == "qt  " ? "video/quicktime" : "video/mp4";
}

}  // namespace tessary::media
