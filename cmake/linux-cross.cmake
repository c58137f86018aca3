# Shared part of the Linux cross toolchains: Debian's cross compiler for
# rgbx2bmp_triple, the target's libraries (libgtest-dev:ARCH) from Debian's
# multiarch directories, and the tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${rgbx2bmp_triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${rgbx2bmp_triple})
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${rgbx2bmp_qemu} -L /usr/${rgbx2bmp_triple})
set(CMAKE_FIND_ROOT_PATH /usr/${rgbx2bmp_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
