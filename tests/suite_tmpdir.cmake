# The suite's own temporary folder: made empty before the first test
# (-DMODE=make), found as empty after the last (-DMODE=check).
#   cmake -DMODE=make|check -DDIR=folder -P suite_tmpdir.cmake
if(MODE STREQUAL "make")
  file(REMOVE_RECURSE ${DIR})
  file(MAKE_DIRECTORY ${DIR})
  return()
endif()
file(GLOB left RELATIVE ${DIR} ${DIR}/* ${DIR}/.*)
if(left)
  list(LENGTH left n)
  list(JOIN left ", " names)
  message(FATAL_ERROR "the suite left ${n} entries in its temporary folder ${DIR}: ${names}")
endif()
message(STATUS "the suite left its temporary folder ${DIR} empty")
