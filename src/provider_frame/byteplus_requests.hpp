// byteplus_requests.hpp — BytePlus ModelArk requests made for a node item.
//
// `byteplus_post_json` checks for a cancel and sends the one paid POST
// (paid_post.hpp) the BytePlus client builds and reads
// (providers/byteplus_provider.hpp), "submitted" emitted as it leaves (each
// POST of an item reports its own; the spend is recorded once). A
// POST that never left fails with provider_post's "Nothing was sent"
// wording; only one that left may end in `BytePlusSubmissionUncertain`. `byteplus_download_video` fetches a
// result video into the run's <cache>/video/providers store, asking the
// item's cancellation and logging each retry.
//
// Stateless; any item thread may call them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "graph/node_context_fwd.hpp"
#include "net/http_client.hpp"
#include "providers/byteplus_provider.hpp"
#include "providers/paid_job.hpp"

namespace tessary::provider_frame {

// One paid POST to `path` ("/images/generations" or
// "/contents/generations/tasks", else ValueError "Invalid BytePlus API
// operation.") after the cancellation check, "submitted" emitted as it
// leaves.
core::Json byteplus_post_json(const graph::NodeContext& context, const net::HttpClient& http, std::string_view path,
                              const core::Json& body, const std::string& key);

// Streams the video at `url` (checked by `byteplus_output_url`) into the
// store and returns its path ("{sha256}.mp4"). RuntimeErrors "BytePlus media
// download failed (HTTP {status})." (a status outside 2xx other than 5xx),
// "BytePlus video exceeds the supported download size.", "BytePlus returned
// an empty video.", and, once retrying is over, "BytePlus could not deliver
// the video of task {task} from {host}{path}: {reason}. Nothing was
// resubmitted.".
std::filesystem::path byteplus_download_video(const graph::NodeContext& context, const net::HttpClient& http,
                                              const std::string& url,
                                              const providers::VideoDownloadOptions& options = {});

}  // namespace tessary::provider_frame
