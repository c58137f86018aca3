# Shared part of the Windows toolchains: 64-bit Windows from Debian's
# MinGW-w64 (its headers, libraries and resource compiler), and the tests
# run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian 12 installs wine64 outside PATH unless the wine package is there
# too; later releases have wine alone. Without either the tests are skipped
# (tests/CMakeLists.txt).
find_program(RGBX2BMP_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(RGBX2BMP_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${RGBX2BMP_WINE})
endif()
