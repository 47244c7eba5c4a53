# The BLAS and LAPACK of OpenCV's core library, loaded at their first call
# (lazy_blas/lazy_blas.cpp explains why): a small library under both of
# their names in build/lazy_blas/, which every program of the build finds
# first through its DT_RPATH (searched for the libraries' own needs too,
# where a DT_RUNPATH is not). A program without it finds the system's
# libraries as before.
find_library(TESSARY_BLAS_LINK_LIBRARY blas REQUIRED)
get_filename_component(_blas_folder ${TESSARY_BLAS_LINK_LIBRARY} DIRECTORY)
set(TESSARY_LAZY_BLAS_DIRECTORY ${CMAKE_BINARY_DIR}/lazy_blas)
# Every function the two libraries export, each taken from the one that
# defines it (liblapack.so.3 first, as OpenCV's core library names it
# first): the forwarding table and its jumps.
set(_generated ${CMAKE_BINARY_DIR}/lazy_blas_generated)
set(_table "")
set(_jumps "")
set(_index 0)
foreach(_library lapack blas)
  execute_process(COMMAND ${CMAKE_NM} -D --defined-only ${_blas_folder}/lib${_library}.so.3
                  OUTPUT_VARIABLE _exports COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[0-9a-f]+ [TW] [A-Za-z_][A-Za-z0-9_]*" _functions "${_exports}")
  foreach(_line ${_functions})
    string(REGEX REPLACE "^[0-9a-f]+ [TW] " "" _name "${_line}")
    if(NOT DEFINED _listed_${_name})
      set(_listed_${_name} ON)
      if(_library STREQUAL "lapack")
        string(APPEND _table "TESSARY_FORWARDED(${_name}, true)\n")
      else()
        string(APPEND _table "TESSARY_FORWARDED(${_name}, false)\n")
      endif()
      string(APPEND _jumps "\"  TESSARY_FORWARD ${_name}, ${_index}\\n\"\n")
      math(EXPR _index "${_index} + 1")
    endif()
  endforeach()
endforeach()
file(CONFIGURE OUTPUT ${_generated}/lazy_blas_symbols.inc CONTENT "${_table}" @ONLY)
file(CONFIGURE OUTPUT ${_generated}/lazy_blas_forwards.inc CONTENT "${_jumps}" @ONLY)

add_library(tessary_lazy_blas SHARED ${CMAKE_CURRENT_LIST_DIR}/lazy_blas/lazy_blas.cpp)
target_compile_definitions(tessary_lazy_blas PRIVATE TESSARY_SYSTEM_BLAS="${_blas_folder}/libblas.so.3"
                           TESSARY_SYSTEM_LAPACK="${_blas_folder}/liblapack.so.3")
target_include_directories(tessary_lazy_blas PRIVATE ${_generated})
target_link_libraries(tessary_lazy_blas PRIVATE ${CMAKE_DL_LIBS})
target_link_options(tessary_lazy_blas PRIVATE -Wl,-soname,libblas.so.3 -Wl,--no-undefined)
set_target_properties(tessary_lazy_blas PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${TESSARY_LAZY_BLAS_DIRECTORY})
foreach(_name libblas.so.3 liblapack.so.3)
  add_custom_command(TARGET tessary_lazy_blas POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE_NAME:tessary_lazy_blas>
            ${TESSARY_LAZY_BLAS_DIRECTORY}/${_name}
    VERBATIM)
endforeach()
# The installed program is the exception: its run path is CMake's own
# (tessary_relocatable_run_path), so `cmake --install` can point it at the
# copy installed beside it.
add_link_options("$<$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<NOT:$<BOOL:$<TARGET_PROPERTY:TESSARY_RELOCATABLE>>>>:LINKER:--disable-new-dtags,-rpath,${TESSARY_LAZY_BLAS_DIRECTORY}>")

# A program that is installed: in the build it finds build/lazy_blas/ as every
# other program does; installed, its DT_RPATH is $ORIGIN/../lib/tessary, where
# the library is installed under both names, so the install tree names no
# folder of the build and may be moved anywhere. (DT_RPATH rather than
# DT_RUNPATH: OpenCV's core library looks its BLAS up through it too.)
set(TESSARY_LAZY_BLAS_INSTALL_DIRECTORY lib/tessary)
function(tessary_relocatable_run_path target)
  set_target_properties(${target} PROPERTIES
    TESSARY_RELOCATABLE ON
    BUILD_RPATH ${TESSARY_LAZY_BLAS_DIRECTORY}
    INSTALL_RPATH "$ORIGIN/../${TESSARY_LAZY_BLAS_INSTALL_DIRECTORY}")
  target_link_options(${target} PRIVATE LINKER:--disable-new-dtags)
endfunction()

