# vorlo_module(NAME [ROOT DIR] DEPS ... [TEST_DEPS ...] [SOURCES ...] [TOPICS ...])
# A static library from src/*.cpp (plus SOURCES, such as generated files) with
# public headers in include/, and one GoogleTest executable NAME_tests from
# tests/*_test.cpp when there are any. ROOT is the folder holding include/,
# src/ and tests/ (the current source folder unless given).
# With TOPICS the module is split into one subfolder per topic, each laid out
# like a module of its own (TOPIC/include, TOPIC/src, TOPIC/tests), and still
# built as one library and one test executable. Each test file's
# VORLO_TEST_DATA_DIR is its own folder's tests/data.
function(vorlo_module name)
  cmake_parse_arguments(M "" "ROOT" "DEPS;TEST_DEPS;SOURCES;TOPICS" ${ARGN})
  if(M_TOPICS)
    list(TRANSFORM M_TOPICS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE roots)
  elseif(M_ROOT)
    set(roots ${CMAKE_CURRENT_SOURCE_DIR}/${M_ROOT})
  else()
    set(roots ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(srcs ${M_SOURCES})
  set(includes)
  set(privates)
  set(tests)
  set(test_includes)
  foreach(root ${roots})
    file(GLOB_RECURSE root_srcs CONFIGURE_DEPENDS ${root}/src/*.cpp)
    list(APPEND srcs ${root_srcs})
    list(APPEND includes ${root}/include)
    list(APPEND privates ${root}/src)
    file(GLOB root_tests CONFIGURE_DEPENDS ${root}/tests/*_test.cpp)
    if(root_tests)
      set_property(SOURCE ${root_tests} APPEND PROPERTY COMPILE_DEFINITIONS
                   VORLO_TEST_DATA_DIR="${root}/tests/data")
      list(APPEND tests ${root_tests})
      list(APPEND test_includes ${root}/tests)
    endif()
  endforeach()

  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${includes} PRIVATE ${privates})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${includes})
    set(scope INTERFACE)
  endif()
  target_link_libraries(${name} ${scope} ${M_DEPS})

  if(tests)
    add_executable(${name}_tests ${tests})
    target_include_directories(${name}_tests PRIVATE ${test_includes})
    target_link_libraries(${name}_tests PRIVATE ${name} ${M_TEST_DEPS} GTest::gtest_main Threads::Threads)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
