# One step of the Windows kit that makes a folder (kit.cmake runs it):
#   -DSTEP=stl -DSOURCE=archive-or-clone -DDIR=kit -DTAG=tag -DDIGEST=digest
#       Microsoft's STL into DIR/stl, refused unless its stl/inc and stl/src
#       are those of TAG; writes DIR/stl/unpacked.
#   -DSTEP=headers -DWINE_INCLUDE=dir -DDIR=kit -DPATCH_PROGRAM=patch -DPATCH=file
#       Wine's C runtime headers into DIR/include, patched; writes
#       DIR/include/patched.

# The digest of a source of the STL: sha256 over "SHA256  PATH" lines, one
# for each file under stl/inc and stl/src, sorted by path. Two archives of
# one tag, packed differently, have the same.
function(stl_digest_of dir out)
  file(GLOB_RECURSE files RELATIVE ${dir} ${dir}/stl/inc/* ${dir}/stl/src/*)
  list(SORT files)
  set(text "")
  foreach(f ${files})
    file(SHA256 ${dir}/${f} h)
    string(APPEND text "${h}  ${f}\n")
  endforeach()
  string(SHA256 d "${text}")
  set(${out} ${d} PARENT_SCOPE)
endfunction()

if(STEP STREQUAL "stl")
  file(REMOVE_RECURSE ${DIR}/stl ${DIR}/unpack)
  if(IS_DIRECTORY ${SOURCE})
    set(pkg ${SOURCE})
  else()
    file(ARCHIVE_EXTRACT INPUT ${SOURCE} DESTINATION ${DIR}/unpack)
    file(GLOB top ${DIR}/unpack/*/stl)
    if(NOT top)
      file(REMOVE_RECURSE ${DIR}/unpack)
      message(FATAL_ERROR "${SOURCE}: no stl/ folder inside")
    endif()
    get_filename_component(pkg ${top} DIRECTORY)
  endif()
  stl_digest_of(${pkg} digest)
  if(NOT digest STREQUAL DIGEST)
    file(REMOVE_RECURSE ${DIR}/unpack)
    message(FATAL_ERROR "${SOURCE}: its stl/inc and stl/src are not those of tag ${TAG} (digest ${digest}, "
                        "expected ${DIGEST}): another version of Microsoft's STL")
  endif()
  file(COPY ${pkg}/stl/inc ${pkg}/stl/src DESTINATION ${DIR}/stl)
  # Its licence and notices go with every module that links its static part.
  file(COPY ${pkg}/LICENSE.txt ${pkg}/NOTICE.txt DESTINATION ${DIR}/stl)
  file(REMOVE_RECURSE ${DIR}/unpack)
  file(WRITE ${DIR}/stl/unpacked "${TAG}\n")
elseif(STEP STREQUAL "headers")
  file(REMOVE_RECURSE ${DIR}/include)
  file(MAKE_DIRECTORY ${DIR}/include/windows)
  file(COPY ${WINE_INCLUDE}/msvcrt DESTINATION ${DIR}/include)
  file(COPY ${WINE_INCLUDE}/windows/winnt.h ${WINE_INCLUDE}/windows/windef.h DESTINATION ${DIR}/include/windows)
  execute_process(COMMAND ${PATCH_PROGRAM} -s -p1 -d ${DIR}/include -i ${PATCH} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PATCH} does not apply to Wine's headers (${rc}):\n${out}")
  endif()
  file(WRITE ${DIR}/include/patched "\n")
else()
  message(FATAL_ERROR "kit_step.cmake: unknown STEP '${STEP}'")
endif()
