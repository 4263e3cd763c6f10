# quenmark_module(NAME SOURCES ... [DEPS ...] [PRIVATE ...]): one static library per module
# folder, so a module's tests link only what they use. DEPS are what the module's headers need
# (its users get them too), PRIVATE what only its sources need. Its own headers are found as
# "<folder>/<file>" from src/ (from the root for the folders beside src/), and other modules'
# headers only through those modules; which module may include which is checked against the
# layer table (QuenmarkLayers.cmake) before any module compiles.
set(QUENMARK_SRC_DIR ${PROJECT_SOURCE_DIR}/src)
function(quenmark_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE" ${ARGN})
  add_library(quenmark_${name} STATIC ${M_SOURCES})
  cmake_path(IS_PREFIX QUENMARK_SRC_DIR ${CMAKE_CURRENT_SOURCE_DIR} in_src)
  if(in_src)
    target_include_directories(quenmark_${name} PUBLIC ${QUENMARK_SRC_DIR})
  else()
    target_include_directories(quenmark_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  endif()
  target_link_libraries(quenmark_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE})
  quenmark_warnings(quenmark_${name})
  add_dependencies(quenmark_${name} quenmark_layers)
  if(QUENMARK_MODULE_PCH)
    quenmark_module_pch(quenmark_${name})
  endif()
endfunction()

# The fuzz build of CI compiles every module again under instrumentation; there the headers most
# module sources include (fmt and the common standard headers) are parsed once per build folder.
# Builds that ship or test the program leave it off, so that they prove each source includes
# what it uses. Clang only: with these headers first, g++ 12 reports std::string copies out of
# bounds (false -Warray-bounds and -Wstringop-overflow errors).
option(QUENMARK_MODULE_PCH "Precompile the common headers of the module libraries" OFF)
function(quenmark_module_pch target)
  if(NOT TARGET quenmark_module_pch)
    set(source ${CMAKE_BINARY_DIR}/generated/quenmark_module_pch.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled module headers are built with this file.\n")
    add_library(quenmark_module_pch STATIC ${source})
    # The definitions and -pthread some modules get from their packages, given to all alike, as
    # the precompiled header is only taken with the flags it was made with.
    target_link_libraries(quenmark_module_pch PUBLIC fmt::fmt)
    target_compile_options(quenmark_module_pch PUBLIC -pthread)
    target_precompile_headers(quenmark_module_pch PRIVATE
      <fmt/format.h> <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem> <functional>
      <map> <memory> <mutex> <optional> <span> <string> <string_view> <utility> <vector>)
    quenmark_warnings(quenmark_module_pch)
  endif()
  target_link_libraries(${target} PRIVATE quenmark_module_pch)
  target_precompile_headers(${target} REUSE_FROM quenmark_module_pch)
endfunction()

# The generated header of build settings (quenmark_build_settings.hpp), for the modules that
# read it.
add_library(quenmark_build_settings INTERFACE)
target_include_directories(quenmark_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)

# Every build checks that each include in src/, config/ and launcher/ names its own module or
# one on a lower layer; the check runs again whenever one of those files or the table changes.
file(GLOB_RECURSE quenmark_layer_sources CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.hpp ${PROJECT_SOURCE_DIR}/src/*.h
     ${PROJECT_SOURCE_DIR}/config/*.cpp ${PROJECT_SOURCE_DIR}/config/*.hpp
     ${PROJECT_SOURCE_DIR}/launcher/*.cpp ${PROJECT_SOURCE_DIR}/launcher/*.hpp)
set(quenmark_layers_stamp ${CMAKE_BINARY_DIR}/layers.checked)
add_custom_command(
  OUTPUT ${quenmark_layers_stamp}
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${quenmark_layers_stamp}
  DEPENDS ${quenmark_layer_sources} ${CMAKE_CURRENT_LIST_DIR}/QuenmarkLayers.cmake
          ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake
  COMMENT "Checking that includes go down the module layers"
  VERBATIM)
add_custom_target(quenmark_layers ALL DEPENDS ${quenmark_layers_stamp})

function(quenmark_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
endfunction()

# Test code is compiled for every change and run once: it builds without optimization, about a
# third less compiler time than -O2, while the launcher's libraries it links keep the build
# type's flags. The options follow the build type's own, so the later -O wins; the top-level
# CMakeLists.txt gives them to every folder below tests/.
set(QUENMARK_TEST_OPTIONS "-O0" CACHE STRING "Compile options of the test code (a list), after the build type's flags")

# Most of a test source's compile time goes to the same headers (gtest, json, fmt, the suites'
# fixtures), so each test program's sources compile as one unit. Off, they compile one by one,
# which shows a source that does not include what it uses. The launcher's libraries always
# compile one source at a time.
option(QUENMARK_TEST_UNITY "Compile each test program's sources as one unit" ON)
function(quenmark_test_unity target)
  if(NOT QUENMARK_TEST_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE 0)
  # g++ takes the included sources for headers and would report each test class derived from a
  # fixture in an anonymous namespace; the unit is the only one that sees them.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# quenmark_test(NAME SOURCES ... DEPS ... [PORT_LOCK] [TIMEOUT s] [COST n] [LABELS ...]):
# a GoogleTest executable whose cases ctest runs one by one. PORT_LOCK keeps every test that
# binds the engine port apart from the others. COST puts slow cases first, so that they do not
# run alone at the end of a parallel run. Labels: the folder below tests/ (`ctest -L '^core$'`),
# the given ones, `engine` with PORT_LOCK, and `unit` for the quick rest (no engine port, no
# windows).
function(quenmark_test name)
  cmake_parse_arguments(T "PORT_LOCK" "TIMEOUT;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${CMAKE_BINARY_DIR}/generated)
  target_compile_definitions(${name} PRIVATE QUENMARK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             QUENMARK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  quenmark_warnings(${name})
  quenmark_test_unity(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(labels ${folder} ${T_LABELS})
  if(T_PORT_LOCK)
    list(APPEND props RESOURCE_LOCK engine_port_47241)
    list(APPEND labels engine)
  elseif(NOT "desktop" IN_LIST T_LABELS)
    list(APPEND labels unit)
  endif()
  # Without a measured cost (ctest keeps one per build folder after a run), the engine port's
  # cases, which run one after another, and the windowed ones start before the quick rest.
  if(NOT T_COST AND T_PORT_LOCK)
    set(T_COST 100)
  elseif(NOT T_COST AND "desktop" IN_LIST T_LABELS)
    set(T_COST 50)
  endif()
  if(T_COST)
    list(APPEND props COST ${T_COST})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # gtest_discover_tests passes a single value per property; the labels are set on the
  # discovered cases by a file ctest reads after the list of cases.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_file} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()
