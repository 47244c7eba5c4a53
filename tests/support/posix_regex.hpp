// posix_regex.hpp — POSIX extended regular expressions (<regex.h>) for the
// tests that need a match's groups or a replacement.
//
// A plain yes/no check uses GoogleTest's MatchesRegex or ContainsRegex, which
// are the same expressions on Linux. Written in POSIX ERE: [0-9] for \d,
// [[:space:]] for \s, plain (...) groups, a newline as itself ("\n" in a C++
// string, never an escape within the expression); the match at the leftmost
// place is the longest one there. The functions are compiled once, in the
// test support library, so no test file parses <regex>.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::test {

// The groups of `pattern` matching the whole of `text`, [0] being `text`
// itself and a group that took no part empty; nothing when it does not match.
std::optional<std::vector<std::string>> regex_whole_match(std::string_view text, const std::string& pattern);

// The groups of every match of `pattern` in `text`, left to right and not
// overlapping.
std::vector<std::vector<std::string>> regex_all_matches(std::string_view text, const std::string& pattern);

// `text` with every match of `pattern` replaced by `replacement`, in which
// "$1" to "$9" stand for the match's groups.
std::string regex_replaced(std::string_view text, const std::string& pattern, std::string_view replacement);

}  // namespace tessary::test
