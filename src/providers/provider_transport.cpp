#include "providers/provider_transport.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/node_context.hpp"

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
      if (!word.empty()) out += (out.empty() ? "" : " ") + word;
      word.clear();
    } else {
      word.append(text.substr(i, length));
    }
    i += length;
  }
  if (!word.empty()) out += (out.empty() ? "" : " ") + word;
  return out;
}

std::vector<std::string> split_entries(std::string_view text) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= text.size()) {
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
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return core::ascii_lower(rest.substr(1, close == std::string_view::npos ? rest.size() - 1 : close - 1));
  }
  return core::ascii_lower(rest.substr(0, std::min(rest.find(':'), rest.size())));
}

// The error again, of its own kind, with the paid wording that fits it.
template <class Kind>
[[noreturn]] void raise_paid(const Kind& error, std::string_view label, const graph::NodeContext& context) {
  throw Kind(paid_connection_failure(label, context, error.what(), !net::failed_before_sending(error)));
}

}  // namespace

std::string bounded_provider_text(std::string_view text, std::string_view key) {
  std::string out(text);
  if (!key.empty()) {
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 3)) {
      out.replace(at, key.size(), "***");
    }
  }
  if (core::code_point_length(out) > PROVIDER_TEXT_LIMIT) out = core::cut_code_points(out, PROVIDER_TEXT_LIMIT);
  return out;
}

std::string diagnostic_provider_name(std::string_view label) {
  const std::string reduced = core::casefold(collapsed(label));
  static const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"fal", "FAL"},           {"gemini", "Gemini"}, {"anthropic", "Anthropic"},     {"recraft", "Recraft"},
      {"magnific", "Magnific"}, {"openai", "OpenAI"}, {"openai gpt-image", "OpenAI"}, {"krea", "Krea"},
      {"byteplus", "BytePlus"}};
  for (const auto& [reduced_label, name] : names) {
    if (reduced == reduced_label) return std::string(name);
  }
  return "External";
}

bool is_provider_request_id(std::string_view text) {
  if (text.empty() || text.size() > 256 || !std::isalnum(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

std::optional<std::string> provider_request_id(const net::HttpResponse& response) {
  for (const char* name : {"x-request-id", "request-id", "x-openai-request-id", "openai-request-id", "x-fal-request-id",
                           "x-replicate-request-id", "x-goog-request-id", "x-tt-logid"}) {
    for (const auto& header : response.headers) {
      if (core::ascii_lower(core::strip_text(header.name)) != name) continue;
      if (is_provider_request_id(header.value)) return header.value;
    }
  }
  return std::nullopt;
}

double provider_duration_ms(std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  return std::max(0.0, std::round(elapsed.count() * 1000.0) / 1000.0);
}

void observe_provider(const graph::NodeContext& context, std::string_view event, const core::Json& details) {
  try {
    if (context.has_services()) context.services().observe_provider(event, details);
  } catch (...) {
    // Diagnostics never change a request's outcome.
  }
}

std::string paid_connection_failure(std::string_view label, const graph::NodeContext& context,
                                    std::string_view original, bool sent) {
  const std::string item = context.item_key() ? *context.item_key() : std::string("this item");
  if (!sent) {
    return fmt::format(
        "{} could not be reached while submitting {}. Nothing was sent, so the provider neither received nor charged "
        "this request. Check the network connection, then run this node again. Original error: {}",
        label, item, original);
  }
  return fmt::format(
      "{} lost its secure connection while submitting {}. The provider may already have received the paid request, "
      "so Kiv did not retry it automatically. Any completed items were preserved. Check the provider history "
      "before choosing whether to run this node again. Original error: {}",
      label, item, original);
}

net::HttpResponse provider_post(const graph::NodeContext& context, const net::HttpClient& client,
                                std::string_view label, const std::string& url, const net::SendOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  const auto report = [&](const net::HttpResponse* response, std::string_view outcome) {
    try {
      core::Json details = core::Json::object();
      details["provider"] = diagnostic_provider_name(label);
      details["provider_outcome"] = std::string(outcome);
      details["provider_duration_ms"] = provider_duration_ms(start);
      if (response != nullptr) {
        if (response->status >= 100 && response->status <= 599) details["http_status"] = response->status;
        if (auto id = provider_request_id(*response)) details["provider_request_id"] = *id;
      }
      observe_provider(context, "provider_completed", details);
    } catch (...) {
      // As above: reporting never changes the outcome.
    }
  };
  net::HttpResponse response;
  try {
    response = client.post_once(url, options);
  } catch (const net::SSLError& error) {
    report(nullptr, "error");
    raise_paid(error, label, context);
  } catch (const ConnectionError& error) {
    report(nullptr, "error");
    raise_paid(error, label, context);
  } catch (const TimeoutError& error) {
    report(nullptr, "error");
    raise_paid(error, label, context);
  } catch (...) {
    report(nullptr, "error");
    throw;
  }
  report(&response, response.status >= 400 && response.status <= 599 ? "error" : "completed");
  return response;
}

std::optional<std::string> configure_provider_transport(const storage::EnvironmentMap& environment) {
  const auto value = [&](std::string_view name) -> std::optional<std::string> {
    const auto found = environment.find(std::string(name));
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
  if (value("CODEX_NETWORK_PROXY_ACTIVE") != "1") return std::nullopt;
  std::vector<std::string> entries;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (auto text = value(name)) {
      for (auto& entry : split_entries(*text)) entries.push_back(std::move(entry));
    }
  }
  const auto both = [&](std::string_view host) {
    entries.emplace_back(host);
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
    if (std::find(seen.begin(), seen.end(), entry) != seen.end()) continue;
    seen.push_back(entry);
    joined += (joined.empty() ? "" : ",") + entry;
  }
  return joined;
}

void emit_provider_progress(const graph::NodeContext& context, double fraction, const std::string& message) {
  core::Mapping data;
  data.set("fraction", core::Value(fraction));
  data.set("message", core::Value(message));
  context.emit("progress", data);
}

}  // namespace tessary::providers
