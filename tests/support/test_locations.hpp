// test_locations.hpp — where the checkout a test program was built from lies.
//
// Tests read the packaged resources (web/, fixtures) from the source tree. The
// path is compiled once into a generated source of the build folder, so test
// objects themselves never carry it.
#pragma once

#include <filesystem>

namespace tessary::test {

// The root of the source tree this build was configured from.
const char* source_root();

}  // namespace tessary::test
