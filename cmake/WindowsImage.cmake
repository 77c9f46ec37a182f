# Windows images linked as Microsoft's toolchain links a release DLL, as
# quarlen_add_plugin links a plugin (QuarlenPlugin.cmake holds the options):
# every image of this tree, so that a clean rebuild in the same folder gives
# the same bytes.
if(NOT MSVC)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/QuarlenPlugin.cmake)

add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${QUARLEN_MSVC_COMPILE_OPTIONS}>")
add_link_options(${QUARLEN_MSVC_LINK_OPTIONS})

# CMake's defaults link RelWithDebInfo incrementally.
foreach(kind EXE SHARED MODULE)
  foreach(config RELWITHDEBINFO RELEASE MINSIZEREL)
    string(REGEX REPLACE "/INCREMENTAL(:YES)?( |$)" "" CMAKE_${kind}_LINKER_FLAGS_${config}
                         "${CMAKE_${kind}_LINKER_FLAGS_${config}}")
  endforeach()
endforeach()
