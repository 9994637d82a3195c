# Helpers shared by every package's CMakeLists.

# corvane_test(<name> SOURCES <files...> LIBS <targets...> [FIXTURES <fixtures...>])
# Builds one GoogleTest binary and registers each of its tests with CTest.
# FIXTURES names the CTest fixtures (test peers) the tests need started first.
function(corvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;FIXTURES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props ENVIRONMENT "CORVANE_PEERS_DIR=${CORVANE_PEERS_DIR}")
  if(T_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()
