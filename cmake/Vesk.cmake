# Build conventions shared by every folder.

set(VESK_WARNINGS -Wall -Wextra -Wshadow -Wformat=2 -Werror)
add_compile_options(${VESK_WARNINGS})
# Tables (configuration keys and options) use designated initialisers that
# leave unused fields zero, which GCC's -Wextra would reject.
add_compile_options(-Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports std::string concatenation in optimised builds as an
  # overlapping memcpy (a known false positive of its -Wrestrict).
  add_compile_options(-Wno-restrict)
endif()

if(VESK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

if(VESK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VESK_FUZZ needs clang (configure with CXX=clang++ CC=clang)")
  endif()
  # Coverage instrumentation everywhere, so the fuzzers see inside the libraries.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

set(VESK_PYTHON /usr/bin/python3 CACHE FILEPATH "Debian's Python, which has python3-pexpect")

# vesk_program(NAME SOURCES... LIBS...): a terminal program, built into a
# .libs folder so that it finds the configuration files one level up.
function(vesk_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/.libs)
endfunction()

# vesk_gtest(NAME SOURCES... LIBS... [LABELS...] [SERIAL]): one GoogleTest
# binary, registered as one ctest test.
function(vesk_gtest name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main
                        GTest::gmock Threads::Threads)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GoogleTest's macros trip GCC's -Wshadow (the parameter-name lambda of
    # INSTANTIATE_TEST_SUITE_P) and -Wdangling-else (ASSERT_* under an if).
    target_compile_options(${name} PRIVATE -Wno-shadow -Wno-dangling-else)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "unit;${T_LABELS}")
  if(T_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# vesk_script_test(NAME SCRIPT [ARGS...] [ENV...] [SERIAL]): an end-to-end
# test written in Python (unittest), run with Debian's interpreter.  The
# script gets the build tree in VESK_BUILD_DIR and the source tree in
# VESK_SOURCE_DIR.
function(vesk_script_test name script)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "ARGS;ENV;LABELS;DEPENDS" ${ARGN})
  add_test(NAME ${name}
           COMMAND ${VESK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/${script} ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "e2e;${T_LABELS}"
    ENVIRONMENT "VESK_BUILD_DIR=${CMAKE_BINARY_DIR};VESK_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1;${T_ENV}")
  if(T_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# vesk_fuzzer(NAME SOURCES... LIBS... [CORPUS dir]): a libFuzzer target
# (LLVMFuzzerTestOneInput).  With VESK_FUZZ it is a real fuzzer that ctest
# runs for VESK_FUZZ_SECONDS on a copy of its seed corpus; without it, a
# plain program that replays the seed corpus, so the target always builds
# and its seeds always run.
function(vesk_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(VESK_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  if(F_CORPUS)
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS})
  else()
    set(seeds "")
  endif()
  if(VESK_FUZZ)
    add_test(NAME ${name}
             COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}> -DWORK=${work}
                     -DSEEDS=${seeds} -DSECONDS=${VESK_FUZZ_SECONDS}
                     -P ${PROJECT_SOURCE_DIR}/cmake/run_fuzzer.cmake)
  else()
    add_test(NAME ${name} COMMAND ${name} ${seeds})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()

# vesk_benchmark(NAME SOURCES... LIBS...): a Google Benchmark program.
function(vesk_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
