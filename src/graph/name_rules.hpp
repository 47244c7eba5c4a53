// name_rules.hpp — the name patterns of node declarations and canvas ports.
//
// Every rule matches the whole text against an ASCII pattern; capital letters
// and non-ASCII letters never match the lowercase classes.
// - identifier: a-z, then a-z, 0-9, "_" (parameter, port and capability names);
// - node type id: a-z, then a-z, 0-9, "_", ".", "-" (admits plugin.<ns>.<id>);
// - cache suffix: "." and 1 to 12 of a-z, 0-9;
// - storyboard port name: "storyboard.<G>.<F>.<R>" with G and F 1 to 96 of
//   A-Z, a-z, 0-9, "_", "-" and R one of image, title, description;
// - port handle: an identifier, optionally "::" and one or more digits.
//
// A port handle names a socket: "tiles", "tiles::1" (slot 1; "tiles::01" is
// slot 1 too). A text that is not a port handle has no slot and is its own
// logical name. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::graph {

inline constexpr std::string_view EXPOSED_PARAM_PREFIX = "param__";

bool is_identifier(std::string_view text) noexcept;
bool is_node_type_id(std::string_view text) noexcept;
bool is_cache_suffix(std::string_view text) noexcept;
bool is_storyboard_port_name(std::string_view text) noexcept;
bool is_port_handle(std::string_view text) noexcept;

// The name part of a port handle; any other text unchanged.
std::string logical_port_name(std::string_view handle);

// The slot of a port handle that carries one, else nothing. A slot too large
// for int64 fails with ValueError "Port slot is out of range".
std::optional<std::int64_t> port_slot(std::string_view handle);

}  // namespace tessary::graph
