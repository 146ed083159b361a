# The TLS library of the cloud link: BearSSL, compiled here from Debian's
# source package (bearssl 0.6) with the target's own compiler and the
# service's size flags, for every target alike. tools/install-deps.sh fetches
# the package and unpacks it, checked by dpkg-source, into
# KORVO_BEARSSL_SOURCE. Only what the service calls is linked (sections are
# collected; the camera build also optimises across the link).
#
# The library's own seeding from the system is compiled out: every
# connection's randomness is given to it by core/tls_link.cpp (getrandom,
# else /dev/urandom), so nothing in it opens a file or runs a CPU
# instruction that a target lacks.
set(KORVO_BEARSSL_SOURCE /var/cache/korvo-src/bearssl CACHE PATH
    "BearSSL source tree (Debian's source package, unpacked by tools/install-deps.sh)")
if(NOT EXISTS ${KORVO_BEARSSL_SOURCE}/inc/bearssl.h)
  message(FATAL_ERROR "BearSSL's source is not in ${KORVO_BEARSSL_SOURCE}: run "
          "tools/install-deps.sh (it fetches Debian's source package bearssl), or set "
          "KORVO_BEARSSL_SOURCE to an unpacked copy of it")
endif()
file(GLOB_RECURSE korvo_bearssl_sources ${KORVO_BEARSSL_SOURCE}/src/*.c)
add_library(korvo_bearssl STATIC ${korvo_bearssl_sources})
target_include_directories(korvo_bearssl SYSTEM PUBLIC ${KORVO_BEARSSL_SOURCE}/inc)
target_include_directories(korvo_bearssl PRIVATE ${KORVO_BEARSSL_SOURCE}/src)
# Byte access through the aligned word types only: the library's unaligned
# shortcut on x86 is undefined behaviour, which the sanitizer builds stop at.
target_compile_definitions(korvo_bearssl PRIVATE BR_USE_URANDOM=0 BR_USE_WIN32_RAND=0 BR_RDRAND=0
                           BR_LE_UNALIGNED=0 BR_BE_UNALIGNED=0)
# The service's size flags less those of C++ alone. Its own code, not the
# service's: warnings are its maintainers' business.
set(korvo_bearssl_flags ${KORVO_SIZE_COMPILE})
list(REMOVE_ITEM korvo_bearssl_flags -fno-exceptions -fno-rtti)
target_compile_options(korvo_bearssl PRIVATE ${korvo_bearssl_flags} -w)
