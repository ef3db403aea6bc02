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
  if("tsan" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY QUON_TSAN_SUITES ${target})
  endif()
endfunction()

# quon_tsan_suite(<target>): a concurrency stress suite, whose tests are labelled tsan and also run under
# ThreadSanitizer. The tsan build builds only these (the target quon_tsan_suites).
function(quon_tsan_suite target)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS tsan)
  set_property(GLOBAL APPEND PROPERTY QUON_TSAN_SUITES ${target})
endfunction()

# quon_rig_launcher(<variable> [<launcher>]): sets <variable> to a program that runs its arguments beside a
# PulseAudio daemon of their own (scripts/audio-rig private), through <launcher> when given (for example
# scripts/with-display). Tests run this way share no sound server, so they run in parallel with any other.
function(quon_rig_launcher variable)
  set(name rig-launcher)
  set(through "")
  if(ARGC GREATER 1)
    get_filename_component(launcher_name ${ARGV1} NAME)
    set(name rig-launcher-${launcher_name})
    set(through "\"${ARGV1}\" ")
  endif()
  set(path ${CMAKE_BINARY_DIR}/test-launchers/${name})
  file(CONFIGURE OUTPUT ${path} CONTENT
       "#!/bin/sh\n# Runs a test beside a PulseAudio daemon of its own.\nexec ${through}\"${PROJECT_SOURCE_DIR}/scripts/audio-rig\" private -- \"$@\"\n"
       @ONLY)
  file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
       WORLD_EXECUTE)
  set(${variable} ${path} PARENT_SCOPE)
endfunction()

# quon_pulse_tests(<target> [DIR <folder>] [LAUNCHER <program>] [DEPS <targets...>]
#                  [PROPERTIES <ctest properties...>])
# Builds tests/pulse/*_test.cpp (or <folder>/*_test.cpp) into one executable whose tests each talk to a
# PulseAudio daemon of their own (quon_rig_launcher); platform/tests/pulse/support.h is on the include path.
# The tests are labelled pulse. With LAUNCHER, every test runs through it too (e.g. scripts/with-display).
function(quon_pulse_tests target)
  cmake_parse_arguments(ARG "" "DIR;LAUNCHER" "DEPS;PROPERTIES" ${ARGN})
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
  quon_rig_launcher(launcher ${ARG_LAUNCHER})
  # Discovery runs through it too; the rig starts no daemon for a listing.
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${launcher})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS pulse ${ARG_PROPERTIES})
endfunction()
