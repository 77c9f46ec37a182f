# Runs PROGRAM (through EMULATOR, if set) and compares its stdout, with CRLF
# line ends made LF, to the file EXPECTED byte for byte.
execute_process(COMMAND ${EMULATOR} ${PROGRAM} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${rc}:\n${err}")
endif()
string(REPLACE "\r\n" "\n" out "${out}")
file(READ ${EXPECTED} expected)
if(NOT out STREQUAL expected)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/golden_actual.out "${out}")
  message(FATAL_ERROR "console differs from ${EXPECTED}; got ${CMAKE_CURRENT_BINARY_DIR}/golden_actual.out")
endif()
