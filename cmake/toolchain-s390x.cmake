# IBM Z, big-endian Linux, cross-compiled with Debian's g++-s390x-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(rgbx2bmp_triple s390x-linux-gnu)
set(rgbx2bmp_qemu s390x)
set(RGBX2BMP_DEB_ARCHITECTURE s390x)
set(RGBX2BMP_RPM_ARCHITECTURE s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
