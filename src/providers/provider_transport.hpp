// provider_transport.hpp — the rules a request to a direct provider follows
// apart from any run: texts a provider sends back, the provider's request id
// and diagnostic name, and the proxy exemptions of provider traffic.
//
// `configure_provider_transport` is the start-up rule that keeps a
// development sandbox's proxy away from provider traffic: pure over an
// environment map, it returns the proxy exemptions to set, and the launcher
// sets them before any thread starts.
//
// Texts a provider sends back end up in error messages and events:
// `bounded_provider_text` masks the key in them and caps their length. The
// paid POST itself is the node frame's (provider_frame/paid_post.hpp).
//
// A paid request that never left this machine (the name did not resolve, the
// connection was refused, the TLS handshake failed) cost nothing, and every
// provider says so in the same words (`nothing_sent_failure`); a client with
// no node context words such a failure through `unsent_worded`.
//
// Stateless; any thread may call any function.
#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "net/http_client.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::providers {

// The most characters of provider text kept in a message or diagnostic.
inline constexpr std::size_t PROVIDER_TEXT_LIMIT = 4000;

// `text` with every occurrence of `key` (when not empty) replaced by "***",
// cut to PROVIDER_TEXT_LIMIT code points (on a character boundary).
std::string bounded_provider_text(std::string_view text, std::string_view key = {});

// The failure text of a paid request that never left: "{label} could not be
// reached while submitting {what}. Nothing was sent, so the provider neither
// received nor charged this request. Check the network connection, then run
// this node again. Original error: {original}".
std::string nothing_sent_failure(std::string_view label, std::string_view what, std::string_view original);

// A transport failure of kind `Kind` that came before anything was sent,
// still marked as one (net::failed_before_sending).
template <class Kind>
class NothingSent : public Kind, public net::NotSentFailure {
 public:
  using Kind::Kind;
};

// Raises `error` again with `nothing_sent_failure`'s wording (the original
// text masked of `key` and capped), of its own kind and still marked, when it
// came before anything was sent; returns otherwise.
template <class Kind>
void raise_if_nothing_sent(const Kind& error, std::string_view label, std::string_view what, std::string_view key) {
  if (net::failed_before_sending(error)) {
    throw NothingSent<Kind>(nothing_sent_failure(label, what, bounded_provider_text(error.what(), key)));
  }
}

// Runs `send` — requests leading up to and including a paid submission — and
// returns what it returns. A ConnectionError, SSLError or TimeoutError that
// came before any byte of its request left comes back through
// `raise_if_nothing_sent`; anything else passes unchanged.
template <class Send>
decltype(auto) unsent_worded(std::string_view label, std::string_view what, std::string_view key, Send&& send) {
  try {
    return std::forward<Send>(send)();
  } catch (const net::SSLError& error) {
    raise_if_nothing_sent(error, label, what, key);
    throw;
  } catch (const ConnectionError& error) {
    raise_if_nothing_sent(error, label, what, key);
    throw;
  } catch (const TimeoutError& error) {
    raise_if_nothing_sent(error, label, what, key);
    throw;
  }
}

// The diagnostic provider name of a label: blanks collapsed, trimmed and
// case-folded, then "fal" FAL, "gemini" Gemini, "anthropic" Anthropic,
// "recraft" Recraft, "magnific" Magnific, "openai" and "openai gpt-image"
// OpenAI, "krea" Krea, "byteplus" BytePlus, anything else External.
std::string diagnostic_provider_name(std::string_view label);

// The provider's request id: the first of x-request-id, request-id,
// x-openai-request-id, openai-request-id, x-fal-request-id,
// x-replicate-request-id, x-goog-request-id, x-tt-logid whose value is 1 to
// 256 characters, a letter or digit first, then letters, digits and ._:-.
std::optional<std::string> provider_request_id(const net::HttpResponse& response);

// Whether `text` is such an id (also the rule for fal's queue ids).
bool is_provider_request_id(std::string_view text);

// Milliseconds since `start`, at least 0, rounded to 3 decimals.
double provider_duration_ms(std::chrono::steady_clock::time_point start);

// The hosts added to the proxy exemptions.
inline constexpr std::string_view FAL_RUN_DOMAIN = "fal.run";
inline constexpr std::string_view FAL_MAIN_DOMAIN = "fal.ai";
inline constexpr std::string_view FAL_MEDIA_DOMAIN = "fal.media";
inline constexpr std::string_view OPENAI_API_HOST = "api.openai.com";
inline constexpr std::string_view MODEL_HUB_DOMAIN = "huggingface.co";
inline constexpr std::string_view MODEL_HUB_SHORT_DOMAIN = "hf.co";

// Nothing unless CODEX_NETWORK_PROXY_ACTIVE is exactly "1"; then the value to
// write to both NO_PROXY and no_proxy: their entries (split at commas,
// trimmed, empty ones dropped), the fixed hosts (the fal domains, plain then
// with a leading dot; the OpenAI host; the model hub's domains likewise) and
// the host names of FAL_RUN_HOST and FAL_CDN_HOST (plain and dotted), without
// repeats, joined with commas.
std::optional<std::string> configure_provider_transport(const storage::EnvironmentMap& environment);

}  // namespace tessary::providers
