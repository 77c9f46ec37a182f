# Header-only pieces from Debian: {fmt} (header-only, so the module needs no
# fmt library at run time) and stb. A cross build must not search the build
# machine's include folder, so it sees these two folders alone, found under
# KELVORA_HOST_PREFIX (cmake/msvc-abi/prepare.cmake).
add_library(fmt_headers INTERFACE)
add_library(stb_headers INTERFACE)
if(CMAKE_CROSSCOMPILING)
  set(_inc ${CMAKE_BINARY_DIR}/third_party/include)
  file(MAKE_DIRECTORY ${_inc})
  find_path(KELVORA_FMT_INCLUDE_DIR fmt/format.h HINTS ${KELVORA_HOST_PREFIX}/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_path(KELVORA_STB_INCLUDE_DIR stb/stb_image.h HINTS ${KELVORA_HOST_PREFIX}/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  foreach(lib fmt stb)
    string(TOUPPER ${lib} LIB)
    if(NOT KELVORA_${LIB}_INCLUDE_DIR)
      message(FATAL_ERROR "${lib} headers not found under '${KELVORA_HOST_PREFIX}/include': run scripts/install-deps.sh")
    endif()
    if(NOT EXISTS ${_inc}/${lib})
      file(CREATE_LINK ${KELVORA_${LIB}_INCLUDE_DIR}/${lib} ${_inc}/${lib} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(fmt_headers SYSTEM INTERFACE ${_inc})
  target_compile_definitions(fmt_headers INTERFACE FMT_HEADER_ONLY)
  target_include_directories(stb_headers SYSTEM INTERFACE ${_inc})
else()
  find_package(fmt REQUIRED)
  target_link_libraries(fmt_headers INTERFACE fmt::fmt-header-only)
endif()
