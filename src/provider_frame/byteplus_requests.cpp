/*
 * Sends BytePlus requests for one node item, adding the item's cancellation, event reporting and
 * log to calls that the provider library builds and interprets. A paid POST ends either in parsed
 * JSON or in a failure whose kind depends on whether the request had begun to leave. A video
 * download passes the same context hooks to the library's fetcher and names the cache folder.
 */
#include "provider_frame/byteplus_requests.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/byte_encoding.hpp"
#include "core/file_primitives.hpp"
#include "core/text_rules.hpp"
#include "executor/node_context.hpp"
#include "executor/run_services.hpp"
#include "image_io/container_metadata.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_header.hpp"
#include "image_io/pixel_convert.hpp"
#include "provider_frame/paid_post.hpp"
#include "providers/byteplus_profiles.hpp"
#include "providers/provider_transport.hpp"
#include "storage/cache_store.hpp"
#include "storage/hashing_writer.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::provider_frame {

using namespace providers;
using core::Json;

Json byteplus_post_json(const graph::NodeContext& context, const net::HttpClient& http, std::string_view path,
                        const Json& body, const std::string& key) {
  // Declared outside the try block because the request builder is given it and the catch block
  // hands it on afterwards.
  int status = 0;
  net::SendOptions request = byteplus_post_request(path, body, key, status);
  context.check_cancelled();
  // Whether the request started to leave: until then BytePlus cannot have
  // it, and the failure (provider_post's "Nothing was sent" wording, or the
  // run's cancellation) passes as it is.
  bool sent = false;
  request.before_sending = [&sent] { sent = true; };
  net::HttpResponse response;
  try {
    response = provider_post(context, http, "BytePlus", byteplus_base_url(http) + std::string(path), std::move(request),
                             SubmissionReport::each_sent);
  } catch (...) {
    // Once the flag is set, even a cancellation takes the second path, because BytePlus may
    // already have the job. That call has to throw: if it returned, the empty response would be
    // read as an answer.
    if (!sent) throw;
    byteplus_post_broke_off(status);
  }
  return byteplus_post_answer(response);
}

std::filesystem::path byteplus_download_video(const graph::NodeContext& context, const net::HttpClient& http,
                                              const std::string& url, const providers::VideoDownloadOptions& options) {
  VideoDownloadOptions joined = options;
  // The two hooks replace any the caller set in `options`; its other fields pass through
  // unchanged.
  joined.check_cancelled = [&context] { context.check_cancelled(); };
  joined.log = [&context](const std::string& line) { context.log(line); };
  return byteplus_fetch_video(http, url, context.services().paths.cache / "video" / "providers", joined);
}

}  // namespace tessary::provider_frame
