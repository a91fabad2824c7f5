# The LZMA SDK's C encoder and decoder, compiled from the sources Debian's
# lzma-dev ships in /usr/include/lzma. Tests use the encoder to make streams
# with lc 5 to 8 (liblzma refuses lc + lp > 4); the benchmark uses both.
# Single-threaded build; the SDK's own warnings are not ours to fix.
include_guard(GLOBAL)

find_path(TK_LZMA_SDK_DIR LzmaEnc.c PATHS /usr/include/lzma NO_DEFAULT_PATH)
if(NOT TK_LZMA_SDK_DIR)
  message(FATAL_ERROR "LZMA SDK sources not found (install the Debian package lzma-dev)")
endif()

add_library(tk_lzma_sdk STATIC
  ${TK_LZMA_SDK_DIR}/LzmaEnc.c
  ${TK_LZMA_SDK_DIR}/LzFind.c
  ${TK_LZMA_SDK_DIR}/LzmaDec.c)
target_compile_definitions(tk_lzma_sdk PUBLIC _7ZIP_ST)
set_target_properties(tk_lzma_sdk PROPERTIES POSITION_INDEPENDENT_CODE ON)
