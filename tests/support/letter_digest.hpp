// A well-formed content digest made of one repeated letter ("aaaa…"), so a
// test names its images by a letter and still passes every digest check.
#pragma once

#include <string>

namespace tessary::test {

inline std::string letter_digest(char c) { return std::string(64, c); }

}  // namespace tessary::test
