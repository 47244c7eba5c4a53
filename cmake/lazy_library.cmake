# Libraries loaded at their first call (lazy_library/lazy_library.cpp
# explains why and how): each stand-in is a small shared library in
# build/lazy_blas/, the folder every program of the build finds first through
# its DT_RPATH, and installed in lib/tessary/ beside the lazy BLAS.
#
# tessary_lazy_library(<target> OUTPUT_NAME <file name> [SONAME <name>]
#                      LIBRARIES <file>... UNAVAILABLE <text> [ABORTS])
#   SONAME       the name programs record for it (default: its file name)
#   LIBRARIES    the real libraries by their file names (libcurl.so.4), found
#                where the system keeps them; their functions are forwarded,
#                each to the first library that defines it
#   UNAVAILABLE  what a user is told when they cannot be loaded
#   ABORTS       end the process then instead of answering an exception
#                (for callers that cannot take one)
#   INTERFACE, HEADERS_OF, KEEP  also declare <INTERFACE> as
#                tessary_lazy_interface does, for the program's libraries
#   PATHS, FUNCTIONS  in the place of LIBRARIES: libraries by their paths and
#                the functions to forward, each to the first of them (for a
#                library the build makes itself, which the configure step
#                cannot list)
set(TESSARY_LAZY_LIBRARY_DIRECTORY ${CMAKE_BINARY_DIR}/lazy_blas)
set(TESSARY_LAZY_LIBRARY_SOURCE ${CMAKE_CURRENT_LIST_DIR}/lazy_library/lazy_library.cpp)

# One forwarded function, taken from library number `library` unless an
# earlier library defined it (the caller's table, jumps and index grow).
macro(_tessary_forward name library)
  if(NOT DEFINED _listed_${name})
    set(_listed_${name} ON)
    string(APPEND _table "TESSARY_FORWARDED(${name}, ${library})\n")
    string(APPEND _jumps "\"  TESSARY_FORWARD ${name}, ${_index}\\n\"\n")
    math(EXPR _index "${_index} + 1")
  endif()
endmacro()

function(tessary_lazy_library target)
  cmake_parse_arguments(PARSE_ARGV 1 _lazy "ABORTS" "OUTPUT_NAME;SONAME;UNAVAILABLE;INTERFACE"
                        "LIBRARIES;PATHS;FUNCTIONS;HEADERS_OF;KEEP")
  if(NOT _lazy_SONAME)
    set(_lazy_SONAME ${_lazy_OUTPUT_NAME})
  endif()
  set(_generated ${CMAKE_BINARY_DIR}/lazy_libraries/${target})
  set(_paths "")
  set(_table "")
  set(_jumps "")
  set(_index 0)
  set(_library_index 0)
  foreach(_file ${_lazy_LIBRARIES})
    string(MAKE_C_IDENTIFIER ${_file} _variable)
    find_library(TESSARY_LAZY_${_variable} NAMES ${_file} REQUIRED)
    set(_path ${TESSARY_LAZY_${_variable}})
    string(APPEND _paths "TESSARY_LIBRARY(\"${_path}\")\n")
    execute_process(COMMAND ${CMAKE_NM} -D --defined-only ${_path} OUTPUT_VARIABLE _exports COMMAND_ERROR_IS_FATAL ANY)
    # The C functions the library exports: never its C++ ones (inline
    # functions and templates other libraries define too) nor a library's
    # own initialiser and finaliser.
    string(REGEX MATCHALL "[0-9a-f]+ [TW] [A-Za-z_][A-Za-z0-9_]*" _functions "${_exports}")
    foreach(_line ${_functions})
      string(REGEX REPLACE "^[0-9a-f]+ [TW] " "" _name "${_line}")
      if(_name MATCHES "^(_Z|_init$|_fini$)")
        continue()
      endif()
      _tessary_forward(${_name} ${_library_index})
    endforeach()
    math(EXPR _library_index "${_library_index} + 1")
  endforeach()
  foreach(_path ${_lazy_PATHS})
    string(APPEND _paths "TESSARY_LIBRARY(\"${_path}\")\n")
  endforeach()
  foreach(_name ${_lazy_FUNCTIONS})
    _tessary_forward(${_name} 0)
  endforeach()
  file(CONFIGURE OUTPUT ${_generated}/lazy_library_paths.inc CONTENT "${_paths}" @ONLY)
  file(CONFIGURE OUTPUT ${_generated}/lazy_library_symbols.inc CONTENT "${_table}" @ONLY)
  file(CONFIGURE OUTPUT ${_generated}/lazy_library_forwards.inc CONTENT "${_jumps}" @ONLY)

  add_library(${target} SHARED ${TESSARY_LAZY_LIBRARY_SOURCE})
  if(_lazy_ABORTS)
    set(_throws 0)
  else()
    set(_throws 1)
  endif()
  target_compile_definitions(${target} PRIVATE TESSARY_LAZY_LIBRARY_UNAVAILABLE="${_lazy_UNAVAILABLE}"
                             TESSARY_LAZY_LIBRARY_THROWS=${_throws})
  target_include_directories(${target} PRIVATE ${_generated})
  # Only the forwarded functions are its own exports.
  target_compile_options(${target} PRIVATE -fvisibility=hidden)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  # The program's answer to a library it cannot have is exported to the
  # stand-in, and pulled from the core library even where nothing else
  # of the program names it.
  if(NOT _lazy_ABORTS)
    target_link_options(${target} INTERFACE LINKER:--undefined=tessary_lazy_library_unavailable)
  endif()
  target_link_options(${target} PRIVATE -Wl,-soname,${_lazy_SONAME} -Wl,--no-undefined)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${_lazy_OUTPUT_NAME} PREFIX "" SUFFIX ""
                        LIBRARY_OUTPUT_DIRECTORY ${TESSARY_LAZY_LIBRARY_DIRECTORY})
  set_property(GLOBAL APPEND PROPERTY TESSARY_LAZY_LIBRARIES ${target})
  if(_lazy_INTERFACE)
    tessary_lazy_interface(${_lazy_INTERFACE} LAZY ${target} HEADERS_OF ${_lazy_HEADERS_OF} KEEP ${_lazy_KEEP})
  endif()
endfunction()

# tessary_lazy_interface(<name> LAZY <stand-in> HEADERS_OF <target>... KEEP <library>...)
# What a library of the program links in the place of imported targets: their
# include folders and compile flags, the stand-in instead of their libraries,
# and those of their libraries that stay (GLib under Pango) named in KEEP.
function(tessary_lazy_interface name)
  cmake_parse_arguments(PARSE_ARGV 1 _lazy "" "LAZY" "HEADERS_OF;KEEP")
  add_library(${name} INTERFACE)
  foreach(_headers ${_lazy_HEADERS_OF})
    target_include_directories(${name} SYSTEM INTERFACE $<TARGET_PROPERTY:${_headers},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${name} INTERFACE $<TARGET_PROPERTY:${_headers},INTERFACE_COMPILE_DEFINITIONS>)
    target_compile_options(${name} INTERFACE $<TARGET_PROPERTY:${_headers},INTERFACE_COMPILE_OPTIONS>)
  endforeach()
  target_link_libraries(${name} INTERFACE ${_lazy_LAZY} ${_lazy_KEEP})
endfunction()
