# What both mingw-w64 cross builds share; the width's toolchain file sets
# CMAKE_SYSTEM_PROCESSOR and MEMORYDLL_MINGW_TRIPLE and includes this one.
# Test programs run under Wine when it is installed.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model gives the C++ runtime its full threading support; the
# library links it statically, so the DLL never needs libwinpthread.
find_program(CMAKE_C_COMPILER NAMES ${MEMORYDLL_MINGW_TRIPLE}-gcc-posix ${MEMORYDLL_MINGW_TRIPLE}-gcc
  REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${MEMORYDLL_MINGW_TRIPLE}-g++-posix ${MEMORYDLL_MINGW_TRIPLE}-g++
  REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${MEMORYDLL_MINGW_TRIPLE}-windres REQUIRED)
find_program(CMAKE_DLLTOOL NAMES ${MEMORYDLL_MINGW_TRIPLE}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${MEMORYDLL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run through a wrapper that uses Wine, or reports the test as
# skipped when Wine is not installed.
get_filename_component(MEMORYDLL_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../../windows/wine-run.sh ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MEMORYDLL_WINE_RUN})
