# Fails when core code includes anything but the C++ standard library and
# the project's own headers: the core must build unchanged on every OS, so
# OS and Asio headers belong in src/platform/<backend> only. Standard C++
# headers have neither an extension nor a folder, which is the rule here.
# The compiler's x86 intrinsics (<emmintrin.h>, <immintrin.h>) are no OS
# header and are the same on every OS, so they are let through.
file(GLOB_RECURSE core_files
  ${SOURCE_DIR}/src/service/* ${SOURCE_DIR}/src/reporting/*
  ${SOURCE_DIR}/src/links/* ${SOURCE_DIR}/src/tickets/*)
file(GLOB interface_files ${SOURCE_DIR}/src/platform/*.h)
set(offenders "")
foreach(file IN LISTS core_files interface_files)
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*<")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^<]*<([^>]*)>.*$" "\\1" header "${line}")
    if(header MATCHES "[./]" AND NOT header MATCHES "^[a-z]+intrin\\.h$")
      file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
      list(APPEND offenders "${shown}: <${header}>")
    endif()
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "core code includes platform headers:\n  ${text}")
endif()
message(STATUS "core code includes only standard C++ headers")
