# Python 3, the interpreter itself. A version manager's shim (a shell script
# that picks a version as it starts) took more than a second of CPU to start
# Python on a busy machine, a tenth of a second without one; the builds and
# the tests start Python many times.
if(NOT Python3_EXECUTABLE)
  find_program(KELVORA_PYTHON3_FOUND python3)
  if(KELVORA_PYTHON3_FOUND)
    execute_process(COMMAND ${KELVORA_PYTHON3_FOUND} -c "import sys; print(sys.executable)"
                    OUTPUT_VARIABLE _python OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _status ERROR_QUIET)
    if(_status EQUAL 0 AND EXISTS "${_python}")
      set(Python3_EXECUTABLE ${_python} CACHE FILEPATH "Python 3: the interpreter itself, not a shim")
    endif()
  endif()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
