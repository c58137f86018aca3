# 32-bit ARM, hard float Linux, cross-compiled with Debian's g++-arm-linux-gnueabihf.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(rgbx2bmp_triple arm-linux-gnueabihf)
set(rgbx2bmp_qemu arm)
set(RGBX2BMP_DEB_ARCHITECTURE armhf)
set(RGBX2BMP_RPM_ARCHITECTURE armv7hl)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
