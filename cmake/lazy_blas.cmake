# The BLAS and LAPACK of OpenCV's core library, loaded at their first call
# (lazy_library/lazy_library.cpp explains how). libopencv_core names
# libblas.so.3 and liblapack.so.3 itself, and OpenBLAS binds over twelve
# thousand symbols and starts a pool of spinning threads when mapped, so the
# stand-in is a small library under both of their names in build/lazy_blas/,
# which every program of the build finds first through its DT_RPATH
# (searched for the libraries' own needs too, where a DT_RUNPATH is not). A
# program without it finds the system's libraries as before.
set(TESSARY_LAZY_BLAS_DIRECTORY ${TESSARY_LAZY_LIBRARY_DIRECTORY})
# liblapack.so.3 first, as OpenCV's core library names it first. Its callers
# include Fortran code, which no exception may cross: a BLAS that cannot be
# loaded ends the process with the reason.
tessary_lazy_library(tessary_lazy_blas OUTPUT_NAME libtessary_lazy_blas.so SONAME libblas.so.3
                     LIBRARIES liblapack.so.3 libblas.so.3 ABORTS
                     UNAVAILABLE "The system's BLAS could not be loaded")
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

