# Writes the implementation identity table (see implementation_identity.cmake).
#   cmake -DSOURCE_ROOT=<dir> -DMANIFEST=<file> -DOUTPUT=<file> -P write_implementation_identities.cmake
# The manifest holds one "<component>\t<relative path>" line per file, sorted.
# A component's digest is the SHA-256 of its name and, per file, the relative
# path and the SHA-256 of the file's bytes. The output is only replaced when
# its content changes.

foreach(_required SOURCE_ROOT MANIFEST OUTPUT)
  if(NOT DEFINED ${_required})
    message(FATAL_ERROR "write_implementation_identities: ${_required} is not set")
  endif()
endforeach()

file(READ "${MANIFEST}" _manifest_text)
string(REPLACE "\n" ";" _lines "${_manifest_text}")
set(_components "")
foreach(_line IN LISTS _lines)
  if(_line STREQUAL "")
    continue()
  endif()
  string(FIND "${_line}" "\t" _tab)
  if(_tab LESS 1)
    message(FATAL_ERROR "write_implementation_identities: malformed manifest line: ${_line}")
  endif()
  string(SUBSTRING "${_line}" 0 ${_tab} _name)
  math(EXPR _start "${_tab} + 1")
  string(SUBSTRING "${_line}" ${_start} -1 _file)
  if(NOT EXISTS "${SOURCE_ROOT}/${_file}")
    message(FATAL_ERROR "write_implementation_identities: ${_file} is missing")
  endif()
  file(SHA256 "${SOURCE_ROOT}/${_file}" _file_digest)
  string(APPEND _text_${_name} "${_file}\t${_file_digest}\n")
  list(APPEND _components ${_name})
endforeach()
list(REMOVE_DUPLICATES _components)
list(SORT _components)

set(_content "// Generated from the implementation component declarations; do not edit.\n")
foreach(_name IN LISTS _components)
  string(SHA256 _digest "${_name}\n${_text_${_name}}")
  string(APPEND _content "{\"${_name}\", \"${_digest}\"},\n")
endforeach()

file(WRITE "${OUTPUT}.tmp" "${_content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
