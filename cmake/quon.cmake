# Helpers shared by every component folder.
#
# A component keeps its public headers in include/, its sources in src/ and its GoogleTest suites in
# tests/*_test.cpp. The globs re-run on every build, so adding a file needs no edit here.

include(GoogleTest)

# quon_library(<target> [DEPS <targets...>])
function(quon_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# quon_tests(<target> [DEPS <targets...>] [LABELS <labels...>] [PROPERTIES <ctest properties...>])
# Builds tests/*_test.cpp into one executable and registers each test case with ctest.
function(quon_tests target)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources OR NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} quon_test_support GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
      QUON_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUON_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  set(props LABELS "${ARG_LABELS}")
  if(ARG_PROPERTIES)
    list(APPEND props ${ARG_PROPERTIES})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# quon_pulse_tests(<target> [DIR <folder>] [LAUNCHER <program>] [DEPS <targets...>])
# Builds tests/pulse/*_test.cpp (or <folder>/*_test.cpp) into one executable whose tests talk to the private
# PulseAudio daemon that platform/'s fixture pulse_rig starts (scripts/audio-rig); platform/tests/pulse/
# support.h is on the include path. The tests are labelled pulse and run as quon_on_pulse_rig says. With
# LAUNCHER, discovery and every test run through it (e.g. scripts/with-display).
function(quon_pulse_tests target)
  cmake_parse_arguments(ARG "" "DIR;LAUNCHER" "DEPS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/pulse)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT sources OR NOT BUILD_TESTING OR NOT TARGET quon_platform_pulse_tests)
    return()
  endif()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                               ${PROJECT_SOURCE_DIR}/platform/tests/pulse)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} quon_platform_pulse quon_test_support GTest::gtest
                        GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
      QUON_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUON_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  if(ARG_LAUNCHER)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${ARG_LAUNCHER})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS pulse)
  quon_on_pulse_rig(${target})
endfunction()

# The private PulseAudio daemon (scripts/audio-rig) that every test labelled pulse talks to. Each build
# folder has its own, so presets run one after the other never share a daemon.
set(QUON_PULSE_RIG_DIR ${CMAKE_BINARY_DIR}/pulse-rig)
set(QUON_PULSE_RIG_ENV PULSE_SERVER=unix:${QUON_PULSE_RIG_DIR}/run/native
    PULSE_RUNTIME_PATH=${QUON_PULSE_RIG_DIR}/run PULSE_STATE_PATH=${QUON_PULSE_RIG_DIR}/state
    PULSE_CLIENTCONFIG=${QUON_PULSE_RIG_DIR}/client.conf)

# quon_pulse_rig_fixture(): the tests that start and stop the rig around every test that needs it (once).
function(quon_pulse_rig_fixture)
  add_test(NAME pulse_rig_start COMMAND ${PROJECT_SOURCE_DIR}/scripts/audio-rig start ${QUON_PULSE_RIG_DIR})
  add_test(NAME pulse_rig_stop COMMAND ${PROJECT_SOURCE_DIR}/scripts/audio-rig stop ${QUON_PULSE_RIG_DIR})
  set_tests_properties(pulse_rig_start PROPERTIES FIXTURES_SETUP pulse_rig LABELS pulse)
  set_tests_properties(pulse_rig_stop PROPERTIES FIXTURES_CLEANUP pulse_rig LABELS pulse)
endfunction()

# quon_on_pulse_rig(<target> | TESTS <names...>): the tests (of a GoogleTest executable whose tests
# gtest_discover_tests finds, or named ones) need the rig, talk to it and run one at a time: they play into
# and change the daemon's shared devices (the default sink among them), which tests running beside them
# would disturb and notice.
function(quon_on_pulse_rig)
  cmake_parse_arguments(ARG "" "" "TESTS" ${ARGN})
  if(ARG_TESTS)
    set_tests_properties(${ARG_TESTS} PROPERTIES FIXTURES_REQUIRED pulse_rig RUN_SERIAL TRUE
                         ENVIRONMENT "${QUON_PULSE_RIG_ENV}")
    return()
  endif()
  set(target ${ARGV0})
  # The discovered names are known only when ctest runs; this file runs after the discovery's own.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_rig.cmake
       "if(${target}_TESTS)\n"
       "  set_tests_properties(\${${target}_TESTS} PROPERTIES\n"
       "    FIXTURES_REQUIRED pulse_rig RUN_SERIAL TRUE ENVIRONMENT \"${QUON_PULSE_RIG_ENV}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}_rig.cmake)
endfunction()
