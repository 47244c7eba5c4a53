# Test and benchmark programs find the checkout they were built from through
# one generated source instead of a definition on every compile line: the
# compiled test objects then carry no clone's absolute path, so clones of the
# repository share them through ccache, and moving a checkout rebuilds one file.
set(_locations_source ${CMAKE_BINARY_DIR}/generated/test_locations.cpp)
file(GENERATE OUTPUT ${_locations_source} CONTENT
"namespace tessary::test {
const char* source_root() { return \"${CMAKE_SOURCE_DIR}\"; }
}  // namespace tessary::test
")
# The library also holds the tests' POSIX regular expression helpers
# (tests/support/posix_regex.hpp), compiled here once.
add_library(tessary_test_locations STATIC ${_locations_source} ${CMAKE_SOURCE_DIR}/tests/support/posix_regex.cpp)
target_include_directories(tessary_test_locations PUBLIC ${CMAKE_SOURCE_DIR}/tests)

# The small test networks' weight files (libtorch), shared by the model tests,
# the local model service tests and the runtime benchmark: compiled once, and
# unoptimised like the tests (it only builds networks and fills tensors
# through libtorch; at -O2 it took 40 s to compile, as long as a test batch).
add_library(tessary_test_model_weights STATIC ${CMAKE_SOURCE_DIR}/tests/models/local_model_weights.cpp)
target_compile_options(tessary_test_model_weights PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O0;-g0>")
target_link_libraries(tessary_test_model_weights PUBLIC tessary_models tessary_models_networks tessary_test_locations
                      PRIVATE fmt::fmt GTest::gtest PkgConfig::TESSARY_HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
