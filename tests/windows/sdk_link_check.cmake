# Builds the module in a scratch tree against a given pluginsdk import
# library, twice: the stand-in's own (the link succeeds), and one made
# without MISSING (the link fails and names it).
# -D: SOURCE_DIR, WORK_DIR, GENERATOR, TOOLCHAIN, IMGUI_DIR, MSVC_DIR, SDK_LIB, SDK_DLL, PYTHON, READOBJ, LLVM_LIB,
#     MISSING, MISSING_TEXT. GENERATOR is the build's own (Ninja: every core, not one).
# A scratch tree an older check made with another generator is made anew.
if(EXISTS ${WORK_DIR}/build/CMakeCache.txt)
  file(STRINGS ${WORK_DIR}/build/CMakeCache.txt made REGEX "^CMAKE_GENERATOR:INTERNAL=")
  if(NOT made STREQUAL "CMAKE_GENERATOR:INTERNAL=${GENERATOR}")
    file(REMOVE_RECURSE ${WORK_DIR}/build)
  endif()
endif()
set(lacking ${WORK_DIR}/lacking)
file(MAKE_DIRECTORY ${lacking})
execute_process(COMMAND ${PYTHON} ${SOURCE_DIR}/cmake/msvc-abi/import_def.py ${READOBJ} ${SDK_DLL}
                        ${lacking}/pluginsdk.def ${MISSING} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "import_def.py failed (${rc})")
endif()
execute_process(COMMAND ${LLVM_LIB} /nologo /machine:x64 /def:${lacking}/pluginsdk.def /out:${lacking}/pluginsdk.lib
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "llvm-lib failed (${rc})")
endif()

function(link_against lib result output)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
                          -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
                          -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORA_BUILD_TESTS=OFF
                          -DKELVORA_IMGUI_SOURCE_DIR=${IMGUI_DIR} -DKELVORA_MSVC_DIR=${MSVC_DIR}
                          -DKELVORA_PLUGINSDK_IMPORT_LIB=${lib}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configure failed:\n${out}")
  endif()
  file(REMOVE ${WORK_DIR}/build/bin/Kelvora.dll)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build --target Kelvora
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result} ${rc} PARENT_SCOPE)
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

link_against(${SDK_LIB} rc out)
if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK_DIR}/build/bin/Kelvora.dll)
  message(FATAL_ERROR "the module did not link against ${SDK_LIB}:\n${out}")
endif()

link_against(${lacking}/pluginsdk.lib rc out)
if(rc EQUAL 0)
  message(FATAL_ERROR "the module linked against an SDK without ${MISSING}")
endif()
string(FIND "${out}" "undefined symbol" at_undefined)
string(FIND "${out}" "${MISSING_TEXT}" at_name)
if(at_undefined EQUAL -1 OR at_name EQUAL -1)
  message(FATAL_ERROR "the failed link does not name ${MISSING_TEXT} as undefined:\n${out}")
endif()
message(STATUS "linked against the stand-in's SDK; without ${MISSING} the link names it")
