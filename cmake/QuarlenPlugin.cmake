# quarlen_add_plugin(NAME SOURCES source... [OUTPUT_DIRECTORY dir]): a plugin
# module NAME (NAME.so, NAME.dll on Windows), built as the host loads one:
# C++20, only what the QUARLEN_PLUGIN macro marks exported,
# QUARLEN_BUILDING_PLUGIN defined, the SDK (QuarlenSandbox::pluginsdk)
# and, from the installed package, the host's Dear ImGui
# (QuarlenSandbox::imgui) linked; on Linux every symbol must resolve at link time, as it must on
# Windows, unless QUARLEN_PLUGIN_ALLOW_UNDEFINED is set (a sanitizer build,
# whose runtime lives in the program). OUTPUT_DIRECTORY: where the module
# is written. The one definition: the Kelvora module, the test fixtures and
# the installed package's users all build their modules with it.
function(quarlen_add_plugin name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT_DIRECTORY" "SOURCES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "quarlen_add_plugin(${name}): no SOURCES")
  endif()
  add_library(${name} MODULE ${arg_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
                                           CXX_VISIBILITY_PRESET hidden)
  if(arg_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY}
                                             RUNTIME_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY})
  endif()
  target_compile_definitions(${name} PRIVATE QUARLEN_BUILDING_PLUGIN)
  target_link_libraries(${name} PRIVATE QuarlenSandbox::pluginsdk)
  # The installed package's: the Dear ImGui the host's GUI context is built with.
  if(TARGET QuarlenSandbox::imgui)
    target_link_libraries(${name} PRIVATE QuarlenSandbox::imgui)
  endif()
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT QUARLEN_PLUGIN_ALLOW_UNDEFINED)
    target_link_options(${name} PRIVATE LINKER:-z,defs)
  endif()
endfunction()
