# IBM Z, big-endian Linux, cross-compiled with Debian's g++-s390x-linux-gnu.
set(rgbx2bmp_target s390x)  # its line in cmake/targets.txt
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
