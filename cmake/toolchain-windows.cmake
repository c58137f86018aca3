# 64-bit Windows, cross-compiled with Debian's MinGW-w64 (g++-mingw-w64-x86-64);
# the tests run under wine.
# The posix thread model: GoogleTest needs std::mutex, which the win32 one
# lacks in GCC 12. Linked statically, it needs no DLL either way.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)  # GoogleTest's build enables C
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
include(${CMAKE_CURRENT_LIST_DIR}/windows-cross.cmake)
# Every program static, the test programs too: no MinGW runtime DLL to find.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
