# Prepares, once per build tree (or in the one folder KELVORA_MSVC_DIR names),
# what the clang-cl toolchain needs beyond Debian's packages to build with the
# MSVC C++ ABI:
#   stl/        Microsoft's standard library, unpacked from its archive, with
#               its LICENSE.txt and NOTICE.txt
#   include/    Wine's C runtime headers, patched to the UCRT's declarations
#   lib/        the import and static libraries MSVC links with /MD
# Included by the toolchain file, after it has found the tools; sets
# KELVORA_MSVC_* and KELVORA_WINE_INCLUDE for it.

set(_abi ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(_root ${_abi}/../.. ABSOLUTE)
set(KELVORA_MSVC_DIR ${CMAKE_BINARY_DIR}/msvc-abi CACHE PATH
    "Where the MSVC ABI runtime is prepared (default: msvc-abi in the build folder)")
# try_compile's scratch projects read this file too: they use the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVORA_MSVC_DIR KELVORA_MSVC_STL_ARCHIVE)
set(KELVORA_WINE_INCLUDE /usr/include/wine/wine)
set(_wine_inc ${KELVORA_WINE_INCLUDE})
set(_wine_dlls /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
set(_stl_tag msvc-build-tools-14.50)
# The archive this project is tested with, and what any source of the same
# tag holds: the digest of stl/inc and stl/src (see _stl_digest below).
set(_stl_sha256 fec6f710e99398c3a7b4379bddd37afcbd6f555c736db6f786a7f13b8205e073)
set(_stl_digest 0bac5f33e4d28f8606532ea034adcb2262e86d58dfd534e6deedb26974cfc2e6)

# Where the STL comes from: the cache entry when one is given, else the
# environment, else the shared folder beside the checkout. The default is
# never written into the cache, so that setting the variable after a failed
# configure takes effect without a fresh build folder.
set(KELVORA_MSVC_STL_ARCHIVE "" CACHE FILEPATH
    "Microsoft's STL, tag ${_stl_tag}: an archive of it (.tar.xz, .tar.gz, .zip) or a clone of it")
if(KELVORA_MSVC_STL_ARCHIVE)
  set(_stl_archive ${KELVORA_MSVC_STL_ARCHIVE})
elseif(DEFINED ENV{KELVORA_MSVC_STL_ARCHIVE} AND NOT "$ENV{KELVORA_MSVC_STL_ARCHIVE}" STREQUAL "")
  set(_stl_archive $ENV{KELVORA_MSVC_STL_ARCHIVE})
else()
  get_filename_component(_stl_archive ${_root}/../shared/third_party/msvc-stl-14.50.tar.xz ABSOLUTE)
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

set(_stamp ${KELVORA_MSVC_DIR}/ready)
set(_inputs ${_abi}/prepare.cmake ${_abi}/wine-headers.patch ${_abi}/import_def.py ${_abi}/rename_section.py)
file(GLOB _crt_sources ${_abi}/crt/*.cpp)
file(GLOB _own_headers ${_abi}/include/*.h ${_abi}/stl-src/*.h)
list(APPEND _inputs ${_crt_sources} ${_own_headers})
set(_fresh TRUE)
if(EXISTS ${_stamp})
  foreach(f ${_inputs})
    if(${f} IS_NEWER_THAN ${_stamp})
      set(_fresh FALSE)
    endif()
  endforeach()
else()
  set(_fresh FALSE)
endif()

function(_msvc_fail what)
  file(REMOVE_RECURSE ${KELVORA_MSVC_DIR})
  message(FATAL_ERROR "${what}")
endfunction()

# The digest of a source of the STL: sha256 over "SHA256  PATH" lines, one
# for each file under stl/inc and stl/src, sorted by path. Two archives of
# one tag, packed differently, have the same.
function(_stl_digest_of dir out)
  file(GLOB_RECURSE _files RELATIVE ${dir} ${dir}/stl/inc/* ${dir}/stl/src/*)
  list(SORT _files)
  set(_text "")
  foreach(f ${_files})
    file(SHA256 ${dir}/${f} _h)
    string(APPEND _text "${_h}  ${f}\n")
  endforeach()
  string(SHA256 _d "${_text}")
  set(${out} ${_d} PARENT_SCOPE)
endfunction()

function(_msvc_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    _msvc_fail("MSVC ABI runtime: '${cmd}' failed (${rc}):\n${out}")
  endif()
endfunction()

if(NOT _fresh)
  find_program(_patch patch REQUIRED)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  if(NOT EXISTS ${_wine_inc}/msvcrt/corecrt.h OR NOT EXISTS ${_wine_dlls}/ucrtbase.dll)
    message(FATAL_ERROR "Wine's headers or runtime DLLs are missing (${_wine_inc}, ${_wine_dlls}): "
                        "run scripts/install-deps.sh (packages wine64, libwine-dev)")
  endif()
  if(NOT EXISTS ${_stl_archive})
    message(FATAL_ERROR
      "Microsoft's STL, tag ${_stl_tag}, is needed for the Windows build and is not at ${_stl_archive}.\n"
      "Get that tag's source archive from Microsoft's STL repository on GitHub,\n"
      "  https://github.com/microsoft/STL/archive/refs/tags/${_stl_tag}.tar.gz\n"
      "or clone it:\n"
      "  git clone --depth 1 --branch ${_stl_tag} https://github.com/microsoft/STL\n"
      "and point the build at the archive or the clone, then run the build again (this build folder stays):\n"
      "  KELVORA_MSVC_STL_ARCHIVE=/path/to/it scripts/package.sh\n"
      "(or cmake -DKELVORA_MSVC_STL_ARCHIVE=/path/to/it). The archive this project is tested with, "
      "msvc-stl-14.50.tar.xz, has sha256 ${_stl_sha256}; any archive or clone of that tag is taken when its "
      "stl/inc and stl/src hold the same files (digest ${_stl_digest}).")
  endif()
  message(STATUS "Preparing the MSVC ABI runtime in ${KELVORA_MSVC_DIR}")
  file(REMOVE_RECURSE ${KELVORA_MSVC_DIR})
  file(MAKE_DIRECTORY ${KELVORA_MSVC_DIR}/unpack ${KELVORA_MSVC_DIR}/include/windows ${KELVORA_MSVC_LIB}
       ${KELVORA_MSVC_DIR}/obj)

  # Microsoft's standard library, as the archive (or the clone) holds it.
  if(IS_DIRECTORY ${_stl_archive})
    set(_pkg ${_stl_archive})
  else()
    file(ARCHIVE_EXTRACT INPUT ${_stl_archive} DESTINATION ${KELVORA_MSVC_DIR}/unpack)
    file(GLOB _top ${KELVORA_MSVC_DIR}/unpack/*/stl)
    if(NOT _top)
      _msvc_fail("${_stl_archive}: no stl/ folder inside")
    endif()
    get_filename_component(_pkg ${_top} DIRECTORY)
  endif()
  _stl_digest_of(${_pkg} _digest)
  if(NOT _digest STREQUAL _stl_digest)
    _msvc_fail("${_stl_archive}: its stl/inc and stl/src are not those of tag ${_stl_tag} (digest ${_digest}, "
               "expected ${_stl_digest}): another version of Microsoft's STL")
  endif()
  file(COPY ${_pkg}/stl/inc ${_pkg}/stl/src DESTINATION ${KELVORA_MSVC_DIR}/stl)
  # Its licence and notices go with every module that links its static part.
  file(COPY ${_pkg}/LICENSE.txt ${_pkg}/NOTICE.txt DESTINATION ${KELVORA_MSVC_DIR}/stl)
  file(REMOVE_RECURSE ${KELVORA_MSVC_DIR}/unpack)

  # Wine's C runtime headers, fixed.
  file(COPY ${_wine_inc}/msvcrt DESTINATION ${KELVORA_MSVC_DIR}/include)
  file(COPY ${_wine_inc}/windows/winnt.h ${_wine_inc}/windows/windef.h DESTINATION ${KELVORA_MSVC_DIR}/include/windows)
  _msvc_run(${_patch} -s -p1 -d ${KELVORA_MSVC_DIR}/include -i ${_abi}/wine-headers.patch)

  # Import libraries under MSVC's names, from the export tables of Wine's DLLs.
  # user32 and imm32: Dear ImGui's default clipboard and IME functions.
  set(_imports "vcruntime=vcruntime140" "ucrt=ucrtbase" "kernel32=kernel32" "user32=user32" "imm32=imm32"
      "msvcp140=msvcp140" "msvcp140_1=msvcp140_1" "msvcp140_2=msvcp140_2" "msvcp140_atomic_wait=msvcp140_atomic_wait")
  foreach(pair ${_imports})
    string(REPLACE "=" ";" pair ${pair})
    list(GET pair 0 lib)
    list(GET pair 1 dll)
    _msvc_run(${Python3_EXECUTABLE} ${_abi}/import_def.py ${KELVORA_LLVM_READOBJ} ${_wine_dlls}/${dll}.dll
              ${KELVORA_MSVC_DIR}/obj/${lib}.def __chkstk)
    _msvc_run(${KELVORA_LLVM_LIB} /nologo /machine:x64 /def:${KELVORA_MSVC_DIR}/obj/${lib}.def
              /out:${KELVORA_MSVC_LIB}/${lib}.lib)
  endforeach()
  _msvc_run(${KELVORA_LLVM_LIB} /nologo /llvmlibempty /machine:x64 /out:${KELVORA_MSVC_LIB}/oldnames.lib)

  # msvcrt.lib: the static part of the C runtime, built without /GS (it sets the cookie).
  set(_objs)
  foreach(src ${_crt_sources})
    get_filename_component(name ${src} NAME_WE)
    _msvc_run(${KELVORA_CLANG_CL} ${KELVORA_MSVC_FLAGS} /std:c++20 /O2 /GS- /guard:cf /Brepro /Zl /c
              /Fo${KELVORA_MSVC_DIR}/obj/crt_${name}.obj -- ${src})
    list(APPEND _objs ${KELVORA_MSVC_DIR}/obj/crt_${name}.obj)
  endforeach()
  _msvc_run(${KELVORA_LLVM_LIB} /nologo /out:${KELVORA_MSVC_LIB}/msvcrt.lib ${_objs})

  # msvcprt.lib: the standard library's DLL imports and the part of it that
  # every module links statically.
  set(_objs)
  foreach(name asan_noop charconv filesystem format locale0_implib nothrow sharedmutex syserror_import_lib xonce2
               xcharconv_ryu_tables xcharconv_tables_double xcharconv_tables_float)
    _msvc_run(${KELVORA_CLANG_CL} ${KELVORA_MSVC_FLAGS} /imsvc ${_abi}/stl-src /std:c++20 /O2 /guard:cf /Brepro /Zl
              /D_CRTBLD /c /Fo${KELVORA_MSVC_DIR}/obj/stl_${name}.obj -- ${KELVORA_MSVC_DIR}/stl/src/${name}.cpp)
    list(APPEND _objs ${KELVORA_MSVC_DIR}/obj/stl_${name}.obj)
  endforeach()
  # The library's '#pragma init_seg(lib)' (its lazy-facet list) puts its
  # initializer before the module's, so that its teardown, registered first,
  # runs after the module's own. clang-cl leaves the registration in .CRT$XCU,
  # among the module's; move it where MSVC puts it.
  _msvc_run(${Python3_EXECUTABLE} ${_abi}/rename_section.py ${KELVORA_MSVC_DIR}/obj/stl_locale0_implib.obj .CRT$XCU
            .CRT$XCL)
  _msvc_run(${KELVORA_LLVM_LIB} /nologo /out:${KELVORA_MSVC_LIB}/msvcprt.lib ${KELVORA_MSVC_LIB}/msvcp140.lib
            ${KELVORA_MSVC_LIB}/msvcp140_1.lib ${KELVORA_MSVC_LIB}/msvcp140_2.lib
            ${KELVORA_MSVC_LIB}/msvcp140_atomic_wait.lib ${_objs})
  # Its content changes with every preparation, so that a build tree can tell
  # that its objects were made against an older runtime.
  string(TIMESTAMP _now "%Y-%m-%dT%H:%M:%S")
  string(RANDOM LENGTH 8 _salt)
  file(WRITE ${_stamp} "${_now} ${_salt}\n")
endif()
