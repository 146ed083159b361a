# Refuses an #include that reaches around the layers: a path with a ".."
# part, or an absolute one. A quoted include is looked up next to the file
# first, so "../channel/x.h" from core/ would compile although channel/ is on
# no include path of core/; the build runs this over every file of a layer
# before compiling it.
#   cmake -DFILES=<a;b;...> -DSTAMP=<file> -P include-walls.cmake
set(bad "")
foreach(f IN LISTS FILES)
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "include[ \t]*[<\"](/|[^\">]*\\.\\.)")
      string(APPEND bad "\n  ${f}: ${line}")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "an include reaches around the layers (use <folder>/<file>.h):${bad}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
