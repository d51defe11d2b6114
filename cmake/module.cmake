# vorlo_module(NAME [ROOT DIR] DEPS ... [TEST_DEPS ...] [SOURCES ...])
# A static library from src/*.cpp (plus SOURCES, such as generated files) with
# public headers in include/, and one GoogleTest executable NAME_tests from
# tests/*_test.cpp when there are any. ROOT is the folder holding include/,
# src/ and tests/ (the current source folder unless given).
function(vorlo_module name)
  cmake_parse_arguments(M "" "ROOT" "DEPS;TEST_DEPS;SOURCES" ${ARGN})
  if(M_ROOT)
    set(root ${CMAKE_CURRENT_SOURCE_DIR}/${M_ROOT})
  else()
    set(root ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${root}/src/*.cpp)
  list(APPEND srcs ${M_SOURCES})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${root}/include
                                       PRIVATE ${root}/src)
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root}/include)
    set(scope INTERFACE)
  endif()
  target_link_libraries(${name} ${scope} ${M_DEPS})

  file(GLOB tests CONFIGURE_DEPENDS ${root}/tests/*_test.cpp)
  if(tests)
    add_executable(${name}_tests ${tests})
    target_include_directories(${name}_tests PRIVATE ${root}/tests)
    target_link_libraries(${name}_tests PRIVATE ${name} ${M_TEST_DEPS} GTest::gtest_main Threads::Threads)
    target_compile_definitions(${name}_tests PRIVATE
      VORLO_TEST_DATA_DIR="${root}/tests/data")
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
