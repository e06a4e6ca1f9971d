# store_module(NAME SOURCES ... DEPS ...): one static library per module.
function(store_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# Every test executable reuses one precompiled header of the test framework
# and the standard headers most tests include.
add_library(store_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(store_test_pch PRIVATE GTest::gmock GTest::gtest)
target_precompile_headers(store_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h>
  <chrono> <functional> <map> <memory> <mutex> <optional> <set> <string> <thread> <vector>)

# store_test(NAME SOURCES ... DEPS ... [INTEGRATION] [TIMEOUT n]): a GoogleTest
# executable. Integration tests (processes, buses, servers) are left out when
# STORE_UNIT_ONLY is set.
function(store_test name)
  cmake_parse_arguments(T "INTEGRATION" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(T_INTEGRATION AND STORE_UNIT_ONLY)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM store_test_pch)
  if(T_INTEGRATION)
    set(label integration)
  else()
    set(label unit)
  endif()
  # NO_PRETTY_VALUES: a value-parameterized test is named by its name
  # generator alone, not followed by the bytes of its parameter.
  # DISCOVERY_TIMEOUT: listing the tests of a sanitized executable can take
  # more than the default 5 s on a loaded machine, and ctest then fails.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${label} TIMEOUT ${T_TIMEOUT}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()
