# uninst_add_test(<name> SOURCES ... [LIBRARIES ...] [LABELS ...] [PROPERTIES ...])
# One GoogleTest executable; each of its tests becomes a CTest test, with
# the given CTest properties (name value pairs) besides the labels.
function(uninst_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gmock GTest::gtest_main uninst_warnings)
  target_compile_definitions(${name} PRIVATE UNINST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(properties ${ARG_PROPERTIES})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(properties)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
