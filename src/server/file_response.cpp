/*
 * Builds answers that stream a file from an open descriptor, in whole or for one byte range. A
 * Range header is resolved against the file size first; the outcome sets the status and headers,
 * and the start and length bound the streamed body. Temporary downloads use the same path without
 * a range, after their name is removed from the directory.
 */
#include "server/internal/file_response.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tessary::server {

namespace {

// Upper limit of one read, and so of the buffer allocated in each call of the stream function.
constexpr std::uint64_t PIECE_BYTES = 256 * 1024;

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

enum class RangeOutcome { whole, partial, unsatisfiable };

// Reads a decimal count with blanks allowed around it; signs, other characters and empty text give
// no value.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Nineteen digits always fit, since 9999999999999999999 is below 2^64; longer text is refused
  // before parsing.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Headers that cannot be understood, or that list several ranges, give the whole file. For a size
// of 1000, "bytes=0-99" gives 0 to 99, "bytes=-200" gives 800 to 999, "bytes=900-5000" gives 900
// to 999, and "bytes=1000-" is unsatisfiable.
RangeOutcome resolve_range(std::optional<std::string_view> header, std::uint64_t size, ByteRange& range) {
  if (!header) return RangeOutcome::whole;
  std::string_view value = *header;
  if (!value.starts_with("bytes=")) return RangeOutcome::whole;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return RangeOutcome::whole;
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::whole;
  const std::string_view first_text = value.substr(0, dash);
  const std::string_view last_text = value.substr(dash + 1);
  if (first_text.find_first_not_of(" \t") == std::string_view::npos) {
    const auto suffix = parse_count(last_text);
    if (!suffix) return RangeOutcome::whole;
    if (*suffix == 0 || size == 0) return RangeOutcome::unsatisfiable;
    // A suffix longer than the file starts at 0, which also keeps the subtraction from wrapping.
    range.first = *suffix >= size ? 0 : size - *suffix;
    range.last = size - 1;
    return RangeOutcome::partial;
  }
  const auto first = parse_count(first_text);
  if (!first) return RangeOutcome::whole;
  // An open end such as "500-" becomes the largest value and is cut to the last byte below.
  const std::optional<std::uint64_t> last = last_text.find_first_not_of(" \t") == std::string_view::npos
                                                ? std::optional<std::uint64_t>(UINT64_MAX)
                                                : parse_count(last_text);
  if (!last || *last < *first) return RangeOutcome::whole;
  // This also catches an empty file, so size - 1 below cannot wrap.
  if (*first >= size) return RangeOutcome::unsatisfiable;
  range.first = *first;
  range.last = std::min(*last, size - 1);
  return RangeOutcome::partial;
}

}  // namespace

HttpResponse file_response(std::shared_ptr<const core::UniqueFd> file, std::uint64_t size,
                           std::string_view content_type, std::optional<std::string_view> range_header) {
  HttpResponse response;
  response.content_type = std::string(content_type);
  response.add_header("Accept-Ranges", "bytes");
  ByteRange range{0, size == 0 ? 0 : size - 1};
  switch (resolve_range(range_header, size, range)) {
    case RangeOutcome::unsatisfiable:
      response.status = 416;
      response.content_type = "application/json";
      response.body = R"({"detail":"Range Not Satisfiable"})";
      response.add_header("Content-Range", "bytes */" + std::to_string(size));
      return response;
    case RangeOutcome::partial:
      response.status = 206;
      response.add_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                               "/" + std::to_string(size));
      break;
    case RangeOutcome::whole: response.status = 200; break;
  }
  const std::uint64_t start = range.first;
  // An empty file has the range 0 to 0, which would otherwise count as one byte.
  const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  // The function shares ownership of the descriptor, so the file stays open as long as the body
  // exists. Offsets count from the start of the range.
  response.stream = StreamedBody{
      length,
      [file = std::move(file), start](std::uint64_t offset, std::uint64_t room, const StreamedBody::Write& write) {
        std::vector<char> buffer(static_cast<std::size_t>(std::min(room, PIECE_BYTES)));
        // pread leaves the descriptor's own position alone, and it may return less than asked, so
        // only the bytes got are written.
        const ssize_t got = ::pread(file->get(), buffer.data(), buffer.size(), static_cast<off_t>(start + offset));
        if (got <= 0) return false;  // the file shrank or failed: abort the answer
        return write(buffer.data(), static_cast<std::size_t>(got));
      }};
  return response;
}

HttpResponse temporary_file_download(const std::filesystem::path& path, std::string_view content_type,
                                     std::string_view download_name) {
  // The file is opened before its name is removed; on POSIX the data stays readable through the
  // descriptor. A symbolic link as the last path part is refused, and unlink then removes the
  // link, not its target.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Saved at once because unlink may change errno.
  const int open_error = errno;
  ::unlink(path.c_str());
  if (fd < 0) raise_os_error(open_error, path.string());
  auto file = std::make_shared<const core::UniqueFd>(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) raise_os_error(errno, path.string());
  HttpResponse response =
      file_response(std::move(file), static_cast<std::uint64_t>(status.st_size), content_type, std::nullopt);
  response.set_header("Content-Disposition", attachment_disposition(download_name));
  response.set_header("Cache-Control", "no-store");
  return response;
}

// Builds an ASCII fallback and a percent-encoded UTF-8 form side by side. The name né"a.png gives
// n__a.png and n%C3%A9%22a.png.
std::string attachment_disposition(std::string_view name) {
  std::string ascii;
  std::string encoded;
  bool lossy = false;
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;  // never into a header
    if (byte >= 0x80) {
      // One "_" per character: only a UTF-8 lead byte starts one.
      if ((byte & 0xC0) != 0x80) ascii.push_back('_');
      lossy = true;
    } else if (c == '"' || c == '\\') {
      ascii.push_back('_');
      lossy = true;
    } else {
      ascii.push_back(c);
    }
    // The percent sign is not in this set, so it is itself encoded as %25.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
    if (plain) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(HEX[byte >> 4]);
      encoded.push_back(HEX[byte & 15]);
    }
  }
  // Reached for an empty name or one made only of dropped bytes.
  if (ascii.empty()) return "attachment; filename=\"download\"";
  std::string value = "attachment; filename=\"" + ascii + "\"";
  // The encoded form is added only when the fallback replaced a character.
  if (lossy) value += "; filename*=UTF-8''" + encoded;
  return value;
}

}  // namespace tessary::server
