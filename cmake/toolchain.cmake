# Compiler launcher, linker and warning flags shared by every target.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Paths relative to the source root and no working directory in the hash,
  # so a clone in another folder reuses the same cache entries.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra -Wno-psabi)

# Line tables only: backtraces and profiles keep file and line, while full
# debug information for the template-heavy headers doubled compile time.
# Continuous integration builds without them (scripts/test when CI is set):
# the compiler generates the same code either way, and the line tables cost
# a sixth of a library batch's compile time.
option(TESSARY_LINE_TABLES "Compile with line tables (file and line in backtraces and profiles)" ON)
if(TESSARY_LINE_TABLES)
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
else()
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -DNDEBUG")
endif()

if(TESSARY_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Every program of this build carries the leak suppressions of
  # tests/lsan_suppressions.txt (leaks of system libraries that no caller
  # can free) as the leak checker's default list: the tests, every program
  # they start (through xvfb-run, dbus-run-session or with an environment of
  # their own) and the tools the build runs all read the same list, whatever
  # their environment holds. A suppressed leak is not listed at exit, so a
  # program's standard error reads as in the optimised build.
  set(_suppressions ${CMAKE_SOURCE_DIR}/tests/lsan_suppressions.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_suppressions})
  file(READ ${_suppressions} TESSARY_LEAK_SUPPRESSIONS)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/leak_suppressions.cpp CONTENT [==[
// Written by cmake/toolchain.cmake from tests/lsan_suppressions.txt.
extern "C" __attribute__((visibility("default"), used, no_sanitize("address", "undefined")))
const char* __lsan_default_suppressions() {
  return R"SUPPRESSIONS(@TESSARY_LEAK_SUPPRESSIONS@)SUPPRESSIONS";
}
extern "C" __attribute__((visibility("default"), used, no_sanitize("address", "undefined")))
const char* __lsan_default_options() {
  return "print_suppressions=0";
}
// The runtime's own record of each thread's dynamic TLS blocks guesses a
// block's bounds from a header older C libraries wrote before it; with this
// one it reads bounds from unrelated bytes, and the leak check at exit
// faults scanning them (a program that showed the window stopped with
// "Tracer caught signal 11"). The blocks are the C library's heap blocks,
// reached through each thread's own TLS, which the check scans anyway.
extern "C" __attribute__((visibility("default"), used, no_sanitize("address", "undefined")))
const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
]==] @ONLY)
  add_library(tessary_leak_suppressions OBJECT ${CMAKE_BINARY_DIR}/generated/leak_suppressions.cpp)
  link_libraries($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:tessary_leak_suppressions>)
endif()

# A program or module that loads WebKitGTK, in the sanitizer build: the web
# engine, built without run-time type information, shares the standard
# library's shared-pointer reference counting with it, and the dynamic
# linker binds the engine's calls to its exported copy, whose type check
# (the undefined-behaviour sanitizer's vptr check) refuses the engine's
# objects. Each keeps that copy to itself (cmake/web_engine_program.map), so
# the engine runs its own.
function(tessary_web_engine_program target)
  if(TESSARY_SANITIZE)
    set(_map ${CMAKE_SOURCE_DIR}/cmake/web_engine_program.map)
    target_link_options(${target} PRIVATE "LINKER:--version-script=${_map}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_map})
  endif()
endfunction()

# Source files are compiled in batches (CMake's unity build): most of a
# file's compile time goes to parsing the same standard, JSON, fmt, OpenCV
# (and in tests GoogleTest) headers. OFF compiles every file alone, which
# checks that each one includes what it uses and that no file-local helper
# leans on a neighbour's. A file with compile options or definitions of its
# own is always compiled alone.
option(TESSARY_UNITY_BUILD "Compile source files in batches" ON)
set(TESSARY_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per batch of the unity build")
# Test files of one folder use the same fixtures, assertions and JSON
# templates: a larger batch instantiates and compiles them once for more
# files (two batches of eight server tests took 70 s apart, 42 s as one).
set(TESSARY_TEST_UNITY_BATCH_SIZE 24 CACHE STRING "Test files per batch of the unity build")

# One static library per folder of src/, named tessary_<NAME>:
#   tessary_library(NAME graph DEPENDS storage SOURCES a.cpp b.cpp
#                   LINK_PUBLIC ... LINK_PRIVATE ...)
# DEPENDS names the project libraries it may use (core is always implied for
# every other library); they are linked and recorded for the layering check,
# which refuses an include of any other library's headers.
function(tessary_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPENDS;SOURCES;LINK_PUBLIC;LINK_PRIVATE" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_SOURCES)
    message(FATAL_ERROR "tessary_library needs a NAME and its SOURCES")
  endif()
  set(_deps ${ARG_DEPENDS})
  if(NOT ARG_NAME STREQUAL "core")
    list(PREPEND _deps core)
  endif()
  list(REMOVE_DUPLICATES _deps)
  add_library(tessary_${ARG_NAME} STATIC ${ARG_SOURCES})
  set_target_properties(tessary_${ARG_NAME} PROPERTIES UNITY_BUILD ${TESSARY_UNITY_BUILD}
                        UNITY_BUILD_BATCH_SIZE ${TESSARY_UNITY_BATCH_SIZE})
  target_include_directories(tessary_${ARG_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(_dep ${_deps})
    target_link_libraries(tessary_${ARG_NAME} PUBLIC tessary_${_dep})
  endforeach()
  target_link_libraries(tessary_${ARG_NAME} PUBLIC ${ARG_LINK_PUBLIC} PRIVATE ${ARG_LINK_PRIVATE})
  string(JOIN "," _deps_text ${_deps})
  set_property(GLOBAL APPEND PROPERTY TESSARY_LAYERS "${ARG_NAME}=${_deps_text}")
endfunction()


# Shared modules a program opens beside itself on first use
# (core/program_module.hpp):
#   tessary_program_module(tessary_vision internal/opencv_vision_module.cpp
#                          opencv_core opencv_dnn ...)
# builds one from its source and the libraries it links, exporting only its
# entry, into the launcher's folder, src/desktop/; every other program that
# may open it (tests, benchmarks, tools) gets a link to it beside itself
# through tessary_modules_beside.
set(TESSARY_MODULE_DIRECTORY ${CMAKE_BINARY_DIR}/src/desktop)
function(tessary_program_module module source)
  add_library(${module} MODULE ${source})
  target_include_directories(${module} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${module} PRIVATE ${ARGN})
  target_link_options(${module} PRIVATE -Wl,--as-needed -Wl,--no-undefined)
  set_target_properties(${module} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                        LIBRARY_OUTPUT_DIRECTORY ${TESSARY_MODULE_DIRECTORY})
  set_property(GLOBAL APPEND PROPERTY TESSARY_PROGRAM_MODULES ${module})
endfunction()
# Several programs share one output folder, and ninja links them side by
# side: the link to a module is made once per folder by a target of its own
# that they all wait for, never by each program after it links, where two
# would race to create the same name.
function(tessary_link_beside program module)
  get_target_property(_dir ${program} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT _dir)
    set(_dir ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  string(MD5 _key "${_dir}/${module}")
  string(SUBSTRING ${_key} 0 12 _key)
  set(_link tessary_link_${module}_${_key})
  if(NOT TARGET ${_link})
    add_custom_target(${_link}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
      COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:${module}> ${_dir}/$<TARGET_FILE_NAME:${module}>
      VERBATIM)
    add_dependencies(${_link} ${module})
  endif()
  add_dependencies(${program} ${_link})
endfunction()
function(tessary_modules_beside program)
  add_dependencies(${program} tessary_lazy_blas)
  get_property(_modules GLOBAL PROPERTY TESSARY_PROGRAM_MODULES)
  foreach(_module ${_modules})
    tessary_link_beside(${program} ${_module})
  endforeach()
endfunction()
