# Read after CMake's own rules for Windows (windows-toolchain.cmake names it):
# the configurations' link flags without CMake's /INCREMENTAL, which would
# come after quarlen_add_plugin's /INCREMENTAL:NO on the link line and make
# lld-link warn at every plugin it links.
foreach(_kind EXE SHARED MODULE)
  foreach(_config DEBUG RELWITHDEBINFO)
    string(REGEX REPLACE "/INCREMENTAL(:YES)?( |$)" "" CMAKE_${_kind}_LINKER_FLAGS_${_config}_INIT
                         "${CMAKE_${_kind}_LINKER_FLAGS_${_config}_INIT}")
  endforeach()
endforeach()
