/*
 * Serves the files below a web root for paths under /static/. The mounted handler passes the rest
 * of the path to `serve`, which checks and decodes it, opens one folder after another down to the
 * file, settles the byte range and answers with a stream that reads the file piece by piece. A
 * refused path and a missing file end in the same 404. The stream's callback holds the open file,
 * so the descriptor outlives `serve`.
 */
#include "server/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "server/api_error.hpp"
#include "core/text_rules.hpp"

namespace tessary::server {

namespace {

// The most that one call of the stream callback reads into memory; a larger answer takes several
// calls.
constexpr std::uint64_t kPieceBytes = 256 * 1024;

// Closes its descriptor on every way out, including the throws of `not_found`. It cannot be
// copied, since two copies would close the same number twice.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

[[noreturn]] void not_found() { throw HTTPError(404, std::string("Not Found")); }

// The decoded segments of a path below the root, or nothing when any of them
// could step out of it.
std::optional<std::vector<std::string>> safe_segments(std::string_view rest) {
  std::vector<std::string> segments;
  while (true) {
    const auto end = rest.find('/');
    const std::string_view raw = rest.substr(0, end);
    const std::string lowered = core::ascii_lower(raw);
    // An encoded separator is refused before decoding, while it can still be told from a real one.
    if (lowered.find("%2f") != std::string::npos || lowered.find("%5c") != std::string::npos) return std::nullopt;
    auto decoded = percent_decode(raw);
    // Empty segments are refused too, so "a//b", a trailing slash and an empty path all answer
    // 404. The length 3 keeps the NUL in the searched set; a name holding one would be cut short
    // by `c_str()` at the open.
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

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

enum class RangeOutcome { whole, partial, unsatisfiable };

std::optional<std::uint64_t> parse_number(std::string_view text) {
  // Nineteen digits always fit into 64 unsigned bits, so the length check alone rules out
  // overflow. The end check after the conversion rejects leftovers such as the "x" of "12x".
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One "bytes=first-last", "bytes=first-" or "bytes=-suffix" range; anything
// else (a list, another unit, a malformed value) serves the whole file.
RangeOutcome resolve_range(std::optional<std::string_view> header, std::uint64_t size, ByteRange& range) {
  if (!header) return RangeOutcome::whole;
  std::string_view value = *header;
  if (!value.starts_with("bytes=")) return RangeOutcome::whole;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return RangeOutcome::whole;
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::whole;
  const auto first = value.substr(0, dash);
  const auto last = value.substr(dash + 1);
  if (first.empty()) {
    const auto suffix = parse_number(last);
    if (!suffix) return RangeOutcome::whole;
    if (*suffix == 0 || size == 0) return RangeOutcome::unsatisfiable;
    // With 1000 bytes, "bytes=-200" gives 800 to 999, and "bytes=-5000" gives 0 to 999, still as a
    // partial answer.
    range.first = *suffix >= size ? 0 : size - *suffix;
    range.last = size - 1;
    return RangeOutcome::partial;
  }
  const auto start = parse_number(first);
  if (!start) return RangeOutcome::whole;
  // An open end becomes the largest number and is cut to the file below: with 1000 bytes,
  // "bytes=900-" gives 900 to 999.
  std::optional<std::uint64_t> end = last.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : parse_number(last);
  if (!end || *end < *start) return RangeOutcome::whole;
  // An empty file stops here for any start, so `size - 1` below cannot wrap around.
  if (*start >= size) return RangeOutcome::unsatisfiable;
  range.first = *start;
  range.last = std::min(*end, size - 1);
  return RangeOutcome::partial;
}

HttpResponse serve(const std::filesystem::path& root, HttpRequest& request, std::string_view rest) {
  const auto segments = safe_segments(rest);
  if (!segments) not_found();
  // The root itself may be a symbolic link; the folders and the file below it may not, as their
  // opens carry O_NOFOLLOW.
  auto directory = std::make_unique<Descriptor>(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory->fd < 0) not_found();
  for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
    auto next = std::make_unique<Descriptor>(
        ::openat(directory->fd, (*segments)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next->fd < 0) not_found();
    directory = std::move(next);
  }
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the regular-file check then
  // turns it away.
  auto file = std::make_shared<Descriptor>(
      ::openat(directory->fd, segments->back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  // Type and size come from the open descriptor, so they belong to the file that is sent even if
  // its name is given to another one meanwhile.
  if (file->fd < 0 || ::fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) not_found();
  const auto size = static_cast<std::uint64_t>(info.st_size);

  HttpResponse response;
  response.content_type = std::string(content_type_for(segments->back()));
  response.add_header("Accept-Ranges", "bytes");
  ByteRange range{0, size == 0 ? 0 : size - 1};
  switch (resolve_range(request.header("range"), size, range)) {
    case RangeOutcome::unsatisfiable:
      response.status = 416;
      response.content_type = "application/json";
      response.body = R"({"detail":"Range Not Satisfiable"})";
      response.add_header("Content-Range", "bytes */" + std::to_string(size));
      return response;
    case RangeOutcome::partial:
      response.status = 206;
      response.add_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                               std::to_string(range.last) + "/" + std::to_string(size));
      break;
    case RangeOutcome::whole:
      response.status = 200;
      break;
  }
  const std::uint64_t start = range.first;
  // `last` is inclusive, so 800 to 999 is 200 bytes. An empty file has the range 0 to 0, which the
  // formula would count as one byte.
  const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  response.stream = StreamedBody{
      length, [file, start](std::uint64_t offset, std::uint64_t room, const StreamedBody::Write& write) {
        std::vector<char> buffer(static_cast<std::size_t>(std::min(room, kPieceBytes)));
        // `offset` counts from the start of the answer, not of the file: for the range 800 to 999,
        // offset 50 reads at 850. A read may bring less than asked, so only `got` bytes are passed
        // on.
        const ssize_t got = ::pread(file->fd, buffer.data(), buffer.size(), static_cast<off_t>(start + offset));
        if (got <= 0) return false;  // the file shrank or failed: abort the answer
        return write(buffer.data(), static_cast<std::size_t>(got));
      }};
  return response;
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".webp", "image/webp"}, {".gif", "image/gif"},
      {".ico", "image/x-icon"}, {".mp4", "video/mp4"}, {".webm", "video/webm"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"}, {".map", "application/json"},
  };
  // Only the last dot counts and it stays in the extension: "page.js.map" gives ".map".
  const auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string extension = core::ascii_lower(file_name.substr(dot));
    for (const auto& [suffix, type] : kTypes) {
      if (extension == suffix) return type;
    }
  }
  return "application/octet-stream";
}

void register_static_files(Router& router, std::filesystem::path web_root) {
  router.mount("/static/", [root = std::move(web_root)](HttpRequest& request, std::string_view rest) {
    return serve(root, request, rest);
  });
}

}  // namespace tessary::server
