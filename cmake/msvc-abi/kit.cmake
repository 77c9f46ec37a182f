# The Windows kit, made by the build as any other output, from its declared
# inputs, in KELVORA_MSVC_DIR:
#   stl/        Microsoft's standard library, unpacked from its archive, with
#               its LICENSE.txt and NOTICE.txt
#   include/    Wine's C runtime headers, patched to the UCRT's declarations
#   lib/        the import and static libraries MSVC links with /MD
# Editing a runtime source, a header of cmake/msvc-abi/ or the patch remakes
# what depends on it, and every image links again against the new runtime;
# nothing else is rebuilt. A KELVORA_MSVC_DIR that another build tree made is
# used as it is (that tree keeps it up to date).
include(${CMAKE_CURRENT_LIST_DIR}/../Python.cmake)
find_program(KELVORA_PATCH patch REQUIRED)
set(_abi ${CMAKE_CURRENT_LIST_DIR})
set(_dir ${KELVORA_MSVC_DIR})
set(_lib ${KELVORA_MSVC_LIB})
set(_obj ${_dir}/obj)
set(KELVORA_MSVC_KIT_LIBS)
foreach(lib vcruntime ucrt kernel32 user32 imm32 oldnames msvcrt msvcprt)
  list(APPEND KELVORA_MSVC_KIT_LIBS ${_lib}/${lib}.lib)
endforeach()

# kelvora_msvc_kit_users(): every target of this build waits for the kit
# (its headers), and every image links again when a library of it changes.
function(kelvora_msvc_kit_users)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(t STREQUAL "msvc_abi_kit" OR type STREQUAL "INTERFACE_LIBRARY")
        continue()
      endif()
      add_dependencies(${t} msvc_abi_kit)
      if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
        set_property(TARGET ${t} APPEND PROPERTY LINK_DEPENDS ${KELVORA_MSVC_KIT_LIBS})
      endif()
    endforeach()
  endwhile()
endfunction()

if(NOT KELVORA_MSVC_DIR STREQUAL "${CMAKE_BINARY_DIR}/msvc-abi")
  foreach(f ${KELVORA_MSVC_KIT_LIBS} ${KELVORA_MSVC_STL_INCLUDE}/vector)
    if(NOT EXISTS ${f})
      message(FATAL_ERROR "KELVORA_MSVC_DIR=${KELVORA_MSVC_DIR}: no kit there (${f} is missing); "
                          "build the windows preset once, or leave KELVORA_MSVC_DIR unset")
    endif()
  endforeach()
  add_custom_target(msvc_abi_kit)
  return()
endif()
file(MAKE_DIRECTORY ${_obj} ${_lib})

# The standard library and the patched C headers: each a folder, each with a
# stamp that stands for it.
set(_stl ${_dir}/stl/unpacked)
set(_stl_inputs)
if(NOT IS_DIRECTORY ${KELVORA_MSVC_STL_SOURCE})
  set(_stl_inputs ${KELVORA_MSVC_STL_SOURCE})
endif()
add_custom_command(OUTPUT ${_stl}
  COMMAND ${CMAKE_COMMAND} -DSTEP=stl -DSOURCE=${KELVORA_MSVC_STL_SOURCE} -DDIR=${_dir}
          -DTAG=${KELVORA_MSVC_STL_TAG} -DDIGEST=${KELVORA_MSVC_STL_DIGEST} -P ${_abi}/kit_step.cmake
  DEPENDS ${_stl_inputs} ${_abi}/kit_step.cmake
  COMMENT "Unpacking Microsoft's STL into ${_dir}/stl" VERBATIM)
set(_headers ${_dir}/include/patched)
add_custom_command(OUTPUT ${_headers}
  COMMAND ${CMAKE_COMMAND} -DSTEP=headers -DWINE_INCLUDE=${KELVORA_WINE_INCLUDE} -DDIR=${_dir}
          -DPATCH_PROGRAM=${KELVORA_PATCH} -DPATCH=${_abi}/wine-headers.patch -P ${_abi}/kit_step.cmake
  DEPENDS ${_abi}/wine-headers.patch ${_abi}/kit_step.cmake
  COMMENT "Patching Wine's C runtime headers into ${_dir}/include" VERBATIM)
file(GLOB _own_headers CONFIGURE_DEPENDS ${_abi}/include/*.h)
file(GLOB _stl_src_headers CONFIGURE_DEPENDS ${_abi}/stl-src/*.h)
set(_compile_inputs ${_stl} ${_headers} ${_own_headers})

# Import libraries under MSVC's names, from the export tables of Wine's DLLs.
# user32 and imm32: Dear ImGui's default clipboard and IME functions.
set(_imports "vcruntime=vcruntime140" "ucrt=ucrtbase" "kernel32=kernel32" "user32=user32" "imm32=imm32"
    "msvcp140=msvcp140" "msvcp140_1=msvcp140_1" "msvcp140_2=msvcp140_2" "msvcp140_atomic_wait=msvcp140_atomic_wait")
foreach(pair ${_imports})
  string(REPLACE "=" ";" pair ${pair})
  list(GET pair 0 lib)
  list(GET pair 1 dll)
  add_custom_command(OUTPUT ${_lib}/${lib}.lib
    COMMAND ${Python3_EXECUTABLE} ${_abi}/import_def.py ${KELVORA_LLVM_READOBJ} ${KELVORA_WINE_DLLS}/${dll}.dll
            ${_obj}/${lib}.def __chkstk
    COMMAND ${KELVORA_LLVM_LIB} /nologo /machine:x64 /def:${_obj}/${lib}.def /out:${_lib}/${lib}.lib
    DEPENDS ${_abi}/import_def.py ${KELVORA_WINE_DLLS}/${dll}.dll VERBATIM)
endforeach()
add_custom_command(OUTPUT ${_lib}/oldnames.lib
  COMMAND ${KELVORA_LLVM_LIB} /nologo /llvmlibempty /machine:x64 /out:${_lib}/oldnames.lib VERBATIM)

# msvcrt.lib: the static part of the C runtime, built without /GS (it sets the cookie).
file(GLOB _crt_sources CONFIGURE_DEPENDS ${_abi}/crt/*.cpp)
set(_objs)
foreach(src ${_crt_sources})
  get_filename_component(name ${src} NAME_WE)
  add_custom_command(OUTPUT ${_obj}/crt_${name}.obj
    COMMAND ${KELVORA_CLANG_CL} ${KELVORA_MSVC_FLAGS} /std:c++20 /O2 /GS- /guard:cf /Brepro /Zl /c
            /Fo${_obj}/crt_${name}.obj -- ${src}
    DEPENDS ${src} ${_compile_inputs} VERBATIM)
  list(APPEND _objs ${_obj}/crt_${name}.obj)
endforeach()
add_custom_command(OUTPUT ${_lib}/msvcrt.lib
  COMMAND ${CMAKE_COMMAND} -E rm -f ${_lib}/msvcrt.lib
  COMMAND ${KELVORA_LLVM_LIB} /nologo /out:${_lib}/msvcrt.lib ${_objs}
  DEPENDS ${_objs} VERBATIM)

# msvcprt.lib: the standard library's DLL imports and the part of it that
# every module links statically.
set(_objs)
foreach(name asan_noop charconv filesystem format locale0_implib nothrow sharedmutex syserror_import_lib xonce2
             xcharconv_ryu_tables xcharconv_tables_double xcharconv_tables_float)
  set(obj ${_obj}/stl_${name}.obj)
  set(after)
  if(name STREQUAL "locale0_implib")
    # The library's '#pragma init_seg(lib)' (its lazy-facet list) puts its
    # initializer before the module's, so that its teardown, registered
    # first, runs after the module's own. clang-cl leaves the registration in
    # .CRT$XCU, among the module's; move it where MSVC puts it.
    set(after COMMAND ${Python3_EXECUTABLE} ${_abi}/rename_section.py ${obj} .CRT$XCU .CRT$XCL)
  endif()
  add_custom_command(OUTPUT ${obj}
    COMMAND ${KELVORA_CLANG_CL} ${KELVORA_MSVC_FLAGS} /imsvc ${_abi}/stl-src /std:c++20 /O2 /guard:cf /Brepro /Zl
            /D_CRTBLD /c /Fo${obj} -- ${_dir}/stl/src/${name}.cpp
    ${after}
    DEPENDS ${_compile_inputs} ${_stl_src_headers} ${_abi}/rename_section.py VERBATIM)
  list(APPEND _objs ${obj})
endforeach()
set(_stl_imports ${_lib}/msvcp140.lib ${_lib}/msvcp140_1.lib ${_lib}/msvcp140_2.lib ${_lib}/msvcp140_atomic_wait.lib)
add_custom_command(OUTPUT ${_lib}/msvcprt.lib
  COMMAND ${CMAKE_COMMAND} -E rm -f ${_lib}/msvcprt.lib
  COMMAND ${KELVORA_LLVM_LIB} /nologo /out:${_lib}/msvcprt.lib ${_stl_imports} ${_objs}
  DEPENDS ${_stl_imports} ${_objs} VERBATIM)

add_custom_target(msvc_abi_kit DEPENDS ${_stl} ${_headers} ${KELVORA_MSVC_KIT_LIBS})
