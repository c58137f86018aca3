# 32-bit ARM, hard float Linux, cross-compiled with Debian's g++-arm-linux-gnueabihf.
set(rgbx2bmp_target armhf)  # its line in cmake/targets.txt
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
