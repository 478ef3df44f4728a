# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (POSIX threads
# flavour, so std::thread and std::mutex work) and running what was built
# under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_brenix_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_brenix_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_brenix_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_brenix_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_brenix_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained executables: no MinGW runtime DLLs to ship or to find.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(BRENIX_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT BRENIX_WINE)
  find_program(BRENIX_WINE NAMES wine64 wine)
endif()
if(BRENIX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRENIX_WINE})
endif()

