# 32-bit x86 Linux, cross-compiled with Debian's g++-i686-linux-gnu.
set(rgbx2bmp_target i686)  # its line in cmake/targets.txt
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
# Debian's qemu-i386 (7.2) hangs in the child of a dynamically linked
# program after fork(); the test programs are linked statically, like the tool.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
