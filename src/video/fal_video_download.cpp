#include "video/fal_video_download.hpp"

#include <fcntl.h>

#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/byte_encoding.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/text_rules.hpp"
#include "executor/run_services.hpp"
#include "storage/cache_store.hpp"
#include "storage/hashing_writer.hpp"
#include "storage/storage_locations.hpp"
#include "video/internal/video_handler_support.hpp"
#include "video/model3d_download.hpp"

namespace tessary::video {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;

// The reviewed form of a fal address, in the video's wording.
std::string reviewed_video_url(const net::HttpClient& http, const std::string& url, const std::string* base = nullptr) {
  try {
    return reviewed_fal_artifact_url(http, base == nullptr ? url : net::parse_url(url, base).url);
  } catch (const ValueError&) {
    throw ValueError(std::string(FAL_VIDEO_ORIGIN_MESSAGE));
  }
}

fs::path store_root(const executor::NodeContext& context) {
  return context.services().paths.cache / "video" / "providers";
}

// A "data:" answer's bytes.
std::string data_url_bytes(std::string_view url) {
  if (url.size() > FAL_VIDEO_MAX_DATA_URL_CHARS + 256) throw ValueError(std::string(FAL_VIDEO_TOO_LARGE_MESSAGE));
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) throw ValueError(std::string(FAL_VIDEO_DATA_MESSAGE));
  const std::string_view head = url.substr(0, comma);
  const std::string_view payload = url.substr(comma + 1);
  if (payload.size() > FAL_VIDEO_MAX_DATA_URL_CHARS) throw ValueError(std::string(FAL_VIDEO_TOO_LARGE_MESSAGE));
  std::string bytes;
  if (head.find(";base64") != std::string_view::npos) {
    try {
      bytes = core::base64_decode_lenient(payload);
    } catch (const ValueError&) {
      throw ValueError(std::string(FAL_VIDEO_DATA_MESSAGE));
    }
  } else {
    bytes = std::string(payload);
  }
  if (bytes.size() > FAL_VIDEO_MAX_BYTES) throw ValueError(std::string(FAL_VIDEO_TOO_LARGE_MESSAGE));
  if (bytes.empty()) throw ValueError(std::string(FAL_VIDEO_EMPTY_MESSAGE));
  return bytes;
}

// One download of `first` (redirects followed, each target reviewed) into
// the file at `temporary`; the digest of what was written.
std::string fetch_into(const executor::NodeContext& context, const net::HttpClient& http, const std::string& first,
                       const fs::path& temporary) {
  context.check_cancelled();
  const core::UniqueFd out = core::open_file(temporary, O_WRONLY | O_TRUNC | O_CLOEXEC);
  // The digest and the disk work on their own thread, so the transfer
  // never waits for them unless they fall behind.
  storage::HashingFileWriter writer(out.get(), BLOCK_BYTES);
  net::Download answer;
  try {
    answer = http.download(
        first, {.connect_timeout_seconds = FAL_VIDEO_CONNECT_TIMEOUT_SECONDS,
                .inactivity_timeout_seconds = FAL_VIDEO_IDLE_TIMEOUT_SECONDS,
                .total_timeout_seconds = FAL_VIDEO_TOTAL_TIMEOUT_SECONDS,
                .max_bytes = static_cast<std::size_t>(FAL_VIDEO_MAX_BYTES),
                .max_redirects = FAL_VIDEO_MAX_REDIRECTS,
                .check_hop = [&http](const std::string& location,
                                     const std::string& from) { return reviewed_video_url(http, location, &from); },
                .check_cancelled = [&context] { context.check_cancelled(); },
                .on_body =
                    [&](std::string_view piece) {
                      // Cancellation is asked before each new block.
                      if (writer.size() / BLOCK_BYTES != (writer.size() + piece.size()) / BLOCK_BYTES) {
                        context.check_cancelled();
                      }
                      writer.append(piece);
                    }});
  } catch (const net::RedirectError&) {
    throw ValueError(std::string(FAL_VIDEO_REDIRECT_MESSAGE));
  } catch (const net::ResponseTooLargeError&) {
    throw ValueError(std::string(FAL_VIDEO_TOO_LARGE_MESSAGE));
  } catch (const net::LocationError&) {
    throw ValueError(std::string(FAL_VIDEO_ORIGIN_MESSAGE));
  } catch (const OSError& failure) {
    if (!providers::is_transport_failure(failure)) throw;
    throw providers::TransientFailure{failure.what()};
  }
  if (!answer.ok()) {
    if (providers::is_retried_status(answer.status)) {
      throw providers::TransientFailure{fmt::format("HTTP {}", answer.status)};
    }
    throw RuntimeError(fmt::format("FAL video download failed (HTTP {}).", answer.status));
  }
  if (writer.size() == 0) throw ValueError(std::string(FAL_VIDEO_EMPTY_MESSAGE));
  return writer.finish();
}

}  // namespace

std::string fal_video_suffix(std::string_view url) {
  std::string path;
  try {
    path = net::parse_url(std::string(url)).path;
  } catch (const ValueError&) {
    return ".mp4";
  }
  const std::size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return ".mp4";
  const std::string extension = core::ascii_lower(name.substr(dot));
  for (const char* known : {".m4v", ".mov", ".webm", ".mp4"}) {
    if (extension == known) return extension;
  }
  return ".mp4";
}

fs::path download_fal_video(const executor::NodeContext& context, const net::HttpClient& http, const std::string& url,
                            const providers::JobClock& clock) {
  if (url.starts_with("data:")) {
    const std::string bytes = data_url_bytes(url);
    context.check_cancelled();
    const fs::path root = store_root(context);
    core::create_private_directories(root);
    return storage::CacheStore(root).put_bytes(core::sha256_hex(bytes), ".mp4", bytes);
  }
  const std::string first = reviewed_video_url(http, url);
  const std::string suffix = fal_video_suffix(first);
  const net::UrlParts parts = net::parse_url(first);
  const std::string where = parts.host + parts.path;

  context.emit_progress(0.86, "Provider complete, downloading generated video");

  const fs::path root = store_root(context);
  core::create_private_directories(root);
  const storage::CacheStore store(root);
  return store
      .write_keyed(
          suffix,
          [&](const fs::path& temporary) {
            std::string digest;
            providers::fetch_paid_result(
                http, clock, FAL_VIDEO_RETRY,
                {.attempt = [&] { digest = fetch_into(context, http, first, temporary); },
                 .lost =
                     [&](const std::string& reason) {
                       throw RuntimeError(
                           fmt::format("FAL video download failed ({}). The generated video at {} could not be "
                                       "fetched; nothing was resubmitted.",
                                       reason, where));
                     },
                 .check_cancelled = [&context] { context.check_cancelled(); },
                 .on_retry =
                     [&](const std::string& reason) {
                       context.log(fmt::format("FAL video download from {} failed ({}), trying again", where, reason));
                     }});
            return digest;
          })
      .path;
}

}  // namespace tessary::video
