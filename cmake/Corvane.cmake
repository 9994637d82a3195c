# Helpers shared by every package's CMakeLists.

# corvane_test(<name> SOURCES <files...> LIBS <targets...> [FIXTURES <fixtures...>] [PREFIX <text>]
#              [RESOURCE_LOCK <locks...>])
# Builds one GoogleTest binary and registers each of its tests with CTest.
# FIXTURES names the CTest fixtures (test peers) the tests need started first.
# PREFIX is put before each CTest name ("snmpx." gives "snmpx.Suite.Test").
# RESOURCE_LOCK names resources the tests hold alone (a fixed port of a peer).
# The binary (and the listing of its tests) runs under
# CMAKE_CROSSCOMPILING_EMULATOR when the caller sets one, else in a network
# namespace of its own with only loopback (testing/netns/isolated.sh): a test
# reaches 127.0.0.0/8 and the namespaces it makes, never the host's network.
# Tests of FIXTURES run beside the fixture's peers, which listen on the
# host's loopback; they dial only those peers' addresses.
function(corvane_test name)
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS;FIXTURES;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND NOT T_FIXTURES)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR "bash;${PROJECT_SOURCE_DIR}/testing/netns/isolated.sh;--")
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Header-only test helpers of testing/ ("testing/tempdir.h").
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set(props ENVIRONMENT "CORVANE_PEERS_DIR=${CORVANE_PEERS_DIR}")
  gtest_discover_tests(${name}
    TEST_PREFIX "${T_PREFIX}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
  # Fixtures and locks are lists, which the discovery script would split
  # into separate words: set them from a script of our own that ctest
  # includes after the discovered tests.
  if(T_FIXTURES OR T_RESOURCE_LOCK)
    set(extra "")
    if(T_FIXTURES)
      string(APPEND extra " FIXTURES_REQUIRED [==[${T_FIXTURES}]==]")
    endif()
    if(T_RESOURCE_LOCK)
      string(APPEND extra " RESOURCE_LOCK [==[${T_RESOURCE_LOCK}]==]")
    endif()
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_extra_props.cmake")
    file(WRITE "${script}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${extra})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# corvane_fuzz(<name> SOURCES <files...> LIBS <targets...> [SEEDS <files or folders...>] [DICT <file>])
# A libFuzzer target, built only in the clang configuration with CORVANE_FUZZ
# on (scripts/fuzz.sh builds the target corvane_fuzz and runs every binary
# it puts in <build>/fuzz). SEEDS are copied to <build>/fuzz/<name>.seeds
# (a folder's files, not its subfolders) and DICT to <build>/fuzz/<name>.dict;
# fuzz.sh starts the target from those seeds with that dictionary.
function(corvane_fuzz name)
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "DICT" "SOURCES;LIBS;SEEDS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  set(seeds_dir "${CMAKE_BINARY_DIR}/fuzz/${name}.seeds")
  foreach(seed IN LISTS F_SEEDS)
    get_filename_component(seed "${seed}" ABSOLUTE)
    if(IS_DIRECTORY "${seed}")
      file(GLOB seed_files LIST_DIRECTORIES false "${seed}/*")
      list(FILTER seed_files EXCLUDE REGEX "\\.dict$")
    else()
      set(seed_files "${seed}")
    endif()
    if(seed_files)
      file(COPY ${seed_files} DESTINATION "${seeds_dir}")
    endif()
  endforeach()
  if(F_DICT)
    get_filename_component(dict "${F_DICT}" ABSOLUTE)
    configure_file("${dict}" "${CMAKE_BINARY_DIR}/fuzz/${name}.dict" COPYONLY)
  endif()
  if(NOT TARGET corvane_fuzz)
    add_custom_target(corvane_fuzz)
  endif()
  add_dependencies(corvane_fuzz ${name})
endfunction()
