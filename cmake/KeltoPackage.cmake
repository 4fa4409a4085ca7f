# Every package includes only headers of what it depends on
# (cmake/CheckDeps.cmake). The check runs before any package compiles and
# again whenever a source file or a package's CMakeLists.txt changes.
file(GLOB_RECURSE _kelto_checked_sources CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/src/*.cc
     ${PROJECT_SOURCE_DIR}/src/*/CMakeLists.txt)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/deps-check.stamp
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/CheckDeps.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/deps-check.stamp
  DEPENDS ${_kelto_checked_sources} ${PROJECT_SOURCE_DIR}/cmake/CheckDeps.cmake
  COMMENT "Checking package dependencies"
  VERBATIM)
add_custom_target(kelto_deps_check DEPENDS ${PROJECT_BINARY_DIR}/deps-check.stamp)

# A package's files compile together, up to eight per unit, as the tests'
# do (KELTO_TEST_UNITY below): the shared headers (nlohmann/json, fmt, the
# standard library) are parsed and instantiated once per unit rather than
# once per file, which keeps a cold build within the CI budget. Names in a
# file's anonymous namespace must be unique within its package, or the file
# is left out of the batches with SKIP_UNITY_BUILD_INCLUSION.
option(KELTO_UNITY "Compile each package's files together in batches" ON)

# kelto_package(NAME DEPS dep...): one static library per folder of src/,
# built from every .cc in it, named kelto_<NAME>, with src/ on the include
# path so headers are included as "<package>/<file>.h".
function(kelto_package name)
  cmake_parse_arguments(PKG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(kelto_${name} STATIC ${_srcs})
  target_include_directories(kelto_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(kelto_${name} PUBLIC ${PKG_DEPS})
  add_dependencies(kelto_${name} kelto_deps_check)
  if(KELTO_UNITY)
    set_target_properties(kelto_${name} PROPERTIES UNITY_BUILD ON)
  endif()
  set_property(GLOBAL APPEND PROPERTY KELTO_PACKAGES kelto_${name})
endfunction()

# Test sources are compiled with this optimisation level, whatever the build
# type: the packages they test keep the build type's, and the tests' own code
# (large, template-heavy, run once) builds a third faster at -O1 than at -O3.
set(KELTO_TEST_OPTIMIZE "-O1" CACHE STRING "Optimisation flag for test sources")

# The files of one test binary compile together, up to eight per unit, so
# that GoogleTest, nlohmann/json and the rest are parsed and instantiated once
# per unit rather than once per file (less than half the compile time). Files
# that share a folder then share a scope: helpers in anonymous namespaces need
# names unique within their folder (a helper two files need goes in a header
# of the folder or in tests/testing). A file that cannot share a scope is left
# out in its folder's CMakeLists.txt with SKIP_UNITY_BUILD_INCLUSION.
option(KELTO_TEST_UNITY "Compile each test binary's files together in batches" ON)

# kelto_test(NAME [LONG] DEPS dep...): one GoogleTest binary per
# folder of tests/, built from every .cc in it, registered with CTest as one
# entry.
function(kelto_test name)
  cmake_parse_arguments(T "LONG" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_executable(test_${name} ${_srcs})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} kelto_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(test_${name} PRIVATE ${KELTO_TEST_OPTIMIZE})
  if(KELTO_TEST_UNITY)
    set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON)
  endif()
  target_compile_definitions(test_${name} PRIVATE
    KELTO_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}"
    KELTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND test_${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
  # A fresh build has no record of how long each binary takes, and ctest
  # would start them in folder order; the LONG ones (minutes on two cores,
  # mostly waiting on the programs they drive) start first, so that a run on
  # few cores does not end waiting on one of them.
  if(T_LONG)
    set_tests_properties(${name} PROPERTIES COST 1000)
  endif()
endfunction()
