# kelvora_warnings(target): the project's warning set (errors where
# CMAKE_COMPILE_WARNING_AS_ERROR is on, as in every preset).
# GCC 12's -Wrestrict fires on std::string's operator+ at -O3 (a Release
# build) where no two buffers can overlap (its bug 105329): there it stays a
# warning, not an error.
function(kelvora_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                             -Wold-style-cast -Wcast-align -Wformat=2)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Wno-error=restrict>)
    endif()
  endif()
endfunction()
