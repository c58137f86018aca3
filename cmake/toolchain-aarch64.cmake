# 64-bit ARM Linux, cross-compiled with Debian's g++-aarch64-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(rgbx2bmp_triple aarch64-linux-gnu)
set(rgbx2bmp_qemu aarch64)
set(RGBX2BMP_DEB_ARCHITECTURE arm64)
set(RGBX2BMP_RPM_ARCHITECTURE aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
