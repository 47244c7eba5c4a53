// implementation_identity.hpp — short digests that change whenever the code of
// a group of components changes.
//
// Node versions enter every node cache key. A node whose results depend on
// code beyond its handler (the compositor's paint and storyboard rendering,
// for example) puts the identity of that code into its version, so results
// computed by an older build are never served as results of a newer one.
//
// The build digests the source files of every declared component (the list is
// cmake/implementation_components.cmake) into a table compiled into this
// library: a component's digest depends on its code and constants and on
// nothing else, is the same on every run of one build and on every machine,
// and needs no source files at run time. The identity of a group is the
// leading characters of the SHA-256 over the group's component digests, taken
// in name order, so the order in which components are named does not matter.
//
// Pure; any thread may call these functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::core {

inline constexpr std::int64_t DEFAULT_IMPLEMENTATION_DIGEST_LENGTH = 12;

// The lowercase hex identity of the named components: `length` characters,
// clamped to 8..64. ValueError "At least one module is required" when none is
// named, ValueError "Unknown implementation component: <name>" for a name the
// build did not digest. Repeated names count once.
std::string module_implementation_digest(std::span<const std::string_view> components,
                                         std::int64_t length = DEFAULT_IMPLEMENTATION_DIGEST_LENGTH);
std::string module_implementation_digest(std::initializer_list<std::string_view> components,
                                         std::int64_t length = DEFAULT_IMPLEMENTATION_DIGEST_LENGTH);

// The names of every digested component, sorted.
std::vector<std::string> implementation_components();

}  // namespace tessary::core
