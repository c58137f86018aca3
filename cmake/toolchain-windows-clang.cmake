# 64-bit Windows, cross-compiled with Debian's clang targeting MinGW-w64: the
# headers, libraries and linker of g++-mingw-w64-x86-64 (GCC 12, posix
# thread model), a second compiler over the same sources; the tests run
# under wine.
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/windows-cross.cmake)
# clang finds MinGW's C headers but not GCC's C++ library: name it, the
# posix-thread flavour that std::mutex (GoogleTest) needs. -pthread links
# winpthreads after libgcc, which needs it for thread-local storage. LLVM's
# linker (package lld): GNU ld warns of every type name that clang and GCC
# lay out in sections of different sizes.
file(GLOB rgbx2bmp_mingw_gcc LIST_DIRECTORIES true /usr/lib/gcc/x86_64-w64-mingw32/*-posix)
list(GET rgbx2bmp_mingw_gcc -1 rgbx2bmp_mingw_gcc)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
    ${rgbx2bmp_mingw_gcc}/include/c++
    ${rgbx2bmp_mingw_gcc}/include/c++/x86_64-w64-mingw32
    ${rgbx2bmp_mingw_gcc}/include/c++/backward)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -pthread -fuse-ld=lld -L${rgbx2bmp_mingw_gcc}")
