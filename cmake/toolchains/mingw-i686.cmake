# Cross-compiling for 32-bit Windows with mingw-w64 (the release target).
set(TK_MINGW_TRIPLE i686-w64-mingw32)
set(TK_MINGW_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
