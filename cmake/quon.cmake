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
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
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
# support.h is on the include path. The tests are labelled pulse and run one at a time: they play into and
# change the daemon's shared devices (the default sink among them), which tests running beside them would
# disturb and notice. With LAUNCHER, discovery and every test run through it (e.g. scripts/with-display).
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
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} quon_platform_pulse GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
      QUON_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUON_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  if(ARG_LAUNCHER)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${ARG_LAUNCHER})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS pulse RUN_SERIAL TRUE)
  # The discovered names are known only when ctest runs; this file runs after the discovery's own.
  set(rig ${CMAKE_BINARY_DIR}/pulse-rig)
  set(rig_env PULSE_SERVER=unix:${rig}/run/native PULSE_RUNTIME_PATH=${rig}/run PULSE_STATE_PATH=${rig}/state
      PULSE_CLIENTCONFIG=${rig}/client.conf)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_rig.cmake
       "if(${target}_TESTS)\n"
       "  set_tests_properties(\${${target}_TESTS} PROPERTIES\n"
       "    FIXTURES_REQUIRED pulse_rig ENVIRONMENT \"${rig_env}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}_rig.cmake)
endfunction()
