# Strict warnings for the project's own targets.
function(tk_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
    if(TK_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                           -Wno-sign-conversion -Wnon-virtual-dtor -Woverloaded-virtual)
    if(TK_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
    # GCC 12 reports std::string and std::vector copies inlined at -O2/-O3
    # as overlapping or out-of-bounds memcpy calls (false positives of the
    # middle-end warnings below, mostly fixed in GCC 13); the sanitizer
    # builds check the real bounds.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-restrict -Wno-stringop-overread -Wno-stringop-overflow)
      # Debug builds keep -Warray-bounds (from -Wall): unoptimised, they do
      # not meet the false positives.
      target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds>)
    endif()
  endif()
endfunction()
