# Cross build for 64-bit Windows with Debian's mingw-w64 (package
# g++-mingw-w64-x86-64). Use: cmake -S . -B build/win
#   --toolchain cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CORVANE_MINGW_TRIPLE x86_64-w64-mingw32)

# The win32 thread model keeps winpthread out of the module; its code needs no
# std::thread. Debian's unsuffixed name follows an alternative, so ask for the
# variant by name when it is there.
find_program(CMAKE_CXX_COMPILER NAMES ${CORVANE_MINGW_TRIPLE}-g++-win32 ${CORVANE_MINGW_TRIPLE}-g++
             REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${CORVANE_MINGW_TRIPLE}-gcc-win32 ${CORVANE_MINGW_TRIPLE}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${CORVANE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${CORVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
