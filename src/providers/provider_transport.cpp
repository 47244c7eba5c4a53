/*
 * Small helpers used around a provider request: they clean and cap returned text, word failures,
 * pick out a request id, name the provider, measure time and work out proxy exemptions. They keep
 * no state between calls and take what they need as arguments, apart from the clock. Label
 * matching rests on collapsing blanks first, and the proxy rule combines the comma splitter with
 * the host extractor before it removes repeats.
 */
#include "providers/provider_transport.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"

namespace tessary::providers {

namespace {

// The label's words joined by single blanks.
std::string collapsed(std::string_view text) {
  std::string out;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    char32_t code_point = 0;
    const std::size_t length = core::next_code_point(text, i, code_point);
    if (core::is_space(code_point)) {
      // A blank goes in only once there is earlier output, so leading and repeated spaces vanish:
      // "  OpenAI   GPT-Image" gives "OpenAI GPT-Image".
      if (!word.empty()) out += (out.empty() ? "" : " ") + word;
      word.clear();
    } else {
      word.append(text.substr(i, length));
    }
    i += length;
  }
  // Text that doesn't end in a space leaves its last word pending here.
  if (!word.empty()) out += (out.empty() ? "" : " ") + word;
  return out;
}

std::vector<std::string> split_entries(std::string_view text) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Clamping to the size matters: npos + 1 would wrap to 0 and restart the loop. For "a,,b" the
    // starts are 0, 2, 3 and then 5, which ends it.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    std::string entry = core::strip_text(text.substr(start, comma - start));
    if (!entry.empty()) entries.push_back(std::move(entry));
    start = comma + 1;
  }
  return entries;
}

// The host name of a value: a URL's, or that of a bare network location
// ("host", "host:port").
std::string host_of(std::string_view value) {
  std::string_view rest = value;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // Colons inside brackets belong to an IPv6 address, so this case returns before the port cut:
  // "[::1]:443" gives "::1".
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return core::ascii_lower(rest.substr(1, close == std::string_view::npos ? rest.size() - 1 : close - 1));
  }
  return core::ascii_lower(rest.substr(0, std::min(rest.find(':'), rest.size())));
}

}  // namespace

std::string bounded_provider_text(std::string_view text, std::string_view key) {
  std::string out(text);
  if (!key.empty()) {
    // The search resumes after the three asterisks; a key such as "*" would otherwise match its
    // own mask endlessly.
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 3)) {
      out.replace(at, key.size(), "***");
    }
  }
  // Cutting comes after masking, because a key straddling the limit would lose its tail, no longer
  // match, and leave its beginning readable.
  if (core::code_point_length(out) > PROVIDER_TEXT_LIMIT) out = core::cut_code_points(out, PROVIDER_TEXT_LIMIT);
  return out;
}

std::string nothing_sent_failure(std::string_view label, std::string_view what, std::string_view original) {
  return fmt::format(
      "{} could not be reached while submitting {}. Nothing was sent, so the provider neither received nor charged "
      "this request. Check the network connection, then run this node again. Original error: {}",
      label, what, original);
}

std::string diagnostic_provider_name(std::string_view label) {
  const std::string reduced = core::casefold(collapsed(label));
  static const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"fal", "FAL"},           {"gemini", "Gemini"}, {"anthropic", "Anthropic"},     {"recraft", "Recraft"},
      {"magnific", "Magnific"}, {"openai", "OpenAI"}, {"openai gpt-image", "OpenAI"}, {"krea", "Krea"},
      {"byteplus", "BytePlus"}};
  for (const auto& [reduced_label, name] : names) {
    // The whole reduced label must match, so "fal queue" falls through to External.
    if (reduced == reduced_label) return std::string(name);
  }
  return "External";
}

bool is_provider_request_id(std::string_view text) {
  // The cast to unsigned char is needed because isalnum is undefined for negative char values.
  if (text.empty() || text.size() > 256 || !std::isalnum(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

std::optional<std::string> provider_request_id(const net::HttpResponse& response) {
  // The outer loop runs over names, so their order here decides the winner, not the order of
  // headers in the response.
  for (const char* name : {"x-request-id", "request-id", "x-openai-request-id", "openai-request-id", "x-fal-request-id",
                           "x-replicate-request-id", "x-goog-request-id", "x-tt-logid"}) {
    for (const auto& header : response.headers) {
      if (core::ascii_lower(core::strip_text(header.name)) != name) continue;
      // An unacceptable value doesn't end the search; a repeated header or a later name may still
      // supply the id.
      if (is_provider_request_id(header.value)) return header.value;
    }
  }
  return std::nullopt;
}

double provider_duration_ms(std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  // Scaling by 1000 around the rounding keeps three decimals: 12.3456 ms becomes 12345.6, then
  // 12346, then 12.346.
  return std::max(0.0, std::round(elapsed.count() * 1000.0) / 1000.0);
}

std::optional<std::string> configure_provider_transport(const storage::EnvironmentMap& environment) {
  const auto value = [&](std::string_view name) -> std::optional<std::string> {
    const auto found = environment.find(std::string(name));
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
  // A missing variable compares unequal to "1" as well, so unset and "true" both leave the proxy
  // settings alone.
  if (value("CODEX_NETWORK_PROXY_ACTIVE") != "1") return std::nullopt;
  std::vector<std::string> entries;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (auto text = value(name)) {
      for (auto& entry : split_entries(*text)) entries.push_back(std::move(entry));
    }
  }
  const auto both = [&](std::string_view host) {
    entries.emplace_back(host);
    // Programs differ on whether a bare name in these variables also covers subdomains, hence the
    // dotted form beside it.
    entries.push_back("." + std::string(host));
  };
  both(FAL_RUN_DOMAIN);
  both(FAL_MAIN_DOMAIN);
  both(FAL_MEDIA_DOMAIN);
  entries.emplace_back(OPENAI_API_HOST);
  both(MODEL_HUB_DOMAIN);
  both(MODEL_HUB_SHORT_DOMAIN);
  for (const char* name : {"FAL_RUN_HOST", "FAL_CDN_HOST"}) {
    const auto text = value(name);
    if (!text || text->empty()) continue;
    const std::string host = host_of(core::strip_text(*text));
    if (!host.empty()) both(host);
  }
  std::string joined;
  std::vector<std::string> seen;
  for (const auto& entry : entries) {
    // The first occurrence wins, which keeps existing entries ahead of the added hosts. The
    // comparison is exact, so entries differing only in case both stay.
    if (std::find(seen.begin(), seen.end(), entry) != seen.end()) continue;
    seen.push_back(entry);
    joined += (joined.empty() ? "" : ",") + entry;
  }
  return joined;
}

}  // namespace tessary::providers
