// fal_subscription.hpp — the one way a node item makes a paid fal request,
// and the key lookup the fal, BytePlus, video and 3D nodes share.
//
// `subscribe_paid` runs one queued request through a `providers::FalClient`
// (providers/fal_queue_client.hpp) for a node item:
// - a cancelled run sends nothing;
// - when fal accepts the request, "submitted" is emitted as an accepted
//   submission (the spend is recorded, whatever the run's state), unless a
//   cancel noticed at that moment was confirmed by fal, in which case nothing
//   was charged and nothing is recorded; an unconfirmed cancel records the
//   spend and then stops the item;
// - once accepted, cancellation is no longer honoured: the result is waited
//   for and returned, because it may already be paid for;
// - queue statuses become "progress" events (0.14 queued, 0.45 running, 0.82
//   complete), each distinct message once;
// - fal's policy, partner and input-download rejections become a
//   "provider_alert" event and a ProviderDiagnosticError that keeps fal's
//   text; other failures pass through.
// It reports "provider_submitted" and "provider_completed" to the run's
// provider observer (never to the job's events).
//
// Runs on the item's thread; the callbacks run there too, so a call's state
// needs no lock. Several items may each run their own call at once.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "graph/node_context_fwd.hpp"
#include "providers/fal_provider.hpp"
#include "providers/fal_queue_client.hpp"

namespace tessary::provider_frame {

// The effective key of `field` (the frame's `checked_provider_key`): ValueError
// "{label} API key is missing. Add it in Settings." when there is none.
std::string provider_key(const graph::NodeContext& context, std::string_view field = "fal_api_key",
                         std::string_view label = "FAL");

// One paid request for the item (see above); the request's result.
core::Json subscribe_paid(const graph::NodeContext& context, const providers::FalClient& client, std::string_view endpoint,
                          const core::Json& arguments);

// The same call under the name the node handlers use.
core::Json fal_subscribe_paid(const graph::NodeContext& context, const providers::FalClient& client, std::string_view endpoint,
                               const core::Json& arguments);

}  // namespace tessary::provider_frame
