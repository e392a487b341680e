# A short run of every fuzz target as CTest tests labelled "fuzz", so a parser
# that crashes on some input fails the suite where it lands. The targets are
# built by clang in a folder of their own; without clang there is nothing to run.
find_program(QUORVEL_FUZZ_CXX NAMES clang++-16 clang++)
set(QUORVEL_FUZZ_SECONDS 4 CACHE STRING "Seconds each fuzz target runs in the test suite")
if(QUORVEL_FUZZ_CXX)
  set(fuzz_env "QUORVEL_FUZZ_BUILD=${CMAKE_BINARY_DIR}/fuzz;QUORVEL_FUZZ_CXX=${QUORVEL_FUZZ_CXX}")
  add_test(NAME fuzz_build COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz build)
  # Started first (the highest cost), so the long clang build runs beside the
  # rest of the suite instead of after it.
  set_tests_properties(fuzz_build PROPERTIES FIXTURES_SETUP fuzz_targets LABELS fuzz TIMEOUT 900
                       PROCESSORS 4 COST 100000 ENVIRONMENT "${fuzz_env}")
  file(GLOB fuzz_targets RELATIVE ${CMAKE_SOURCE_DIR}/tests/fuzz CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*/fuzz.cpp)
  foreach(target_file IN LISTS fuzz_targets)
    get_filename_component(name ${target_file} DIRECTORY)
    add_test(NAME fuzz_${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz ${QUORVEL_FUZZ_SECONDS} ${name})
    set_tests_properties(fuzz_${name} PROPERTIES FIXTURES_REQUIRED fuzz_targets LABELS fuzz TIMEOUT 300
                         COST 10000 ENVIRONMENT "${fuzz_env};QUORVEL_FUZZ_NO_BUILD=1")
  endforeach()
endif()

# Every target also built by the program's own compiler against the program's
# libraries and run once over its seeds: cheap, in the main build, and it fails
# when a target no longer builds or a seed makes it fail. The clang build above
# is the long part; its label lets a run put it last or leave it out.
set(fuzz_layer_base quorvel_base)
set(fuzz_layer_platform quorvel_platform)
set(fuzz_layer_core quorvel_core)
set(fuzz_layer_workspace quorvel_workspace)
set(fuzz_layer_dataserver quorvel_dataserver)
set(fuzz_layer_skills quorvel_skills)
set(fuzz_layer_distribution quorvel_distribution)
set(fuzz_layer_browser quorvel_browser)
set(fuzz_layer_shell quorvel_web_host)
file(GLOB fuzz_seed_targets RELATIVE ${CMAKE_SOURCE_DIR}/tests/fuzz CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*/fuzz.cpp)
foreach(target_file IN LISTS fuzz_seed_targets)
  get_filename_component(name ${target_file} DIRECTORY)
  file(STRINGS ${CMAKE_SOURCE_DIR}/tests/fuzz/${target_file} included REGEX "^#include \"[a-z0-9_]+/")
  set(libs)
  foreach(line IN LISTS included)
    string(REGEX REPLACE "^#include \"([a-z0-9_]+)/.*" "\\1" folder "${line}")
    if(NOT DEFINED fuzz_layer_${folder})
      message(FATAL_ERROR "fuzz target ${name} includes ${folder}/, which has no library here")
    endif()
    list(APPEND libs ${fuzz_layer_${folder}})
  endforeach()
  list(REMOVE_DUPLICATES libs)
  add_executable(fuzz_seeds_${name} tests/fuzz/${target_file} tests/fuzz/seed_driver.cpp)
  target_compile_options(fuzz_seeds_${name} PRIVATE ${QUORVEL_WARNINGS})
  target_link_libraries(fuzz_seeds_${name} PRIVATE ${libs})
  add_test(NAME fuzz_seeds_${name} COMMAND fuzz_seeds_${name} ${CMAKE_SOURCE_DIR}/tests/fuzz/${name}/corpus)
  set_tests_properties(fuzz_seeds_${name} PROPERTIES LABELS fuzz-seeds TIMEOUT 120)
endforeach()
