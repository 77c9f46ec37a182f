# Cross-compiling for 64-bit Windows with the MSVC C++ ABI: clang-cl and
# lld-link from Debian's LLVM 19, Microsoft's standard library, Wine's runtime
# DLLs (ucrtbase, vcruntime140, msvcp140) and their headers. The programs
# built here run under Wine for the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

find_program(KELVORA_CLANG_CL NAMES clang-cl-19)
find_program(KELVORA_LLD_LINK NAMES lld-link-19)
find_program(KELVORA_LLVM_LIB NAMES llvm-lib-19)
find_program(KELVORA_LLVM_RC NAMES llvm-rc-19)
find_program(KELVORA_LLVM_MT NAMES llvm-mt-19)
find_program(KELVORA_LLVM_READOBJ NAMES llvm-readobj-19)
foreach(tool CLANG_CL LLD_LINK LLVM_LIB LLVM_RC LLVM_READOBJ)
  if(NOT KELVORA_${tool})
    message(FATAL_ERROR "${tool} (LLVM 19) not found: run scripts/install-deps.sh (clang-19, clang-tools-19, lld-19, llvm-19)")
  endif()
endforeach()

set(CMAKE_C_COMPILER ${KELVORA_CLANG_CL})
set(CMAKE_CXX_COMPILER ${KELVORA_CLANG_CL})
set(CMAKE_RC_COMPILER ${KELVORA_LLVM_RC})
set(CMAKE_LINKER ${KELVORA_LLD_LINK})
set(CMAKE_AR ${KELVORA_LLVM_LIB})
set(CMAKE_MT ${KELVORA_LLVM_MT})
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-windows-msvc)

include(${CMAKE_CURRENT_LIST_DIR}/msvc-abi/prepare.cmake)
# The kit's libraries are made by the build (cmake/msvc-abi/kit.cmake), after
# configuring: the compiler checks compile, and link nothing.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

list(JOIN KELVORA_MSVC_FLAGS " " _flags)
set(CMAKE_C_FLAGS_INIT "${_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_flags}")
set(CMAKE_RC_FLAGS_INIT "/I ${KELVORA_MSVC_DIR}/include/windows /I ${KELVORA_WINE_INCLUDE}/windows")
set(CMAKE_MSVC_RUNTIME_LIBRARY MultiThreadedDLL)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "/libpath:${KELVORA_MSVC_LIB} /manifest:no")
endforeach()
# The runtime in MSVC's link order; only the Windows DLLs this project uses.
set(CMAKE_C_STANDARD_LIBRARIES "vcruntime.lib ucrt.lib kernel32.lib" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "vcruntime.lib ucrt.lib kernel32.lib" CACHE STRING "" FORCE)

set(CMAKE_FIND_ROOT_PATH ${KELVORA_MSVC_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(WINE_PROGRAM NAMES wine)
if(WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM})
endif()
