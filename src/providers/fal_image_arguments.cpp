#include "providers/fal_image_arguments.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "core/value_shapes.hpp"
#include "net/http_client.hpp"
#include "providers/fal_extended_models.hpp"
#include "providers/param_values.hpp"

namespace tessary::providers {
namespace {

// The fixed editor rows; they win over an extended model of the same id.
const std::vector<ReferenceCapacity>& fixed_capacities() {
  static const std::vector<ReferenceCapacity> rows{
      {"fal-ai/flux-pro/v1/fill", 0},
      {"fal-ai/flux-pro/kontext", 0},
      {"fal-ai/flux-2-pro/edit", 8},
      {"fal-ai/qwen-image-2/edit", 2},
      {"fal-ai/qwen-image-edit-2511", std::nullopt},
      {"fal-ai/bytedance/seedream/v4.5/edit", 9},
      {"fal-ai/bytedance/seedream/v5/lite/edit", 9},
      {"seedream-v5-pro", 9},
      {"seedream-v5-lite", 9},
      {"seedream-v4.5", 9},
      {"seedream-v4", 9},
      {"xai/grok-imagine-image/edit", 2},
      {"muse-image", 9},
      {"fal-ai/firered-image-edit", std::nullopt},
  };
  return rows;
}

// The "auto" sizes each Seedream model offers besides the named ones.
std::vector<std::string_view> seedream_auto_sizes(std::string_view model) {
  if (model == "seedream-v5-pro") return {"auto_1K", "auto_2K"};
  if (model == "seedream-v5-lite") return {"auto_2K", "auto_3K", "auto_4K"};
  if (model == "seedream-v4.5") return {"auto_2K", "auto_4K"};
  if (model == "seedream-v4") return {"auto", "auto_2K", "auto_4K"};
  return {};
}

// -- Address literals

struct Ipv4Range {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t ipv4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Special-purpose IPv4 ranges that are not globally reachable, and the
// multicast and reserved blocks, which never name one public host.
constexpr std::array<Ipv4Range, 17> IPV4_NOT_GLOBAL{{
    {ipv4(0, 0, 0, 0), 8},        // "this network"
    {ipv4(10, 0, 0, 0), 8},       // private use
    {ipv4(100, 64, 0, 0), 10},    // shared address space (carrier NAT)
    {ipv4(127, 0, 0, 0), 8},      // loopback
    {ipv4(169, 254, 0, 0), 16},   // link local
    {ipv4(172, 16, 0, 0), 12},    // private use
    {ipv4(192, 0, 0, 0), 24},     // IETF protocol assignments (two exceptions below)
    {ipv4(192, 0, 2, 0), 24},     // documentation
    {ipv4(192, 31, 196, 0), 24},  // AS112 service
    {ipv4(192, 52, 193, 0), 24},  // AMT
    {ipv4(192, 88, 99, 0), 24},   // deprecated 6to4 relay anycast
    {ipv4(192, 168, 0, 0), 16},   // private use
    {ipv4(198, 18, 0, 0), 15},    // benchmarking
    {ipv4(198, 51, 100, 0), 24},  // documentation
    {ipv4(203, 0, 113, 0), 24},   // documentation
    {ipv4(224, 0, 0, 0), 4},      // multicast
    {ipv4(240, 0, 0, 0), 4},      // reserved, limited broadcast included
}};

// Globally reachable single addresses inside 192.0.0.0/24 (port control,
// traversal relays).
constexpr std::array<std::uint32_t, 2> IPV4_GLOBAL_EXCEPTIONS{ipv4(192, 0, 0, 9), ipv4(192, 0, 0, 10)};

bool in_range(std::uint32_t address, const Ipv4Range& range) {
  const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
  return (address & mask) == (range.base & mask);
}

bool ipv4_is_global(std::uint32_t address) {
  if (std::find(IPV4_GLOBAL_EXCEPTIONS.begin(), IPV4_GLOBAL_EXCEPTIONS.end(), address) !=
      IPV4_GLOBAL_EXCEPTIONS.end()) {
    return true;
  }
  return std::none_of(IPV4_NOT_GLOBAL.begin(), IPV4_NOT_GLOBAL.end(),
                      [&](const Ipv4Range& range) { return in_range(address, range); });
}

using Ipv6 = std::array<std::uint8_t, 16>;

struct Ipv6Range {
  Ipv6 base;
  int prefix;
};

bool in_range(const Ipv6& address, const Ipv6Range& range) {
  for (int bit = 0; bit < range.prefix; ++bit) {
    const int byte = bit / 8;
    const int shift = 7 - bit % 8;
    if (((address[byte] >> shift) & 1) != ((range.base[byte] >> shift) & 1)) return false;
  }
  return true;
}

Ipv6 ipv6_bytes(std::initializer_list<std::uint16_t> groups) {
  Ipv6 out{};
  std::size_t i = 0;
  for (std::uint16_t group : groups) {
    out[i++] = static_cast<std::uint8_t>(group >> 8);
    out[i++] = static_cast<std::uint8_t>(group & 0xff);
  }
  return out;
}

// Global unicast space is 2000::/3; these parts of it are special-purpose
// and not globally reachable.
const std::vector<Ipv6Range>& ipv6_not_global() {
  static const std::vector<Ipv6Range> ranges{
      {ipv6_bytes({0x2001, 0x0000}), 23},  // IETF protocol assignments (Teredo, benchmarking, ORCHID ...)
      {ipv6_bytes({0x2001, 0x0db8}), 32},  // documentation
      {ipv6_bytes({0x2002}), 16},          // 6to4
      {ipv6_bytes({0x3fff, 0x0000}), 20},  // documentation
  };
  return ranges;
}

// Globally reachable assignments inside 2001::/23.
const std::vector<Ipv6Range>& ipv6_global_exceptions() {
  static const std::vector<Ipv6Range> ranges{
      {ipv6_bytes({0x2001, 0x0001, 0, 0, 0, 0, 0, 0x0001}), 128},  // port control anycast
      {ipv6_bytes({0x2001, 0x0001, 0, 0, 0, 0, 0, 0x0002}), 128},  // traversal relay anycast
      {ipv6_bytes({0x2001, 0x0003}), 32},                          // AMT
      {ipv6_bytes({0x2001, 0x0004, 0x0112}), 48},                  // AS112 DNAME
      {ipv6_bytes({0x2001, 0x0020}), 28},                          // ORCHIDv2
      {ipv6_bytes({0x2001, 0x0030}), 28},                          // DRIP
  };
  return ranges;
}

bool ipv6_is_global(const Ipv6& address) {
  // An IPv4-mapped address (::ffff:a.b.c.d) and a well-known NAT64 address
  // (64:ff9b::a.b.c.d) reach the IPv4 address inside them.
  static const Ipv6Range mapped{ipv6_bytes({0, 0, 0, 0, 0, 0xffff}), 96};
  static const Ipv6Range nat64{ipv6_bytes({0x0064, 0xff9b}), 96};
  if (in_range(address, mapped) || in_range(address, nat64)) {
    return ipv4_is_global(ipv4(address[12], address[13], address[14], address[15]));
  }
  static const Ipv6Range global_unicast{ipv6_bytes({0x2000}), 3};
  if (!in_range(address, global_unicast)) return false;
  const auto inside = [&](const std::vector<Ipv6Range>& ranges) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const Ipv6Range& range) { return in_range(address, range); });
  };
  return inside(ipv6_global_exceptions()) || !inside(ipv6_not_global());
}

[[noreturn]] void lora_failure(std::size_t number, std::string_view what) {
  throw ValueError(fmt::format("LoRA {} {}", number, what));
}

// Whether an address literal is globally routable; nothing when `host` is
// no address literal.
std::optional<bool> literal_is_global(std::string_view host) {
  std::string text(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    return ipv4_is_global(ipv4(bytes[0], bytes[1], bytes[2], bytes[3]));
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    Ipv6 address{};
    std::copy(bytes.begin(), bytes.end(), address.begin());
    return ipv6_is_global(address);
  }
  return std::nullopt;
}

// The authority of an absolute address as written: after "scheme://", up to
// the path, query or fragment.
std::string_view written_authority(std::string_view url) {
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  const std::string_view rest = url.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The host and port of an authority without user information.
std::pair<std::string_view, std::string_view> split_authority(std::string_view authority) {
  std::size_t host_end = authority.size();
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    host_end = close == std::string_view::npos ? authority.size() : close + 1;
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host_end = colon;
  }
  std::string_view port = authority.substr(host_end);
  if (port.starts_with(':')) port.remove_prefix(1);
  return {authority.substr(0, host_end), port};
}

bool has_local_host_name(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local");
}

// The normalised address of a LoRA's weights, or nothing when it is not a
// public HTTPS address. The address is read by the transport's own parser;
// the authority is then sent as written, so it must be exactly what the
// parser read (no user information, no zone index, no rewritten numeric
// host such as "127.1").
std::optional<std::string> public_lora_path(const std::string& url) {
  net::UrlParts parts;
  try {
    parts = net::parse_url(url);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  if (parts.scheme != "https" || parts.host.empty() || parts.has_credentials() || parts.has_fragment) {
    return std::nullopt;
  }
  if (core::ascii_lower(url.substr(0, 8)) != "https://") return std::nullopt;
  const std::string_view authority = written_authority(url);
  const auto [written_host, written_port] = split_authority(authority);
  if (authority.find('@') != std::string_view::npos || core::ascii_lower(written_host) != parts.host ||
      written_port != parts.port) {
    return std::nullopt;
  }
  std::string_view host = parts.host;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (has_local_host_name(host)) return std::nullopt;
  if (literal_is_global(parts.host).value_or(true) == false) return std::nullopt;
  std::string path = "https://" + std::string(authority) + parts.path;
  if (!parts.query.empty()) path += "?" + parts.query;
  return path;
}

// The scale of a descriptor: a number (or a text that reads as one).
std::optional<double> scale_number(const core::Value* value) {
  if (value == nullptr) return 1.0;
  if (value->is_number()) return value->as_number();
  if (value->is_text()) return core::float_from_text(value->as_text());
  return std::nullopt;
}

void collect_descriptors(const core::Value* value, std::vector<const core::Value*>& out) {
  if (value == nullptr) return;
  if (core::is_mapping_value(*value)) {
    out.push_back(value);
  } else if (const auto* items = core::list_items(*value)) {
    for (const auto& item : *items) out.push_back(&item);
  }
}

std::uint8_t hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return 0xff;
}

}  // namespace

// -- Reference capacities

std::vector<ReferenceCapacity> fal_image_editor_reference_capacities(const FalExtendedModels& extended) {
  std::vector<ReferenceCapacity> rows;
  for (const auto& [model, capacity] : extended.reference_capacities()) {
    const bool seen =
        std::any_of(rows.begin(), rows.end(), [&](const ReferenceCapacity& row) { return row.model == model; });
    if (!seen) rows.push_back({model, capacity});
  }
  for (const auto& fixed : fixed_capacities()) {
    auto it =
        std::find_if(rows.begin(), rows.end(), [&](const ReferenceCapacity& row) { return row.model == fixed.model; });
    if (it != rows.end()) {
      it->additional = fixed.additional;
    } else {
      rows.push_back(fixed);
    }
  }
  return rows;
}

std::optional<std::int64_t> fal_image_editor_reference_capacity(const FalExtendedModels& extended,
                                                                std::string_view model) {
  for (const auto& fixed : fixed_capacities()) {
    if (fixed.model == model) return fixed.additional;
  }
  for (const auto& [id, capacity] : extended.reference_capacities()) {
    if (id == model) return capacity;
  }
  return std::nullopt;
}

void validate_fal_image_editor_references(const FalExtendedModels& extended, std::string_view model,
                                          std::int64_t count) {
  const std::optional<std::int64_t> capacity = fal_image_editor_reference_capacity(extended, model);
  if (!capacity || count <= *capacity) return;
  throw ValueError(fmt::format(
      "{} accepts at most {} additional {} after the primary image. Disconnect the unavailable References sockets.",
      model, *capacity, *capacity == 1 ? "reference" : "references"));
}

// -- Seedream

std::optional<std::string_view> table_value(const EndpointTable& table, std::string_view key) noexcept {
  for (const auto& [id, value] : table) {
    if (id == key) return value;
  }
  return std::nullopt;
}

bool is_seedream_id(std::string_view model) noexcept {
  return std::find(SEEDREAM_MODEL_IDS.begin(), SEEDREAM_MODEL_IDS.end(), model) != SEEDREAM_MODEL_IDS.end();
}

std::vector<std::string_view> seedream_model_size_choices(std::string_view model) {
  if (!is_seedream_id(model)) return {};
  std::vector<std::string_view> out(SEEDREAM_NAMED_IMAGE_SIZES.begin(), SEEDREAM_NAMED_IMAGE_SIZES.end());
  for (std::string_view size : seedream_auto_sizes(model)) out.push_back(size);
  return out;
}

const std::vector<std::pair<std::string, std::string_view>>& seedream_model_aliases() {
  static const std::vector<std::pair<std::string, std::string_view>> aliases = [] {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> versions{{{"v5/pro", "seedream-v5-pro"},
                                                                                     {"v5/lite", "seedream-v5-lite"},
                                                                                     {"v4.5", "seedream-v4.5"},
                                                                                     {"v4", "seedream-v4"}}};
    std::vector<std::pair<std::string, std::string_view>> out;
    for (const auto& [version, id] : versions) {
      for (std::string_view prefix : {"", "fal-ai/"}) {
        for (std::string_view task : {"edit", "text-to-image"}) {
          out.emplace_back(fmt::format("{}bytedance/seedream/{}/{}", prefix, version, task), id);
        }
      }
    }
    return out;
  }();
  return aliases;
}

std::string seedream_alias_model(std::string_view value) {
  for (const auto& [alias, id] : seedream_model_aliases()) {
    if (alias == value) return std::string(id);
  }
  return std::string(value);
}

std::string _seedream_model_id(std::string_view value) {
  if (value.empty()) return "seedream-v5-lite";
  return seedream_alias_model(value);
}

std::string _seedream_model_id(const core::Value* value) {
  if (value == nullptr || value->is_null()) return "seedream-v5-lite";
  return _seedream_model_id(core::text_form(*value));
}

std::string _seedream_provider_format(std::string_view model, const core::Value* requested, std::string_view fallback) {
  if (_seedream_model_id(model) != "seedream-v5-pro") return "png";
  const std::string format = core::to_lower(requested == nullptr || requested->is_null() ? std::string(fallback)
                                                                                         : core::text_form(*requested));
  return format == "png" || format == "jpeg" ? format : "png";
}

core::Json seedream_arguments(std::string_view model, const core::Mapping& params, std::string_view prompt,
                              const std::vector<std::string>* image_urls) {
  const std::string id = _seedream_model_id(model);
  const std::string default_size(table_value(SEEDREAM_DEFAULT_IMAGE_SIZES, id).value_or("auto_2K"));
  std::string size = text_param(params, "seedream_image_size", default_size);
  const std::vector<std::string_view> choices = seedream_model_size_choices(id);
  if (std::find(choices.begin(), choices.end(), size) == choices.end()) size = default_size;

  core::Json arguments = core::Json::object();
  arguments["prompt"] = core::strip_text(prompt);
  arguments["image_size"] = size;
  arguments["num_images"] = clamp_whole(params, "num_images", 1, 1, 6);
  arguments["sync_mode"] = flag_param(params, "sync_mode", false);
  arguments["enable_safety_checker"] = flag_param(params, "enable_safety_checker", true);
  if (image_urls != nullptr) arguments["image_urls"] = *image_urls;
  if (id == "seedream-v5-pro") {
    arguments["output_format"] = _seedream_provider_format(id, find_param(params, "output_format"));
  } else {
    arguments["max_images"] = 1;
  }
  if (id == "seedream-v4" || id == "seedream-v4.5") {
    const std::int64_t seed = clamp_whole(params, "seed", -1, INT64_MIN, INT64_MAX);
    if (seed >= 0) arguments["seed"] = seed;
  }
  if (id == "seedream-v4") {
    const std::string mode = text_param(params, "seedream_enhance_prompt_mode", "standard");
    arguments["enhance_prompt_mode"] = mode == "fast" || mode == "standard" ? mode : "standard";
  }
  return arguments;
}

// -- LoRA adapters

std::optional<std::string_view> fal_lora_family(std::string_view model) noexcept {
  if (model == "fal-ai/flux-lora" || model == "fal-ai/flux-lora/image-to-image") return "flux1-dev";
  if (model == "fal-ai/flux-kontext-lora/text-to-image" || model == "fal-ai/flux-kontext-lora") {
    return "flux1-kontext-dev";
  }
  return std::nullopt;
}

bool is_global_ip_literal(std::string_view host) { return literal_is_global(host).value_or(false); }

core::Json _fal_lora_weights(const core::Mapping& params, std::string_view model, const core::Mapping* inputs) {
  const std::optional<std::string_view> required = fal_lora_family(model);
  core::Json weights = core::Json::array();
  if (!required) return weights;

  std::vector<const core::Value*> descriptors;
  if (inputs != nullptr) collect_descriptors(inputs->find("lora"), descriptors);
  if (const core::Value* inline_loras = params.find("loras")) {
    if (const auto* items = core::list_items(*inline_loras)) {
      for (const auto& item : *items) descriptors.push_back(&item);
    }
  }
  if (descriptors.empty()) throw ValueError("Add at least one compatible LoRA before running this model.");
  if (descriptors.size() > FAL_LORA_LIMIT) throw ValueError("A LoRA generation supports at most 16 adapters.");

  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    const std::size_t number = i + 1;
    const core::Value& descriptor = *descriptors[i];
    if (!core::is_mapping_value(descriptor)) lora_failure(number, "is invalid.");
    const core::Value* compatibility = core::mapping_entry(descriptor, "compatibility");
    const std::string family = core::to_lower(core::strip_text(
        compatibility == nullptr || compatibility->is_null() ? std::string() : core::text_form(*compatibility)));
    if (family != *required) {
      lora_failure(number, fmt::format("is for {}, but {} requires {}.",
                                       family.empty() ? "an unknown model family" : family, model, *required));
    }
    const core::Value* url_value = core::mapping_entry(descriptor, "url");
    const std::string url =
        core::strip_text(url_value == nullptr || url_value->is_null() ? std::string() : core::text_form(*url_value));
    const std::optional<std::string> path = public_lora_path(url);
    if (!path) lora_failure(number, "requires a public HTTPS URL without credentials or fragments.");
    const std::optional<double> scale = scale_number(core::mapping_entry(descriptor, "scale"));
    if (!scale || !(*scale >= 0.0 && *scale <= 2.0)) lora_failure(number, "scale must be between 0 and 2.");
    core::Json weight = core::Json::object();
    weight["path"] = *path;
    weight["scale"] = core::round_half_even(*scale, 6);
    weights.push_back(std::move(weight));
  }
  return weights;
}

// -- Sizes, resolutions, colours

std::string fal_resolution(std::string_view model, const core::Value* value) {
  const std::string resolution =
      core::to_upper(value == nullptr || value->is_null() ? std::string("1K") : core::text_form(*value));
  if (model == "nano-banana-pro" && resolution != "1K" && resolution != "2K" && resolution != "4K") return "1K";
  return resolution;
}

std::string _fal_lora_image_size(std::string_view aspect) {
  if (aspect == "1:1") return "square_hd";
  if (aspect == "4:3") return "landscape_4_3";
  if (aspect == "3:4") return "portrait_4_3";
  if (aspect == "16:9") return "landscape_16_9";
  if (aspect == "9:16") return "portrait_16_9";
  return "square_hd";
}

std::string _fal_legacy_gpt_image_size(std::string_view aspect, bool editing, std::string_view model) {
  if (aspect == "auto") return editing || model != "gpt-image-1.5" ? "auto" : "1024x1024";
  if (aspect == "3:2") return "1536x1024";
  if (aspect == "2:3") return "1024x1536";
  return "1024x1024";
}

core::Json recraft_rgb(std::string_view text, std::string_view label) {
  std::string hex = core::strip_text(text);
  hex.erase(0, hex.find_first_not_of('#') == std::string::npos ? hex.size() : hex.find_first_not_of('#'));
  // Lengths count characters, so a multi-byte letter is one (invalid) digit.
  if (core::code_point_length(hex) == 3) {
    std::string doubled;
    char32_t code_point = 0;
    for (std::size_t i = 0; i < hex.size();) {
      const std::size_t length = core::next_code_point(hex, i, code_point);
      doubled.append(hex, i, length);
      doubled.append(hex, i, length);
      i += length;
    }
    hex = std::move(doubled);
  }
  if (core::code_point_length(hex) != 6) throw ValueError(fmt::format("{} must be a 3 or 6 digit HEX color.", label));
  if (hex.size() != 6 || std::any_of(hex.begin(), hex.end(), [](char c) { return hex_digit(c) > 15; })) {
    throw ValueError(fmt::format("{} must be a valid HEX color.", label));
  }
  const auto channel = [&](std::size_t at) { return hex_digit(hex[at]) * 16 + hex_digit(hex[at + 1]); };
  core::Json rgb = core::Json::object();
  rgb["r"] = channel(0);
  rgb["g"] = channel(2);
  rgb["b"] = channel(4);
  return rgb;
}

}  // namespace tessary::providers
