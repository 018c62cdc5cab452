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
  # SERIAL: the tests run alone, for those that read back what the X server
  # shows of their windows, which another test's window could cover.
  cmake_parse_arguments(ARG "SERIAL" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${ARG_NAME}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" RUN_SERIAL ${serial})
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
  file(GLOB_RECURSE headers RELATIVE ${PROJECT_SOURCE_DIR}
       ${PROJECT_SOURCE_DIR}/base/*.h ${PROJECT_SOURCE_DIR}/converter/*.h
       ${PROJECT_SOURCE_DIR}/medialib/*.h ${PROJECT_SOURCE_DIR}/toolkit/*.h
       ${PROJECT_SOURCE_DIR}/kmconverter/*.h)
  # Test support that takes the path of a library its own test target builds.
  list(REMOVE_ITEM headers converter/engine_test_support.h)
  set(sources)
  foreach(header IN LISTS headers)
    string(MAKE_C_IDENTIFIER ${header} name)
    set(source ${PROJECT_BINARY_DIR}/header_alone/${name}.cc)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n#include \"${header}\"\n")
    list(APPEND sources ${source})
  endforeach()
  add_library(km_header_alone OBJECT EXCLUDE_FROM_ALL ${sources})
  target_compile_options(km_header_alone PRIVATE -fsyntax-only)
  get_property(libraries GLOBAL PROPERTY KM_LIBRARIES)
  target_link_libraries(km_header_alone PRIVATE ${libraries} GTest::gtest GTest::gmock)
  # The build runs beside the other tests: it takes a bounded share of the
  # cores, and tells CTest how many so that `ctest -j` counts them.
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  set(KM_HEADER_TEST_JOBS 4 CACHE STRING "Compilers the headers test runs at once")
  set(jobs ${KM_HEADER_TEST_JOBS})
  if(jobs GREATER cores)
    set(jobs ${cores})
  endif()
  add_test(NAME headers_stand_alone
           COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target km_header_alone
                   --parallel ${jobs})
  set_tests_properties(headers_stand_alone PROPERTIES PROCESSORS ${jobs})
endfunction()
