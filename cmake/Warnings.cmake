# kelvora_warnings(target): the project's warning set, errors in CI builds.
# GCC 12's -Wrestrict fires on std::string's operator+ at -O3 (the Release
# build, which the benchmarks use) where no two buffers can overlap (its bug
# 105329): there it stays a warning, not an error.
function(kelvora_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${KELVORA_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                             -Wold-style-cast -Wcast-align -Wformat=2
                                             $<$<BOOL:${KELVORA_WERROR}>:-Werror>)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Wno-error=restrict>)
    endif()
  endif()
endfunction()
