# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX thread model,
# which the C++ standard threads need). Libraries built for the target, such
# as GoogleTest, and the staged Asio headers are found under
# DRENNIK_MINGW_PREFIX (tools/install-deps prepares it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_MC_COMPILER ${triple}-windmc)

if(NOT DEFINED DRENNIK_MINGW_PREFIX)
  if(DEFINED ENV{DRENNIK_MINGW_PREFIX})
    set(DRENNIK_MINGW_PREFIX $ENV{DRENNIK_MINGW_PREFIX})
  else()
    set(DRENNIK_MINGW_PREFIX /usr/local/${triple})
  endif()
endif()
set(DRENNIK_MINGW_PREFIX ${DRENNIK_MINGW_PREFIX} CACHE PATH "Target libraries for the cross build")

set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${DRENNIK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and discovery run the Windows executables under Wine, run again
# only when Wine failed to start them.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-test-run)
