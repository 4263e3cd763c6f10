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

# quenmark_test(NAME SOURCES ... DEPS ... [PORT_LOCK] [TIMEOUT s] [LABELS ...]):
# a GoogleTest executable whose cases ctest runs one by one. PORT_LOCK keeps every test that
# binds the engine port apart from the others.
function(quenmark_test name)
  cmake_parse_arguments(T "PORT_LOCK" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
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
  if(T_PORT_LOCK)
    list(APPEND props RESOURCE_LOCK engine_port_47241)
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
