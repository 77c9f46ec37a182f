# kelvora_warnings(target): the project's warning set, errors in CI builds.
function(kelvora_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${KELVORA_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                             -Wold-style-cast -Wcast-align -Wformat=2
                                             $<$<BOOL:${KELVORA_WERROR}>:-Werror>)
  endif()
endfunction()
