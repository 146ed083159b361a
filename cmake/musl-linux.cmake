# Shared part of the musl toolchain files: Debian's cross compiler for the
# architecture with Debian's musl for it (musl-dev:ARCH, multiarch). The
# including file sets what cross-linux.cmake takes (KORVO_CROSS_TRIPLE: the
# compiler's prefix, and the emulator) and KORVO_MUSL_TRIPLE, the directory
# name of musl's headers and libraries (/usr/include/TRIPLE, /usr/lib/TRIPLE).
#
# Debian has no C++ library for musl. The service needs none at run time
# (core/cxx_support.cpp stands in for the few pieces it uses; everything it
# includes from the C++ headers is inline), so C++ is compiled with the cross
# compiler's own C++ headers in front of musl's C headers, and linked by
# Debian's musl wrapper of the C compiler (TRIPLE-gcc, musl-gcc.specs: musl's
# start files and C library, libgcc): nothing of the C++ library can be linked
# in. The result is static. Only the service is built (KORVO_SERVICE_ONLY):
# the tests, the cloud simulator and the fakes need the C++ library; the tests
# of a musl binary are built natively and start it under its emulator
# (tools/suites/47-musl.sh).
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)

set(KORVO_MUSL_INCLUDE /usr/include/${KORVO_MUSL_TRIPLE})
set(KORVO_MUSL_LIB /usr/lib/${KORVO_MUSL_TRIPLE})
set(CMAKE_C_COMPILER ${KORVO_MUSL_TRIPLE}-gcc)
# The binary tools under the compiler's prefix (CMake would look for them
# under the C compiler's, the musl wrapper's); the compiler's archiver for
# link-time optimisation.
find_program(CMAKE_AR ${KORVO_CROSS_TRIPLE}-ar)
find_program(CMAKE_RANLIB ${KORVO_CROSS_TRIPLE}-ranlib)
find_program(CMAKE_CXX_COMPILER_AR ${KORVO_CROSS_TRIPLE}-gcc-ar)
find_program(CMAKE_CXX_COMPILER_RANLIB ${KORVO_CROSS_TRIPLE}-gcc-ranlib)
# The same for C (the TLS library of a build with pins).
set(CMAKE_C_COMPILER_AR ${CMAKE_CXX_COMPILER_AR})
set(CMAKE_C_COMPILER_RANLIB ${CMAKE_CXX_COMPILER_RANLIB})

# The C++ compiler's own header directories, in its search order (the C++
# library's, its target part and backward/), then musl's, then the compiler's
# (stddef.h, stdarg.h: what musl leaves to it).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v /dev/null
                OUTPUT_QUIET ERROR_VARIABLE korvo_search RESULT_VARIABLE korvo_rc)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE korvo_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT korvo_rc EQUAL 0 OR NOT EXISTS ${KORVO_MUSL_INCLUDE}/stdio.h)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} with musl's headers in ${KORVO_MUSL_INCLUDE} "
                      "is needed (packages in tools/deps/musl.txt: tools/install-deps.sh)")
endif()
string(REPLACE "\n" ";" korvo_search "${korvo_search}")
set(korvo_cxx_include "")
foreach(line ${korvo_search})
  string(STRIP "${line}" dir)
  if(dir MATCHES "/c\\+\\+/" AND IS_DIRECTORY "${dir}")
    get_filename_component(dir "${dir}" REALPATH)
    string(APPEND korvo_cxx_include " -isystem ${dir}")
  endif()
endforeach()
# In the compile and link rules themselves, so that flags given on the
# command line (CMAKE_CXX_FLAGS, CMAKE_EXE_LINKER_FLAGS) add to them rather
# than replace them. The C++ library's configuration asks for glibc's version
# macro; musl has none. (C goes through the musl wrapper, which sets its own.)
set(CMAKE_CXX_COMPILE_OBJECT "<CMAKE_CXX_COMPILER> -nostdinc${korvo_cxx_include} -isystem ${KORVO_MUSL_INCLUDE} -isystem ${korvo_gcc_include} '-D__GLIBC_PREREQ(a,b)=0' <DEFINES> <INCLUDES> <FLAGS> -o <OBJECT> -c <SOURCE>")
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_C_COMPILER> -static <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

set(KORVO_SERVICE_ONLY ON CACHE BOOL "Build only the service and its install files" FORCE)
set(KORVO_STATIC ON CACHE BOOL "Link the service statically" FORCE)
