# Implementation identities: one SHA-256 per named component, over the bytes of
# the source files that implement it, written into a generated table that the
# core library compiles in. The table is rebuilt whenever one of the listed
# files changes (they are dependencies of the generating command), so a
# component's identity changes exactly when its code or its constants change,
# and it reads the same on every machine (paths are relative to the source
# root). Nothing is read at run time.
#
# Components are declared in cmake/implementation_components.cmake:
#   tessary_implementation_component(<name> <file relative to the source root>...)

function(tessary_implementation_component name)
  if(NOT name MATCHES "^[a-z][a-z0-9_]*$")
    message(FATAL_ERROR "Implementation component names are lowercase identifiers: ${name}")
  endif()
  if(NOT ARGN)
    message(FATAL_ERROR "Implementation component ${name} lists no files")
  endif()
  get_property(_known GLOBAL PROPERTY TESSARY_IMPLEMENTATION_COMPONENTS)
  if(name IN_LIST _known)
    message(FATAL_ERROR "Implementation component ${name} is declared twice")
  endif()
  foreach(_file ${ARGN})
    if(IS_ABSOLUTE "${_file}" OR _file MATCHES "\t|\n|;" OR NOT EXISTS "${CMAKE_SOURCE_DIR}/${_file}"
       OR IS_DIRECTORY "${CMAKE_SOURCE_DIR}/${_file}")
      message(FATAL_ERROR "Implementation component ${name}: ${_file} is not a file of the source tree")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TESSARY_IMPLEMENTATION_COMPONENTS ${name})
  set_property(GLOBAL PROPERTY TESSARY_IMPLEMENTATION_FILES_${name} ${ARGN})
endfunction()

# Declares the components, and generates <binary dir>/generated/core/
# implementation_identities.inc as a source of `target`.
function(tessary_generate_implementation_identities target)
  include(${CMAKE_SOURCE_DIR}/cmake/implementation_components.cmake)
  get_property(_components GLOBAL PROPERTY TESSARY_IMPLEMENTATION_COMPONENTS)
  list(SORT _components)
  set(_manifest_text "")
  set(_depends "")
  foreach(_name ${_components})
    get_property(_files GLOBAL PROPERTY TESSARY_IMPLEMENTATION_FILES_${_name})
    list(REMOVE_DUPLICATES _files)
    list(SORT _files)
    foreach(_file ${_files})
      string(APPEND _manifest_text "${_name}\t${_file}\n")
      list(APPEND _depends "${CMAKE_SOURCE_DIR}/${_file}")
    endforeach()
  endforeach()

  set(_generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(_manifest ${_generated}/implementation_components.txt)
  set(_output ${_generated}/core/implementation_identities.inc)
  set(_script ${CMAKE_SOURCE_DIR}/cmake/write_implementation_identities.cmake)
  # Rewritten only when the declarations change, so the table is not rebuilt
  # on every configure.
  file(CONFIGURE OUTPUT ${_manifest} CONTENT "${_manifest_text}" @ONLY)
  add_custom_command(
    OUTPUT ${_output}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${CMAKE_SOURCE_DIR} -DMANIFEST=${_manifest} -DOUTPUT=${_output}
            -P ${_script}
    DEPENDS ${_manifest} ${_script} ${_depends}
    COMMENT "Digesting implementation components"
    VERBATIM)
  target_sources(${target} PRIVATE ${_output})
  target_include_directories(${target} PRIVATE ${_generated})
endfunction()
