# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 g++ (the posix
# thread model, which std::thread needs), running the results under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELIVO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELIVO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELIVO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${PELIVO_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PELIVO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe per program: no MinGW runtime DLLs to carry along.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest runs every test program through Wine.
find_program(PELIVO_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(PELIVO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELIVO_WINE})
endif()
