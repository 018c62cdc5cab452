# One way to declare a package library, its test and its benchmark.
#
#   km_library(NAME toolkit_op SOURCES ops.cc ... DEPS km::base ...)
#   km_test(NAME toolkit_op_test SOURCES ops_test.cc DEPS km::toolkit_op)
#   km_benchmark(NAME toolkit_op_bench SOURCES ops_bench.cc DEPS km::toolkit_op)
#
# Include paths are rooted at the repository: #include "toolkit/op/op.h".
# DEPS may name package targets or imported targets (PkgConfig::HARFBUZZ).

function(km_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
    target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()
  # Dependents name the package as km::NAME, so that a package that is not in
  # the build fails at configure time instead of at link time.
  add_library(km::${ARG_NAME} ALIAS ${ARG_NAME})
  set_property(GLOBAL APPEND PROPERTY KM_LIBRARIES ${ARG_NAME})
endfunction()

function(km_test)
  if(NOT KM_TESTS)
    return()
  endif()
  # Each test case of the program is a CTest test of its own.
  #   SERIAL      the cases run alone, for those that read back what the X
  #               server shows of their windows, which another test's window
  #               could cover;
  #   LABELS      one label for every case;
  #   PROPERTIES  further CTest properties, as name-value pairs, each value a
  #               single word (PROCESSORS 2 TIMEOUT 300).
  # The `test_properties` test checks that every case of a SERIAL program is run
  # alone.
  cmake_parse_arguments(ARG "SERIAL" "NAME" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The properties travel as one flat list of names and values: an empty
  # value or a list would shift every name after it into a value's place.
  set(properties ${ARG_PROPERTIES})
  list(LENGTH ARG_LABELS labels)
  if(labels GREATER 1)
    message(FATAL_ERROR "km_test(${ARG_NAME}): one label at most, not ${ARG_LABELS}")
  elseif(labels EQUAL 1)
    list(APPEND properties LABELS ${ARG_LABELS})
  endif()
  if(ARG_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
    set_property(GLOBAL APPEND PROPERTY KM_SERIAL_TESTS ${ARG_NAME})
  endif()
  set(discover)
  if(properties)
    set(discover PROPERTIES ${properties})
  endif()
  # A value-parametrized case is named by its instance's own name alone
  # (Suite/Test.Case/name), without the value that gtest prints after it.
  gtest_discover_tests(${ARG_NAME}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    ${discover})
endfunction()

function(km_benchmark)
  if(NOT KM_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

include(GoogleTest)

# A test that compiles every header of the project on its own, each in a
# translation unit that includes nothing else, so that no header leans on what
# its includers happened to include first. Call once, after every package.
function(km_header_test)
  if(NOT KM_TESTS)
    return()
  endif()
  km_sources(headers --headers)
  # Test support that takes the path of a library its own test target builds.
  list(REMOVE_ITEM headers converter/engine_test_support.h)
  # One test a package (a toolkit package with its subpackages), so that
  # CTest spreads them over the cores and each stays short.
  set(sources)
  set(groups)
  foreach(header IN LISTS headers)
    string(MAKE_C_IDENTIFIER ${header} name)
    set(source ${PROJECT_BINARY_DIR}/header_alone/${name}.cc)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n#include \"${header}\"\n")
    list(APPEND sources ${source})
    string(REGEX MATCH "^(toolkit/[^/.]+|[^/]+)" group ${header})
    string(MAKE_C_IDENTIFIER ${group} group)
    list(APPEND groups ${group})
    list(APPEND group_${group} ${source})
  endforeach()
  # The object library puts each source's command in compile_commands.json,
  # which the tests compile by; building it checks every header at once.
  add_library(km_header_alone OBJECT EXCLUDE_FROM_ALL ${sources})
  target_compile_options(km_header_alone PRIVATE -fsyntax-only)
  get_property(libraries GLOBAL PROPERTY KM_LIBRARIES)
  target_link_libraries(km_header_alone PRIVATE ${libraries} GTest::gtest GTest::gmock)
  # Each test takes a bounded share of the cores, and tells CTest how many
  # so that `ctest -j` counts them.
  set(KM_HEADER_TEST_JOBS 2 CACHE STRING "Compilers each headers test runs at once")
  km_test_jobs(jobs ${KM_HEADER_TEST_JOBS})
  list(REMOVE_DUPLICATES groups)
  foreach(group IN LISTS groups)
    list(LENGTH group_${group} count)
    set(group_jobs ${jobs})
    if(count LESS group_jobs)
      set(group_jobs ${count})
    endif()
    list(JOIN group_${group} "\n" lines)
    set(list ${PROJECT_BINARY_DIR}/header_alone/${group}.list)
    file(CONFIGURE OUTPUT ${list} CONTENT "${lines}\n")
    add_test(NAME headers_stand_alone_${group}
             COMMAND ${CMAKE_COMMAND} -E env KM_HEADER_JOBS=${group_jobs}
                     ${PROJECT_SOURCE_DIR}/scripts/check-headers.sh ${PROJECT_BINARY_DIR} ${list})
    set_tests_properties(headers_stand_alone_${group} PROPERTIES PROCESSORS ${group_jobs})
  endforeach()
endfunction()

# Sets VAR to JOBS, or to the number of cores this process may run on when
# that is smaller (nproc: a run under taskset has fewer than the machine).
function(km_test_jobs VAR JOBS)
  execute_process(COMMAND nproc OUTPUT_VARIABLE cores OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed)
  if(failed OR NOT cores MATCHES "^[0-9]+$")
    cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  if(JOBS GREATER cores)
    set(JOBS ${cores})
  endif()
  set(${VAR} ${JOBS} PARENT_SCOPE)
endfunction()

# Sets VAR to the project's sources that scripts/sources.sh lists with
# OPTIONS (--units, --headers...), the one list that every check reads, as
# paths from the top of the tree. A source added or removed later in a
# folder that holds sources makes the build configure again.
function(km_sources VAR)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/sources.sh ${ARGN} ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE out RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "scripts/sources.sh ${ARGN} failed: ${failed}")
  endif()
  string(REGEX REPLACE "\n$" "" out "${out}")
  string(REPLACE "\n" ";" out "${out}")
  # The files of the folders that hold sources, globbed only so that CMake
  # looks at them again before each build.
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/sources.sh ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE all)
  string(REGEX MATCHALL "(^|\n)[^/\n]+/" tops "${all}")
  list(TRANSFORM tops REPLACE "^\n" "")
  list(REMOVE_DUPLICATES tops)
  list(TRANSFORM tops PREPEND ${PROJECT_SOURCE_DIR}/)
  list(TRANSFORM tops APPEND *)
  file(GLOB_RECURSE ignored CONFIGURE_DEPENDS ${tops})
  set(${VAR} ${out} PARENT_SCOPE)
endfunction()
