# vorlo_module(NAME [ROOT DIR] DEPS ... [TEST_DEPS ...] [SOURCES ...] [TOPICS ...])
# A static library from src/*.cpp (plus SOURCES, such as generated files) with
# public headers in include/, and one GoogleTest executable NAME_tests from
# tests/*_test.cpp when there are any. ROOT is the folder holding include/,
# src/ and tests/ (the current source folder unless given).
# With TOPICS the module is split into one subfolder per topic, each laid out
# like a module of its own (TOPIC/include, TOPIC/src, TOPIC/tests), and still
# built as one library and one test executable. Each test file's
# VORLO_TEST_DATA_DIR is its own folder's tests/data.
#
# The test program is a unit-test program: built only with VORLO_UNIT_TESTS
# (make test builds and runs those in the sanitizer tree alone). Test files
# named *_plain_test.cpp hold cases the sanitizers' runtime cannot run beside,
# such as a process with every descriptor taken: they form NAME_plain_tests,
# built in every tree without the sanitizers.
#
# Test files are compiled VORLO_TEST_BATCH at a time (1 = each alone): most of
# a test file's compile time is spent on the same headers (GoogleTest, the JSON
# library, the standard library), so one translation unit per batch parses them
# once. A test file therefore keeps its file-local names distinct from those of
# the other test files of its folder, and takes what they share from a header.
# A batch stays inside one folder: a shared header reads its folder's
# VORLO_TEST_DATA_DIR once per unit. Sixteen files to a unit cost about three
# quarters of eight, and 64 (a folder's files in one unit, but for the largest
# folders) a tenth less again under the sanitizers.
set(VORLO_TEST_BATCH 64 CACHE STRING "Test files compiled as one translation unit (1 = each alone)")

# Product sources are compiled VORLO_UNITY_BATCH at a time (1 = each alone),
# for the same reason: a typical source spends most of its compile on the
# headers it includes. A source file therefore keeps its file-local names
# distinct from those of the other sources of its library; one that cannot
# share a unit is marked SKIP_UNITY_BUILD_INCLUSION with the reason. At 64 a
# library is one or two units, which costs a fifth less than sixteen to a
# unit; while editing one source, -DVORLO_UNITY_BATCH=1 rebuilds it alone.
set(VORLO_UNITY_BATCH 64 CACHE STRING "Product sources compiled as one translation unit (1 = each alone)")

# vorlo_unity(TARGET...): compiles each TARGET's sources in batches.
function(vorlo_unity)
  if(VORLO_UNITY_BATCH GREATER 1)
    set_target_properties(${ARGN} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VORLO_UNITY_BATCH})
  endif()
endfunction()

# vorlo_test_program(TARGET...): TARGET is a test program or other test-side
# code (a stand-in, the tests' support library), its own sources the tests'
# code. That code is over half of what the sanitizer tree compiles and finds
# the same faults at any level, so it is compiled at the cheapest one: -Og,
# which costs under half of -O2, and under the sanitizers -O0, where -Og's
# passes over the instrumented bodies cost more than they save. Under the
# sanitizers it is checked for memory faults only: the undefined-behaviour
# checks nearly double its compile time and are the product's to carry. The
# product libraries it links keep the tree's level and every check, so the
# product is tested as it is built.
function(vorlo_test_program)
  foreach(target ${ARGN})
    if(VORLO_SANITIZE)
      target_compile_options(${target} PRIVATE -O0 -fno-sanitize=undefined)
    else()
      target_compile_options(${target} PRIVATE -Og)
    endif()
  endforeach()
endfunction()

# vorlo_test_batches(PREFIX OUT_VAR DIR FILE... [DIR FILE...]): writes one
# source per batch of FILE that includes them in turn, each FILE seeing the
# VORLO_TEST_DATA_DIR of the DIR before it, and sets OUT_VAR to those sources.
# A DIR is told from a FILE by its ending: every FILE ends in .cpp.
function(vorlo_test_batches prefix out)
  set(batches)
  set(body "")
  set(count 0)
  set(index 0)
  set(data_dir "")
  set(body_dir "")
  foreach(item ${ARGN})
    if(NOT item MATCHES "[.]cpp$")
      set(data_dir ${item})
      continue()
    endif()
    if(NOT data_dir STREQUAL body_dir)
      string(APPEND body "#undef VORLO_TEST_DATA_DIR\n#define VORLO_TEST_DATA_DIR \"${data_dir}\"\n")
      set(body_dir ${data_dir})
    endif()
    string(APPEND body "#include \"${item}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL VORLO_TEST_BATCH)
      _vorlo_write_batch()
    endif()
  endforeach()
  if(count GREATER 0)
    _vorlo_write_batch()
  endif()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

macro(_vorlo_write_batch)
  set(batch ${CMAKE_CURRENT_BINARY_DIR}/test_batches/${prefix}_${index}.cpp)
  file(CONFIGURE OUTPUT ${batch} CONTENT "// Generated: test files compiled together.\n${body}" @ONLY)
  # A type of a test file's unnamed namespace used by a test class is only
  # suspect in a real header; here every test file is included like one.
  set_source_files_properties(${batch} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  list(APPEND batches ${batch})
  set(body "")
  set(body_dir "")
  set(count 0)
  math(EXPR index "${index} + 1")
endmacro()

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
  set(plain_tests)
  set(plain_includes)
  set(topic 0)
  foreach(root ${roots})
    file(GLOB_RECURSE root_srcs CONFIGURE_DEPENDS ${root}/src/*.cpp)
    list(APPEND srcs ${root_srcs})
    list(APPEND includes ${root}/include)
    list(APPEND privates ${root}/src)
    file(GLOB root_tests CONFIGURE_DEPENDS ${root}/tests/*_test.cpp)
    set(root_plain ${root_tests})
    list(FILTER root_plain INCLUDE REGEX "_plain_test[.]cpp$")
    list(FILTER root_tests EXCLUDE REGEX "_plain_test[.]cpp$")
    if(root_plain)
      set_property(SOURCE ${root_plain} APPEND PROPERTY COMPILE_DEFINITIONS
                   VORLO_TEST_DATA_DIR="${root}/tests/data")
      list(APPEND plain_tests ${root_plain})
      list(APPEND plain_includes ${root}/tests)
    endif()
    if(root_tests)
      if(VORLO_TEST_BATCH GREATER 1)
        list(SORT root_tests)
        vorlo_test_batches(${name}_${topic} batches ${root}/tests/data ${root_tests})
        list(APPEND tests ${batches})
      else()
        set_property(SOURCE ${root_tests} APPEND PROPERTY COMPILE_DEFINITIONS
                     VORLO_TEST_DATA_DIR="${root}/tests/data")
        list(APPEND tests ${root_tests})
      endif()
      list(APPEND test_includes ${root}/tests)
    endif()
    math(EXPR topic "${topic} + 1")
  endforeach()

  if(srcs)
    add_library(${name} STATIC ${srcs})
    vorlo_unity(${name})
    target_include_directories(${name} PUBLIC ${includes} PRIVATE ${privates})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${includes})
    set(scope INTERFACE)
  endif()
  target_link_libraries(${name} ${scope} ${M_DEPS})

  if(tests AND VORLO_UNIT_TESTS)
    _vorlo_module_tests(${name}_tests ${name} "${tests}" "${test_includes}" ${M_TEST_DEPS})
  endif()
  # The cases the sanitizers cannot run beside: a tree without them builds
  # these whether or not it builds the unit tests.
  if(plain_tests AND NOT VORLO_SANITIZE)
    _vorlo_module_tests(${name}_plain_tests ${name} "${plain_tests}" "${plain_includes}" ${M_TEST_DEPS})
  endif()
endfunction()

# _vorlo_module_tests(TARGET LIBRARY SOURCES INCLUDES TEST_DEP...): one of a
# module's GoogleTest programs, linking the module's library and its TEST_DEPS.
function(_vorlo_module_tests target library sources includes)
  add_executable(${target} ${sources})
  vorlo_test_program(${target})
  target_include_directories(${target} PRIVATE ${includes})
  target_link_libraries(${target} PRIVATE ${library} ${ARGN} GTest::gtest_main Threads::Threads)
  vorlo_discover_tests(${target} PROPERTIES TIMEOUT 300)
endfunction()
