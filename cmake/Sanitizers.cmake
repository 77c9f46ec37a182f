# With KELVORA_SANITIZE every target is built with ASan and UBSan; any
# finding stops the test that met it.
if(KELVORA_SANITIZE)
  if(MSVC)
    message(FATAL_ERROR "KELVORA_SANITIZE is for GCC and Clang builds")
  endif()
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # For the sandbox's few sanitizer-only adjustments.
  add_compile_definitions(KELVORA_SANITIZED)
  # The sanitizers' runtime is the program's: a module leaves its symbols unresolved.
  set(QUARLEN_PLUGIN_ALLOW_UNDEFINED ON)
endif()
