# ravlon_library(NAME [LIBS ...]): one static library from the *.cpp files of
# the calling folder; its folder and src/ are on the include path.
function(ravlon_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC Threads::Threads ${ARG_LIBS})
endfunction()

# ravlon_test(NAME [LIBS ...] [LABELS ...] [PROPERTIES key value ...]
#             [LAUNCHER program]): one GoogleTest program from the *.cpp files
# of the calling folder, registered with CTest case by case. PROPERTIES go on
# every case (single values only, e.g. PROCESSORS 3 or RESOURCE_LOCK name).
# LAUNCHER runs the program (e.g. in namespaces of its own).
#
# Time limit: every case gets TIMEOUT 60 (seconds) unless PROPERTIES give
# another, e.g. PROPERTIES TIMEOUT 20 for a program of unit tests or
# TIMEOUT 120 for slow integration tests. Choose the limit from the slowest
# case in the normal build on a loaded machine (ctest prints each case's
# time) with room to spare; the sanitizer builds multiply it by
# RAVLON_TIMEOUT_SCALE (3 for address, 4 for thread). A case that hangs
# then fails at its limit instead of holding the whole run.
set(RAVLON_TEST_TIMEOUT 60)
if(RAVLON_SANITIZE STREQUAL "address")
  set(RAVLON_TIMEOUT_SCALE 3 CACHE STRING "Factor on every test's time limit")
elseif(RAVLON_SANITIZE STREQUAL "thread")
  set(RAVLON_TIMEOUT_SCALE 4 CACHE STRING "Factor on every test's time limit")
else()
  set(RAVLON_TIMEOUT_SCALE 1 CACHE STRING "Factor on every test's time limit")
endif()

# The test's TIMEOUT (from PROPERTIES, else the default) times the scale in out_var,
# and the PROPERTIES without it in props_var.
function(ravlon_test_timeout out_var props_var)
  set(timeout ${RAVLON_TEST_TIMEOUT})
  set(props ${ARGN})
  list(FIND props TIMEOUT at)
  if(NOT at EQUAL -1)
    math(EXPR value_at "${at} + 1")
    list(GET props ${value_at} timeout)
    list(REMOVE_AT props ${value_at} ${at})
  endif()
  math(EXPR timeout "${timeout} * ${RAVLON_TIMEOUT_SCALE}")
  set(${out_var} ${timeout} PARENT_SCOPE)
  set(${props_var} ${props} PARENT_SCOPE)
endfunction()

function(ravlon_test name)
  cmake_parse_arguments(ARG "" "LAUNCHER" "LIBS;LABELS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  if(ARG_LAUNCHER)
    # Runs the program, for discovery and for every test, through the launcher.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${ARG_LAUNCHER})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  # Labels go on the folder: gtest_discover_tests flattens a list-valued
  # property, so only the first label would stick. Subfolders inherit them.
  set_property(DIRECTORY APPEND PROPERTY LABELS ${ARG_LABELS})
  ravlon_test_timeout(timeout props ${ARG_PROPERTIES})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${timeout} ${props}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# ravlon_benchmark(NAME SOURCE [LIBS ...]): one Google Benchmark program.
function(ravlon_benchmark name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
