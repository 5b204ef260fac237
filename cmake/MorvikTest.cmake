# morvik_add_test(NAME SOURCES src... [LIBS lib...] [LABELS label...])
# Builds one GoogleTest binary and registers its cases with CTest.
# Label "concurrency" marks tests that also run under ThreadSanitizer;
# label "e2e" marks tests that start real processes in the simulated device.
include(GoogleTest)
function(morvik_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(props TIMEOUT 300 ENVIRONMENT "MORVIK_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
