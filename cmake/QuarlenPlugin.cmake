# quarlen_add_plugin(NAME SOURCES source... [OUTPUT_DIRECTORY dir]): a plugin
# module NAME (NAME.so, NAME.dll on Windows), built as the host loads one:
# C++20, only what the QUARLEN_PLUGIN macro marks exported,
# QUARLEN_BUILDING_PLUGIN defined, the SDK (QuarlenSandbox::pluginsdk) and the
# host's Dear ImGui (QuarlenSandbox::imgui) linked; on Linux every symbol must
# resolve at link time, as it must on Windows, unless
# QUARLEN_PLUGIN_ALLOW_UNDEFINED is set (a sanitizer build, whose runtime
# lives in the program). On Windows the DLL is linked as Microsoft's toolchain
# links a release DLL (QUARLEN_MSVC_*_OPTIONS) against the runtime the host
# uses (/MD). OUTPUT_DIRECTORY: where the module is written. The one
# definition: the Kelvora module, the test fixtures and the installed
# package's users all build their modules with it.
include_guard(GLOBAL)

# Control Flow Guard, the /GS cookie, no incremental link (with lld-link an
# incremental one also keeps every unreferenced function, and with it the
# Windows DLLs only Dear ImGui's unused defaults import), unreferenced code
# dropped and identical code folded; no time stamp or build-machine path in
# the image, SHA-256 source checksums in the PDB as MSVC 2022 writes them.
# WindowsImage.cmake gives every image of this tree the same.
set(QUARLEN_MSVC_COMPILE_OPTIONS /guard:cf /GS /Brepro /ZH:SHA_256)
set(QUARLEN_MSVC_LINK_OPTIONS /guard:cf /Brepro /PDBALTPATH:%_PDB% /INCREMENTAL:NO /OPT:REF /OPT:ICF)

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
  # The Dear ImGui the host's GUI context is built with.
  target_link_libraries(${name} PRIVATE QuarlenSandbox::pluginsdk QuarlenSandbox::imgui)
  if(MSVC)
    # One UCRT heap with the host, in every configuration (there is no debug runtime DLL to share).
    set_target_properties(${name} PROPERTIES MSVC_RUNTIME_LIBRARY MultiThreadedDLL)
    target_compile_options(${name} PRIVATE "$<$<COMPILE_LANGUAGE:C,CXX>:${QUARLEN_MSVC_COMPILE_OPTIONS}>")
    target_link_options(${name} PRIVATE ${QUARLEN_MSVC_LINK_OPTIONS})
  endif()
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT QUARLEN_PLUGIN_ALLOW_UNDEFINED)
    target_link_options(${name} PRIVATE LINKER:-z,defs)
  endif()
endfunction()
