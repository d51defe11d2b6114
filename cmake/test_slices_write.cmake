# Run after a test program is built (see test_slices.cmake): lists PROGRAM's
# cases and writes to OUT the CTest tests NAME.sliceNofM, each running its
# share of them, with WORKING_DIRECTORY DIR and PROPERTIES.
execute_process(COMMAND ${PROGRAM} --gtest_list_tests WORKING_DIRECTORY ${DIR} TIMEOUT 60
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}):\n${listing}")
endif()

# Suites end in a dot, their cases follow indented; a type or value parameter
# is a comment after two blanks, and the line gtest_main prints first is none
# of these.
string(REGEX REPLACE "  #[^\n]*" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(cases)
foreach(line ${lines})
  if(line MATCHES "^  ([^ ]+)$")
    list(APPEND cases "${suite}${CMAKE_MATCH_1}")
  elseif(line MATCHES "^([^ ]+\\.)$")
    set(suite "${CMAKE_MATCH_1}")
  endif()
endforeach()

list(LENGTH cases count)
math(EXPR slices "(${count} + ${CASES} - 1) / ${CASES}")
math(EXPR last "${count} - 1")
set(props)
foreach(p ${PROPERTIES})
  string(APPEND props " [==[${p}]==]")
endforeach()
set(script "")
foreach(first RANGE ${slices})
  if(first EQUAL slices)
    break()
  endif()
  math(EXPR slice "${first} + 1")
  set(filter)
  foreach(i RANGE ${first} ${last} ${slices})
    list(GET cases ${i} c)
    list(APPEND filter ${c})
  endforeach()
  list(JOIN filter ":" filter)
  set(test "[==[${NAME}.slice${slice}of${slices}]==]")
  string(APPEND script "add_test(${test} [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
                       "set_tests_properties(${test} PROPERTIES WORKING_DIRECTORY [==[${DIR}]==]${props})\n")
endforeach()
file(WRITE ${OUT} "${script}")
