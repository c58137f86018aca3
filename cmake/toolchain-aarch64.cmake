# 64-bit ARM Linux, cross-compiled with Debian's g++-aarch64-linux-gnu.
set(rgbx2bmp_target aarch64)  # its line in cmake/targets.txt
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
