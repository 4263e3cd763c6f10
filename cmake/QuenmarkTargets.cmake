# quenmark_module(NAME SOURCES ... DEPS ...): one static library per module folder,
# so a module's tests link only what they use.
function(quenmark_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(quenmark_${name} STATIC ${M_SOURCES})
  target_include_directories(quenmark_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}
                                                     ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(quenmark_${name} PUBLIC ${M_DEPS})
  quenmark_warnings(quenmark_${name})
endfunction()

function(quenmark_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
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
