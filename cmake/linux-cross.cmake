# Shared part of the Linux cross toolchains: Debian's cross compiler for
# the target rgbx2bmp_target (its line in cmake/targets.txt gives the
# processor, the triple, qemu-user's name and the packages' architecture
# names), the target's libraries (libgtest-dev:ARCH) from Debian's
# multiarch directories, and the tests run under qemu-user.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/targets.txt rgbx2bmp_targets REGEX "^${rgbx2bmp_target} ")
if(NOT rgbx2bmp_targets)
    message(FATAL_ERROR "no line for the target ${rgbx2bmp_target} in cmake/targets.txt")
endif()
string(REGEX REPLACE " +" ";" rgbx2bmp_fields "${rgbx2bmp_targets}")
list(GET rgbx2bmp_fields 1 CMAKE_SYSTEM_PROCESSOR)
list(GET rgbx2bmp_fields 2 rgbx2bmp_triple)
list(GET rgbx2bmp_fields 3 rgbx2bmp_qemu)
list(GET rgbx2bmp_fields 4 RGBX2BMP_DEB_ARCHITECTURE)
list(GET rgbx2bmp_fields 5 RGBX2BMP_RPM_ARCHITECTURE)
list(GET rgbx2bmp_fields 6 RGBX2BMP_TARBALL_ARCHITECTURE)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${rgbx2bmp_triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${rgbx2bmp_triple})
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${rgbx2bmp_qemu} -L /usr/${rgbx2bmp_triple})
set(CMAKE_FIND_ROOT_PATH /usr/${rgbx2bmp_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
