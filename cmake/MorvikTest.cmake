# morvik_add_test(NAME SOURCES src... [LIBS lib...] [LABELS label...])
# Builds one GoogleTest binary and registers its cases with CTest.
# Label "concurrency" marks tests that also run under ThreadSanitizer;
# label "e2e" marks tests that start real processes in the simulated device.
# Without BUILD_TESTING the binary is only declared (outside "all", never
# built, no GoogleTest needed), so that folders can still refer to it.
include(GoogleTest)

# Every test binary without the "e2e" label: what a cross build compiles and
# runs under emulation (ninja morvik_unit_tests).
add_custom_target(morvik_unit_tests)

function(morvik_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT BUILD_TESTING)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(props TIMEOUT 300 ENVIRONMENT "MORVIK_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(CMAKE_CROSSCOMPILING AND "e2e" IN_LIST T_LABELS)
    # Device tests start target programs inside the simulated device, which
    # user-mode emulation cannot follow: they run on the build machine only.
    # One entry per binary keeps them listed (and out of "ctest -LE e2e")
    # without building or running them to list their cases.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props} LABELS "${T_LABELS}")
  else()
    if(MORVIK_TEST_EMULATOR)  # cross builds: see cmake/emulation
      set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${MORVIK_TEST_EMULATOR})
      if(TARGET morvik_emulated_exec)
        add_dependencies(${name} morvik_emulated_exec)
      endif()
    endif()
    # Listing the cases may run under an emulator on a busy machine.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_LIST ${name}_TESTS PROPERTIES ${props})
    if(T_LABELS)
      # The discovered cases get their labels from a script CTest reads after
      # the discovery: a list passed through PROPERTIES above would keep only
      # its first label.
      set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
      file(WRITE ${labels_script}
        "if(${name}_TESTS)\n"
        "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
        "endif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
    endif()
  endif()
  if(NOT "e2e" IN_LIST T_LABELS)
    add_dependencies(morvik_unit_tests ${name})
  endif()
endfunction()

# morvik_add_device_test(NAME SOURCES src... [LIBS lib...] [LABELS label...])
# Builds one GoogleTest binary for code that uses the device's fixed paths
# and registers it as one test that runs the whole binary inside a fresh
# simulated device (sim/morvik-sim run --). Always labelled "e2e".
function(morvik_add_device_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/sim/morvik-sim run -- $<TARGET_FILE:${name}>)
  set(labels e2e ${T_LABELS})
  set_tests_properties(${name} PROPERTIES
    LABELS "${labels}" TIMEOUT 300
    ENVIRONMENT "MORVIK_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
