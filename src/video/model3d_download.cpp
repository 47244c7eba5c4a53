#include "video/model3d_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/outside_file.hpp"
#include "core/text_rules.hpp"
#include "executor/run_services.hpp"
#include "media/glb_validation.hpp"
#include "storage/cache_store.hpp"
#include "storage/hashing_writer.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::video {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;

// The reviewed address of parts the client's parser read.
std::string reviewed(const net::UrlParts& parts, std::string_view allowed_host) {
  if (parts.scheme != "https" || core::ascii_lower(parts.host) != allowed_host || parts.has_credentials() ||
      !(parts.port.empty() || parts.port == "443")) {
    throw ValueError(std::string(ARTIFACT_ORIGIN_MESSAGE));
  }
  std::string url = "https://" + parts.host + parts.path;
  if (!parts.query.empty()) url += "?" + parts.query;
  return url;
}

std::string allowed_host(const net::HttpClient& http) {
  return core::ascii_lower(net::parse_url(http.endpoints().origins.fal_media).host);
}

net::UrlParts parts_of(const std::string& url, const std::string& base = {}) {
  try {
    return net::parse_url(url, base.empty() ? nullptr : &base);
  } catch (const ValueError&) {
    throw ValueError(std::string(ARTIFACT_ORIGIN_MESSAGE));
  }
}

// The body of one GET, written to the temporary file and digested on the
// way by a hashing writer (one per answer).
class BodySink {
 public:
  BodySink(const executor::NodeContext& context, int fd) : context_(context), fd_(fd) {}

  // Starts an answer over: the file emptied, the counts reset.
  void restart(std::optional<std::uint64_t> declared) {
    writer_.reset();
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) raise_os_error(errno, "3D download");
    writer_.emplace(fd_, BLOCK_BYTES);
    declared_ = declared;
  }

  void take(std::string_view piece) {
    const std::uint64_t total = writer_->size() + piece.size();
    if (total > MAX_DOWNLOADED_MODEL_BYTES || (declared_ && total > *declared_)) {
      throw ValueError(std::string(ARTIFACT_TOO_LARGE_MESSAGE));
    }
    // Cancellation is asked before each new block.
    if (writer_->size() / BLOCK_BYTES != total / BLOCK_BYTES) context_.check_cancelled();
    writer_->append(piece);
  }

  // The digest of the whole answer.
  std::string finish() {
    if (!writer_) throw ValueError(std::string(ARTIFACT_INCOMPLETE_MESSAGE));
    const std::uint64_t total = writer_->size();
    if (total == 0 || (declared_ && total != *declared_)) throw ValueError(std::string(ARTIFACT_INCOMPLETE_MESSAGE));
    return writer_->finish();
  }

 private:
  const executor::NodeContext& context_;
  int fd_;
  std::optional<storage::HashingFileWriter> writer_;
  std::optional<std::uint64_t> declared_;
};

// The head of a final 2xx answer: the type and the declared length.
std::optional<std::uint64_t> checked_head(const std::vector<net::HttpHeader>& headers) {
  const auto header = [&](std::string_view name) { return net::header_value(headers, name); };
  std::string type = header("content-type").value_or("");
  type = core::ascii_lower(core::strip_text(std::string_view(type).substr(0, type.find(';'))));
  if (type != "model/gltf-binary" && type != "application/octet-stream") {
    throw ValueError(std::string(ARTIFACT_TYPE_MESSAGE));
  }
  const auto length = header("content-length");
  if (!length) return std::nullopt;
  const auto declared = content_length_value(*length);
  if (!declared) throw ValueError(std::string(ARTIFACT_LENGTH_METADATA_MESSAGE));
  if (*declared < 1 || *declared > MAX_DOWNLOADED_MODEL_BYTES)
    throw ValueError(std::string(ARTIFACT_TOO_LARGE_MESSAGE));
  return declared;
}

// One download from `first` into the sink's file, redirects followed; the
// digest of what was written.
std::string fetch(const executor::NodeContext& context, const net::HttpClient& http, const std::string& first,
                  const std::string& host, BodySink& sink) {
  net::Download answer;
  try {
    answer = http.download(
        first,
        {.connect_timeout_seconds = MODEL_CONNECT_TIMEOUT_SECONDS,
         .inactivity_timeout_seconds = MODEL_IDLE_TIMEOUT_SECONDS,
         // The sink refuses first, with the user's message.
         .max_bytes = static_cast<std::size_t>(MAX_DOWNLOADED_MODEL_BYTES) + BLOCK_BYTES,
         .max_redirects = MAX_MODEL_REDIRECTS,
         .check_hop = [&host](const std::string& location,
                              const std::string& from) { return reviewed(parts_of(location, from), host); },
         .check_cancelled = [&context] { context.check_cancelled(); },
         .on_head = [&sink](int, const std::vector<net::HttpHeader>& headers) { sink.restart(checked_head(headers)); },
         .on_body = [&sink](std::string_view piece) { sink.take(piece); }});
  } catch (const net::RedirectError&) {
    throw ValueError(std::string(ARTIFACT_REDIRECT_MESSAGE));
  } catch (const net::ResponseTooLargeError&) {
    throw ValueError(std::string(ARTIFACT_TOO_LARGE_MESSAGE));
  } catch (const net::LocationError&) {
    throw RuntimeError(std::string(ARTIFACT_TRANSPORT_MESSAGE));
  } catch (const OSError& failure) {
    if (!providers::is_transport_failure(failure)) throw;
    throw providers::TransientFailure{std::string(ARTIFACT_TRANSPORT_MESSAGE)};
  }
  if (!answer.ok()) {
    std::string message = fmt::format("FAL 3D download failed (HTTP {}).", answer.status);
    if (providers::is_retried_status(answer.status)) throw providers::TransientFailure{std::move(message)};
    throw RuntimeError(message);
  }
  return sink.finish();
}

// Moves the checked file into the store under its digest (a copy when the
// store is on another file system); the stored file.
fs::path store_model(const storage::CacheStore& store, core::TemporaryFile& downloaded, const std::string& digest) {
  return store
      .write_keyed(".glb",
                   [&](const fs::path& slot) {
                     if (::rename(downloaded.path.c_str(), slot.c_str()) == 0) {
                       downloaded.commit();
                     } else if (errno == EXDEV) {
                       const core::UniqueFd in = core::open_file(downloaded.path, O_RDONLY | O_NOFOLLOW);
                       core::UniqueFd out = core::open_file(slot, O_WRONLY | O_TRUNC | O_NOFOLLOW);
                       core::copy_descriptor_contents(in.get(), out.get(), downloaded.path.string());
                       out.close();
                     } else {
                       raise_os_error(errno, "3D model store");
                     }
                     return digest;
                   })
      .path;
}

// The stored model, validated inside the store against the digest. When
// the store's file is the very file just checked (moved there, so the same
// device and inode and untouched since: the same size, no link), its bytes
// were hashed already and only its place is checked; anything else (a copy
// already stored, a copy across file systems) is read and hashed again.
media::ValidatedGlb stored_model(const fs::path& stored, const fs::path& root, const media::ValidatedGlb& checked,
                                 const struct stat& written) {
  const fs::path resolved = media::resolve_contained_file(stored, {root});
  struct stat now {};
  // The move into the store changed the file's change time, never its
  // modification time.
  const core::FileVersion was = core::file_version(written);
  if (::lstat(resolved.c_str(), &now) == 0 && S_ISREG(now.st_mode) && core::file_version(now).same_file(was) &&
      core::file_version(now).modified_ns == was.modified_ns &&
      static_cast<std::uint64_t>(now.st_size) == checked.byte_size) {
    return media::ValidatedGlb{
        .path = resolved, .content_sha256 = checked.content_sha256, .byte_size = checked.byte_size};
  }
  return media::validate_glb_file(stored, MAX_DOWNLOADED_MODEL_BYTES, {root}, checked.content_sha256);
}

}  // namespace

std::optional<std::uint64_t> content_length_value(std::string_view text) { return core::ascii_digits_saturated(text); }

std::string reviewed_fal_artifact_url(const net::HttpClient& http, const std::string& url) {
  return reviewed(parts_of(core::strip_text(url)), allowed_host(http));
}

image_io::Model3DResult download_model(const executor::NodeContext& context, const net::HttpClient& http,
                                       const std::string& url, const std::string& model,
                                       const providers::JobClock& clock) {
  const std::string host = allowed_host(http);
  const std::string first = reviewed_fal_artifact_url(http, url);
  const executor::RunServices& services = context.services();
  const fs::path store_root = services.paths.cache / "model3d" / "providers";
  core::create_private_directories(store_root);
  const storage::CacheStore store(store_root);
  core::create_private_directories(services.work_dir);
  core::Mapping progress;
  progress.set("fraction", core::Value(0.88));
  progress.set("message", core::Value("3D model ready, downloading secure artifact"));
  context.emit("progress", progress);

  core::TemporaryFile downloaded = core::create_temporary_file(services.work_dir, "fal-" + model + "-", ".glb");
  BodySink sink(context, downloaded.fd.get());
  std::string digest;
  const net::UrlParts parts = net::parse_url(first);
  providers::fetch_paid_result(
      http, clock, MODEL_DOWNLOAD_RETRY,
      {.attempt = [&] { digest = fetch(context, http, first, host, sink); },
       .lost =
           [&](const std::string& reason) {
             throw RuntimeError(
                 fmt::format("{} The generated model at {}{} could not be fetched; nothing was resubmitted.", reason,
                             parts.host, parts.path));
           },
       .check_cancelled = [&context] { context.check_cancelled(); }});
  struct stat written {};
  if (::fstat(downloaded.fd.get(), &written) != 0) raise_os_error(errno, "3D download");
  downloaded.fd.close();

  // The file on disk must be the bytes that were received.
  const media::ValidatedGlb checked = media::validate_glb_file(downloaded.path, MAX_DOWNLOADED_MODEL_BYTES, {}, digest);
  const fs::path stored = store_model(store, downloaded, checked.content_sha256);
  const media::ValidatedGlb kept = stored_model(stored, store.root(), checked, written);
  image_io::Model3DResult result;
  result.path = kept.path;
  result.content_sha256 = kept.content_sha256;
  result.name = model + ".glb";
  result.provider = "FAL";
  result.model = model;
  result.format = "glb";
  result.byte_size = static_cast<std::int64_t>(kept.byte_size);
  return result;
}

}  // namespace tessary::video
