# A short run of every fuzz target as CTest tests labelled "fuzz", so a parser
# that crashes on some input fails the suite where it lands. The targets are
# built by clang in a folder of their own; without clang there is nothing to run.
find_program(QUORVEL_FUZZ_CXX NAMES clang++-16 clang++)
set(QUORVEL_FUZZ_SECONDS 4 CACHE STRING "Seconds each fuzz target runs in the test suite")
if(QUORVEL_FUZZ_CXX)
  set(fuzz_env "QUORVEL_FUZZ_BUILD=${CMAKE_BINARY_DIR}/fuzz;QUORVEL_FUZZ_CXX=${QUORVEL_FUZZ_CXX}")
  add_test(NAME fuzz_build COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz build)
  set_tests_properties(fuzz_build PROPERTIES FIXTURES_SETUP fuzz_targets LABELS fuzz TIMEOUT 900
                       PROCESSORS 4 ENVIRONMENT "${fuzz_env}")
  file(GLOB fuzz_targets RELATIVE ${CMAKE_SOURCE_DIR}/tests/fuzz CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*/fuzz.cpp)
  foreach(target_file IN LISTS fuzz_targets)
    get_filename_component(name ${target_file} DIRECTORY)
    add_test(NAME fuzz_${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz ${QUORVEL_FUZZ_SECONDS} ${name})
    set_tests_properties(fuzz_${name} PROPERTIES FIXTURES_REQUIRED fuzz_targets LABELS fuzz TIMEOUT 300
                         ENVIRONMENT "${fuzz_env};QUORVEL_FUZZ_NO_BUILD=1")
  endforeach()
endif()
