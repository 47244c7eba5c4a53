// number_text.hpp — numbers written into command lines, filter texts and
// digests.
//
// The numbers inside an ffmpeg command or a filter graph are part of a
// clip's identity and of a render key, so they must be the same bytes on
// every machine. These writers never read the process locale (the desktop
// toolkit sets one, and a decimal comma there would change both the command
// and its digest): they sit on std::to_chars, which always writes a point.
//
// - `seconds_text`: twelve decimals, then trailing zeros and a trailing point
//   dropped ("2", "0.333333333333", "0.033366666667", "0");
// - `general_text`: printf's "%.<digits>g" ("0.3333", "1e+06");
// - `fixed_text`: printf's "%.<decimals>f" ("0.500000");
// - `shortest_text`: the shortest text that reads back as the same double,
//   always with a point or an exponent ("1.0", "0.05", "1e-05");
// - `grouped_text`: a whole number with a comma between groups of three
//   digits, as user-facing messages count ("1,001", "-12,345", "999").
// ValueError for NaN and infinities. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tessary::core {

std::string seconds_text(double seconds);
std::string general_text(double value, int significant_digits);
std::string fixed_text(double value, int decimals);
std::string shortest_text(double value);
std::string grouped_text(std::int64_t value);

}  // namespace tessary::core
