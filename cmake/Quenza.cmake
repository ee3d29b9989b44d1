# quenza_modul(<name> QUELLEN ... [HAENGT_AB ...] [TESTS ...] [TEST_HAENGT_AB ...])
# One static library per module, includes rooted at src/ ("basis/json.h"),
# and one GoogleTest binary for the module's tests.
function(quenza_modul name)
  cmake_parse_arguments(M "" "" "QUELLEN;HAENGT_AB;TESTS;TEST_HAENGT_AB" ${ARGN})
  add_library(quenza_${name} STATIC ${M_QUELLEN})
  add_library(quenza::${name} ALIAS quenza_${name})
  target_include_directories(quenza_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quenza_${name} PUBLIC ${M_HAENGT_AB} Threads::Threads)
  if(M_TESTS)
    quenza_test(${name}_test ${M_TESTS} HAENGT_AB quenza_${name} ${M_TEST_HAENGT_AB})
  endif()
endfunction()

# quenza_test(<binary> sources... HAENGT_AB libs...)
function(quenza_test name)
  cmake_parse_arguments(T "" "" "HAENGT_AB" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_HAENGT_AB} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QUENZA_QUELLEN="${PROJECT_SOURCE_DIR}")
  # Sanitizer options come from the test presets. The binary's name as label lets a preset pick
  # whole test binaries (tsan-kern).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${name})
endfunction()
