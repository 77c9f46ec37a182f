# Dear ImGui, twice over: the module carries its own static copy (it must be
# the host's version and configuration), and the sandbox links another copy
# as the host's. Both come from one of:
#   - Debian's libimgui-dev (1.86): a static archive that needs stb at link time;
#   - KELVORA_IMGUI_SOURCE_DIR: a source tree built here.
if(KELVORA_IMGUI_SOURCE_DIR)
  set(_src ${KELVORA_IMGUI_SOURCE_DIR})
  foreach(f imgui.cpp imgui_draw.cpp imgui_widgets.cpp imgui_tables.cpp)
    if(NOT EXISTS ${_src}/${f})
      message(FATAL_ERROR "KELVORA_IMGUI_SOURCE_DIR=${_src}: ${f} not found there")
    endif()
  endforeach()
  add_library(imgui STATIC ${_src}/imgui.cpp ${_src}/imgui_draw.cpp ${_src}/imgui_widgets.cpp ${_src}/imgui_tables.cpp)
  target_include_directories(imgui SYSTEM PUBLIC ${_src} ${_src}/backends)
  # Third-party code: its own warnings are not ours to fix.
  if(NOT MSVC)
    target_compile_options(imgui PRIVATE -w)
  endif()
  set_target_properties(imgui PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
  set(KELVORA_IMGUI_INCLUDE_DIR ${_src})
  set(KELVORA_IMGUI_LINK_ARCHIVES)
elseif(WIN32)
  message(FATAL_ERROR "Windows builds take Dear ImGui from its source: run scripts/build-windows.sh, "
                      "or pass -DKELVORA_IMGUI_SOURCE_DIR=<imgui source tree>")
else()
  find_path(IMGUI_INCLUDE_DIR imgui.h PATH_SUFFIXES imgui REQUIRED)
  find_library(IMGUI_ARCHIVE NAMES libimgui.a REQUIRED)
  find_library(STB_ARCHIVE NAMES libstb.a REQUIRED)
  add_library(imgui STATIC IMPORTED GLOBAL)
  set_target_properties(imgui PROPERTIES IMPORTED_LOCATION ${IMGUI_ARCHIVE})
  target_include_directories(imgui SYSTEM INTERFACE ${IMGUI_INCLUDE_DIR})
  target_link_libraries(imgui INTERFACE ${STB_ARCHIVE} m)
  set(KELVORA_IMGUI_INCLUDE_DIR ${IMGUI_INCLUDE_DIR})
  set(KELVORA_IMGUI_LINK_ARCHIVES ${STB_ARCHIVE})
endif()
# The version a plugin's copy must match, for the installed package and its docs.
file(STRINGS ${KELVORA_IMGUI_INCLUDE_DIR}/imgui.h _imgui_version REGEX "^#define IMGUI_VERSION +\"")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" KELVORA_IMGUI_VERSION "${_imgui_version}")
# The name plugins link it by, here as from the installed package.
add_library(QuarlenSandbox::imgui ALIAS imgui)
