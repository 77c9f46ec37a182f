# cmake --install: the stand-in as a CMake package for plugin authors outside
# this repository (docs/plugin-authors.md): the host's headers, pluginsdk,
# quarlen-sandbox with the Kelvora module beside it, and
# QuarlenSandboxConfig.cmake with quarlen_add_plugin() (cmake/QuarlenPlugin.cmake);
# from the Windows build also the toolchain and kit a plugin's DLL is built with.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_pkg ${CMAKE_INSTALL_LIBDIR}/cmake/QuarlenSandbox)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/host/quarlen DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The sandbox loads its default module from its own folder and finds the SDK
# one folder over.
set_target_properties(quarlen-sandbox PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS quarlen_host pluginsdk quarlen-sandbox EXPORT QuarlenSandboxTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS Kelvora LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
# The Dear ImGui the sandbox's GUI context is built with, for plugins' pages:
# a page's copy of the library works on the host's context, so it must be
# this version and configuration.
set(_imgui_lib ${CMAKE_INSTALL_LIBDIR}/quarlen-imgui)
install(FILES $<TARGET_FILE:imgui> ${KELVORA_IMGUI_LINK_ARCHIVES} DESTINATION ${_imgui_lib})
foreach(h imgui.h imconfig.h imgui_internal.h imstb_rectpack.h imstb_textedit.h imstb_truetype.h)
  install(FILES ${KELVORA_IMGUI_INCLUDE_DIR}/${h} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarlen-imgui)
endforeach()
set(QUARLEN_IMGUI_ARCHIVES "$<TARGET_FILE_NAME:imgui>")
foreach(a ${KELVORA_IMGUI_LINK_ARCHIVES})
  get_filename_component(_name ${a} NAME)
  list(APPEND QUARLEN_IMGUI_ARCHIVES ${_name})
endforeach()
install(EXPORT QuarlenSandboxTargets NAMESPACE QuarlenSandbox:: DESTINATION ${_pkg})
# The maths library Debian's archive needs, where there is one.
set(QUARLEN_IMGUI_SYSTEM_LIBS)
if(UNIX)
  set(QUARLEN_IMGUI_SYSTEM_LIBS m)
endif()

# The Windows package is an author's kit too: a toolchain file and all it
# points at (the STL's headers, the runtime's headers and libraries), so that
# a plugin builds from the package alone, wherever it is moved.
set(_pkg_files ${CMAKE_BINARY_DIR}/package/QuarlenSandboxConfig.cmake
               ${CMAKE_BINARY_DIR}/package/QuarlenSandboxConfigVersion.cmake ${CMAKE_SOURCE_DIR}/cmake/QuarlenPlugin.cmake)
if(DEFINED KELVORA_MSVC_DIR)
  set(_kit ${CMAKE_INSTALL_LIBDIR}/quarlen-msvc)
  install(DIRECTORY ${KELVORA_MSVC_STL_INCLUDE}/ DESTINATION ${_kit}/stl/inc)
  install(FILES ${KELVORA_MSVC_DIR}/stl/LICENSE.txt ${KELVORA_MSVC_DIR}/stl/NOTICE.txt DESTINATION ${_kit}/stl)
  # The patched Wine headers keep Wine's licences; the patch says which and what changed.
  install(DIRECTORY ${KELVORA_MSVC_DIR}/include/msvcrt ${KELVORA_MSVC_DIR}/include/windows DESTINATION ${_kit}/include)
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/msvc-abi/wine-headers.patch DESTINATION ${_kit}/include)
  # The sandbox under Wine as the tests play it, for an author's runs.
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/cmake/package/quarlen-sandbox-wine DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/cmake/msvc-abi/include/ DESTINATION ${_kit}/include/vcruntime)
  install(DIRECTORY ${KELVORA_MSVC_LIB}/ DESTINATION ${_kit}/lib FILES_MATCHING PATTERN "*.lib")
  # The compiler's flags but the folders, which the toolchain finds beside itself.
  set(QUARLEN_MSVC_FLAGS)
  set(_skip OFF)
  foreach(f ${KELVORA_MSVC_FLAGS})
    if(_skip)
      set(_skip OFF)
    elseif(f STREQUAL "/imsvc")
      set(_skip ON)
    else()
      list(APPEND QUARLEN_MSVC_FLAGS ${f})
    endif()
  endforeach()
  file(RELATIVE_PATH QUARLEN_KIT_FROM_PACKAGE /p/${_pkg} /p/${_kit})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/package/windows-toolchain.cmake.in
                 ${CMAKE_BINARY_DIR}/package/windows-toolchain.cmake @ONLY)
  list(APPEND _pkg_files ${CMAKE_BINARY_DIR}/package/windows-toolchain.cmake ${CMAKE_SOURCE_DIR}/cmake/package/windows-rules.cmake)
endif()

file(STRINGS ${CMAKE_SOURCE_DIR}/host/quarlen/plugin.h _api REGEX "^#define QUARLEN_PLUGIN_API_VERSION ")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" QUARLEN_PLUGIN_API_VERSION "${_api}")
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/package/QuarlenSandboxConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/package/QuarlenSandboxConfig.cmake.configured
                              INSTALL_DESTINATION ${_pkg} PATH_VARS CMAKE_INSTALL_INCLUDEDIR _imgui_lib)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/package/QuarlenSandboxConfig.cmake
     INPUT ${CMAKE_BINARY_DIR}/package/QuarlenSandboxConfig.cmake.configured)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/QuarlenSandboxConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${_pkg_files} DESTINATION ${_pkg})
