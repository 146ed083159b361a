# The service's size flags, all in this one place: what keeps the binary
# within a camera's flash (each target's budget is checked by the suite that
# builds it, tools/size-report.sh).
#
#   KORVO_SIZE_COMPILE          compile options of the service's own code
#   korvo_size_link(TARGET)     the service binary's link options, and its strip
#
# Always: no exceptions or RTTI (the service needs neither), one section per
# function and data item, unused ones collected by the linker. The firmware
# build (KORVO_SERVICE_ONLY, as the musl toolchain files set it) adds -Os
# whatever the build type, link-time optimisation and no unwind tables: it
# links the service alone, so optimising across the layers costs one link,
# not one per test program, and nothing unwinds through the service (no
# exceptions; the sanitizers are never on there). Other builds take -Os from
# the default build type, MinSizeRel.
set(KORVO_SIZE_COMPILE -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections)
set(korvo_size_link_options -Wl,--gc-sections)
if(KORVO_SERVICE_ONLY)
  # Position-dependent code (a static binary is loaded at its one address),
  # and no read-only-after-relocation segment: it costs up to a page of
  # padding in the file and protects only a few hundred bytes of tables, which
  # a static musl binary leaves writable anyway (no dynamic linker applies it).
  # A small common page size: the data follows the code in the file at once,
  # where the linker would otherwise pad the file up to the next page to save
  # one page of address space.
  list(APPEND KORVO_SIZE_COMPILE -Os -fno-unwind-tables -fno-asynchronous-unwind-tables
                                 -fno-pie)
  list(APPEND korvo_size_link_options -Os -no-pie -Wl,-z,norelro -Wl,-z,common-page-size=64)
  # CMake's own link-time optimisation: -flto at compile and link, and the
  # compiler's archiver for the layers' libraries (their objects are the
  # compiler's intermediate code). On unless the configure command says
  # -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF: a vendor toolchain without the
  # compiler's archiver (TRIPLE-gcc-ar) or plugin cannot do it, and is told so
  # here rather than by the linker.
  if(NOT DEFINED CMAKE_INTERPROCEDURAL_OPTIMIZATION)
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
  endif()
  if(CMAKE_INTERPROCEDURAL_OPTIMIZATION)
    include(CheckIPOSupported)
    check_ipo_supported(RESULT korvo_lto OUTPUT korvo_lto_output LANGUAGES CXX)
    if(NOT korvo_lto)
      set(korvo_lto_log ${CMAKE_BINARY_DIR}/CMakeFiles/korvo-lto-check.log)
      file(WRITE ${korvo_lto_log} "${korvo_lto_output}")
      message(FATAL_ERROR "link-time optimisation (on by default for the camera build) does "
              "not work with this toolchain: ${CMAKE_CXX_COMPILER} with the archiver "
              "${CMAKE_CXX_COMPILER_AR} (the check's output: ${korvo_lto_log}).\n"
              "Configure with -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF to build without it "
              "(a larger binary: see docs/firmware.md, \"A vendor toolchain\").")
    endif()
  endif()
endif()

# The service binary: sections collected and, with KORVO_STRIP (on by default
# with KORVO_STATIC), stripped after linking. The symbol-carrying copy stays
# beside it for size work (nm --size-sort).
function(korvo_size_link target)
  target_link_options(${target} PRIVATE ${korvo_size_link_options})
  if(KORVO_STRIP)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.unstripped
      COMMAND ${CMAKE_STRIP} --strip-all -R .comment $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()
