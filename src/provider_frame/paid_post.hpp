// paid_post.hpp — how a paid request to a direct provider leaves a node
// item, and what is reported about it.
//
// `provider_post` sends one POST through the service's HTTP client in its
// sent-once mode (net::HttpClient::post_once): never retried, never
// redirected, on a fresh connection. When no answer comes back after the
// request went out — the connection broke or the answer did not arrive in
// time — the provider may already have taken (and charged) the request, so
// the error keeps its kind but says so, and that nothing was sent again. A
// failure before any byte left (the name did not resolve, the connection was
// refused, the TLS handshake failed) says instead that the provider could not
// be reached and that nothing was sent or charged. Every attempt is reported
// once to the run's provider observer as "provider_completed" (provider,
// outcome, duration, HTTP status and the provider's request id when there is
// one); a failing observer changes nothing. The caller builds the whole
// request, key included, then calls `provider_post` once per request; it
// checks the answer's status itself.
//
// Nothing sent is nothing spent: a node that reports its paid submission
// asks `provider_post` to do it (`SubmissionReport::when_sent` or
// `each_sent`), which emits
// "submitted" (the item's spend recorded, a cancelled run stopped) only
// once the connection is up and the request is about to leave. A request
// that never left therefore records no spend, and its failure says that
// nothing was sent.
//
// Stateless; any item thread may call any function.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "graph/node_context_fwd.hpp"
#include "net/http_client.hpp"
#include "providers/provider_transport.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::provider_frame {

// Hands an observation to the run's provider observer, when the context has
// services and one; anything the observer raises is swallowed.
void observe_provider(const graph::NodeContext& context, std::string_view event, const core::Json& details);

// The message of a paid request that got no answer, with the original
// error. `sent`: "{label} lost its secure connection while submitting {item}.
// The provider may already have received the paid request, ..."; not sent:
// "{label} could not be reached while submitting {item}. Nothing was sent,
// ...".
std::string paid_connection_failure(std::string_view label, const graph::NodeContext& context,
                                    std::string_view original, bool sent);

// Whether `provider_post` reports the item's paid submission.
enum class SubmissionReport : std::uint8_t {
  // Nothing is reported (a node whose spend is recorded when it completes).
  none,
  // "submitted" is emitted (once per item) as the request starts to leave.
  when_sent,
  // "submitted" is emitted as each request of the item starts to leave (a
  // node that sends one paid request per image); the executor still records
  // the item's spend once, at the first.
  each_sent,
};

// Sends one paid POST (see above) and returns the answer whatever its status.
// ConnectionError, SSLError and TimeoutError come back with the paid wording
// that fits them (`net::failed_before_sending`), a failure before sending
// still marked as one; an address or request the client refuses keeps its
// own error. A `before_sending` hook of `options` runs after the submission
// is reported.
net::HttpResponse provider_post(const graph::NodeContext& context, const net::HttpClient& client,
                                std::string_view label, const std::string& url, net::SendOptions options,
                                SubmissionReport submission = SubmissionReport::none);

}  // namespace tessary::provider_frame
