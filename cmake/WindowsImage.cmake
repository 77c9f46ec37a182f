# Windows images linked as Microsoft's toolchain links a release DLL:
# Control Flow Guard, no incremental linking, unreferenced code and data
# dropped, identical functions folded, and no time stamp or build-machine
# path in the image, so that a clean rebuild in the same folder gives the
# same bytes. Source checksums in the PDB are SHA-256, as MSVC 2022 writes them.
if(NOT MSVC)
  return()
endif()

add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:/guard:cf;/Brepro;/ZH:SHA_256>")
add_link_options(/guard:cf /Brepro /PDBALTPATH:%_PDB%)

# CMake's defaults link RelWithDebInfo incrementally.
foreach(kind EXE SHARED MODULE)
  foreach(config RELWITHDEBINFO RELEASE MINSIZEREL)
    string(REGEX REPLACE "/INCREMENTAL(:YES)?( |$)" "" CMAKE_${kind}_LINKER_FLAGS_${config}
                         "${CMAKE_${kind}_LINKER_FLAGS_${config}}")
    string(APPEND CMAKE_${kind}_LINKER_FLAGS_${config} " /INCREMENTAL:NO /OPT:REF /OPT:ICF")
  endforeach()
endforeach()
