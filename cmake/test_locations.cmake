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
add_library(tessary_test_locations STATIC ${_locations_source})
target_include_directories(tessary_test_locations INTERFACE ${CMAKE_SOURCE_DIR}/tests)
