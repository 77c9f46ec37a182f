# Where the Windows kit lies and how a translation unit reaches it: what the
# clang-cl toolchain needs beyond Debian's packages to build with the MSVC
# C++ ABI, made by the build itself (kit.cmake, which says what lies where).
# Included by the toolchain file, after it has found the tools; sets
# KELVORA_MSVC_*, KELVORA_WINE_* for it and for kit.cmake, and checks at
# configure time that the kit's sources are there.

set(_abi ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(_root ${_abi}/../.. ABSOLUTE)
set(KELVORA_MSVC_DIR ${CMAKE_BINARY_DIR}/msvc-abi CACHE PATH
    "Where the MSVC ABI kit is made (default: msvc-abi in the build folder), or one another build tree made")
# try_compile's scratch projects read this file too: they use the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVORA_MSVC_DIR KELVORA_MSVC_STL_ARCHIVE)
# Debian's packages this build reads (Wine's headers and DLLs, MinGW-w64's
# import libraries, {fmt}, stb) lie under one prefix of the build machine:
# the one Wine is installed in, unless named. A cross build searches no
# system folder of its own accord, so each is found there, once.
find_program(WINE_PROGRAM NAMES wine)
if(WINE_PROGRAM)
  get_filename_component(_wine_bin ${WINE_PROGRAM} DIRECTORY)
  get_filename_component(_host_prefix ${_wine_bin}/.. ABSOLUTE)
endif()
set(KELVORA_HOST_PREFIX "${_host_prefix}" CACHE PATH "The build machine's prefix of Debian's packages (default: Wine's)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVORA_HOST_PREFIX)
find_path(KELVORA_WINE_INCLUDE NAMES msvcrt/corecrt.h HINTS ${KELVORA_HOST_PREFIX}/include PATH_SUFFIXES wine/wine
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH DOC "Wine's headers (libwine-dev)")
find_path(KELVORA_WINE_DLLS NAMES ucrtbase.dll HINTS ${KELVORA_HOST_PREFIX}/lib
          PATH_SUFFIXES x86_64-linux-gnu/wine/x86_64-windows wine/x86_64-windows
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH DOC "Wine's PE DLLs (wine64)")
set(_wine_inc ${KELVORA_WINE_INCLUDE})
set(KELVORA_MSVC_STL_TAG msvc-build-tools-14.50)
# The archive this project is tested with, and what any source of the same
# tag holds: the digest of stl/inc and stl/src (kit_step.cmake computes it).
set(_stl_sha256 fec6f710e99398c3a7b4379bddd37afcbd6f555c736db6f786a7f13b8205e073)
set(KELVORA_MSVC_STL_DIGEST 0bac5f33e4d28f8606532ea034adcb2262e86d58dfd534e6deedb26974cfc2e6)

# Where the STL comes from: the cache entry when one is given, else the
# environment, else the shared folder beside the checkout. The default is
# never written into the cache, so that setting the variable after a failed
# configure takes effect without a fresh build folder. KELVORA_MSVC_STL_SOURCE
# is the one answer, for the build and its tests.
set(_stl_shared ${_root}/../shared/third_party/msvc-stl-14.50.tar.xz)
get_filename_component(_stl_tested ${_stl_shared} NAME)
set(KELVORA_MSVC_STL_ARCHIVE "" CACHE FILEPATH
    "Microsoft's STL, tag ${KELVORA_MSVC_STL_TAG}: an archive of it (.tar.xz, .tar.gz, .zip) or a clone of it")
if(KELVORA_MSVC_STL_ARCHIVE)
  set(KELVORA_MSVC_STL_SOURCE ${KELVORA_MSVC_STL_ARCHIVE})
elseif(DEFINED ENV{KELVORA_MSVC_STL_ARCHIVE} AND NOT "$ENV{KELVORA_MSVC_STL_ARCHIVE}" STREQUAL "")
  set(KELVORA_MSVC_STL_SOURCE $ENV{KELVORA_MSVC_STL_ARCHIVE})
else()
  get_filename_component(KELVORA_MSVC_STL_SOURCE ${_stl_shared} ABSOLUTE)
endif()

set(KELVORA_MSVC_STL_INCLUDE ${KELVORA_MSVC_DIR}/stl/inc)
# System include folders, in search order.
set(KELVORA_MSVC_INCLUDES ${KELVORA_MSVC_STL_INCLUDE} ${_abi}/include ${KELVORA_MSVC_DIR}/include/msvcrt
    ${KELVORA_MSVC_DIR}/include/windows ${_wine_inc}/windows)
set(KELVORA_MSVC_LIB ${KELVORA_MSVC_DIR}/lib)

# The flags every translation unit gets, the runtime's own pieces included.
set(KELVORA_MSVC_FLAGS --target=x86_64-pc-windows-msvc -fms-compatibility-version=19.44 /EHsc /GR /MD
    -D_USE_STD_VECTOR_ALGORITHMS=0 -DWINE_UNICODE_NATIVE -D_DISABLE_CONSTEXPR_MUTEX_CONSTRUCTOR
    -DUSE_COMPILER_EXCEPTIONS)
foreach(dir ${KELVORA_MSVC_INCLUDES})
  list(APPEND KELVORA_MSVC_FLAGS /imsvc ${dir})
endforeach()

# Configure-time checks: the sources the kit is made of are there.
if(NOT KELVORA_WINE_INCLUDE OR NOT KELVORA_WINE_DLLS)
  message(FATAL_ERROR "Wine's headers or runtime DLLs are missing (${_wine_inc}, ${KELVORA_WINE_DLLS}): "
                      "run scripts/install-deps.sh (packages wine64, libwine-dev)")
endif()
# A kit another build tree made holds the STL already: no archive is read then.
if(NOT KELVORA_MSVC_DIR STREQUAL "${CMAKE_BINARY_DIR}/msvc-abi" AND EXISTS ${KELVORA_MSVC_STL_INCLUDE}/vector)
  set(_stl_needed OFF)
else()
  set(_stl_needed ON)
endif()
if(_stl_needed AND NOT EXISTS ${KELVORA_MSVC_STL_SOURCE})
  message(FATAL_ERROR
    "Microsoft's STL, tag ${KELVORA_MSVC_STL_TAG}, is needed for the Windows build and is not at ${KELVORA_MSVC_STL_SOURCE}.\n"
    "Get that tag's source archive from Microsoft's STL repository on GitHub,\n"
    "  https://github.com/microsoft/STL/archive/refs/tags/${KELVORA_MSVC_STL_TAG}.tar.gz\n"
    "or clone it:\n"
    "  git clone --depth 1 --branch ${KELVORA_MSVC_STL_TAG} https://github.com/microsoft/STL\n"
    "and point the build at the archive or the clone, then run the build again (this build folder stays):\n"
    "  KELVORA_MSVC_STL_ARCHIVE=/path/to/it scripts/package.sh\n"
    "(or cmake -DKELVORA_MSVC_STL_ARCHIVE=/path/to/it). The archive this project is tested with, "
    "${_stl_tested}, has sha256 ${_stl_sha256}; any archive or clone of that tag is taken when its "
    "stl/inc and stl/src hold the same files (digest ${KELVORA_MSVC_STL_DIGEST}).")
endif()
