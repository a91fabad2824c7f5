# Cross-compiling for 64-bit Windows with mingw-w64 (the build run under wine64).
set(TK_MINGW_TRIPLE x86_64-w64-mingw32)
set(TK_MINGW_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
