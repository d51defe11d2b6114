# vorlo_discover_tests(TARGET [PROPERTIES ...]): registers a GoogleTest
# program's cases with CTest, each test with PROPERTIES.
#
# The plain tree runs each case as a process of its own, so a fault there is
# always named alone. Under the sanitizers a process costs about five times as
# much to start and end, so there a program's cases run in slices of about
# VORLO_SLICE_CASES, tests named PROGRAM.sliceNofM. The cases are dealt to the
# slices in turn, so the slow cases of one suite land in different slices.
# GoogleTest names each failing case in a slice's output; a slice whose cases
# were all skipped passes.
set(VORLO_SLICE_CASES 16 CACHE STRING "GoogleTest cases run in one process in a sanitizer build")
set(_vorlo_slices_script ${CMAKE_CURRENT_LIST_DIR}/test_slices_write.cmake)

function(vorlo_discover_tests target)
  cmake_parse_arguments(D "" "" "PROPERTIES" ${ARGN})
  if(NOT VORLO_SANITIZE)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${D_PROPERTIES})
    return()
  endif()
  # Listed after each build, as gtest_discover_tests does.
  set(slices ${CMAKE_CURRENT_BINARY_DIR}/${target}_slices.cmake)
  add_custom_command(TARGET ${target} POST_BUILD BYPRODUCTS ${slices}
    COMMAND ${CMAKE_COMMAND} -D PROGRAM=$<TARGET_FILE:${target}> -D NAME=${target} -D CASES=${VORLO_SLICE_CASES}
            -D DIR=${CMAKE_CURRENT_BINARY_DIR} "-D PROPERTIES=${D_PROPERTIES}" -D OUT=${slices}
            -P ${_vorlo_slices_script}
    VERBATIM)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${target}_slices_include.cmake)
  file(WRITE ${include} "if(EXISTS \"${slices}\")\n  include(\"${slices}\")\n"
                        "else()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()
