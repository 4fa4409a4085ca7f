# Precompiled headers. Most of a compile is parsing the same standard,
# fmt, nlohmann-json and (in tests) GoogleTest headers again; two headers
# precompiled once each (one for the packages, one for the tests) are reused
# by every package and test binary. Only headers from outside the project go
# in, so a change to our own headers rebuilds no more than before.
# The fuzz builds (clang) compile without them.
if(KELTO_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_kelto_pch_default OFF)
else()
  set(_kelto_pch_default ON)
endif()
option(KELTO_PCH "Precompile the heavy library headers once for all packages and tests"
       ${_kelto_pch_default})

set(KELTO_PCH_HEADERS
    <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <set> <string> <string_view> <thread> <utility> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)

if(KELTO_PCH)
  # A precompiled header holds only for files compiled with the same
  # predefined macros; -pthread (_REENTRANT) reaches most files through the
  # libraries they link, so every file gets it.
  add_compile_options(-pthread)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # Behind a precompiled header, g++ 12 no longer keeps its false
    # overflow warnings about libstdc++'s own std::string copies (as with
    # -Wrestrict above) inside the library headers, so they would fail the
    # build wherever a concatenation is inlined.
    add_compile_options(-Wno-stringop-overflow)
  endif()
endif()
if(KELTO_PCH AND KELTO_CCACHE_USED)
  # Lets ccache see which precompiled header a file uses.
  add_compile_options(-fpch-preprocess)
endif()

if(KELTO_PCH)
  add_library(kelto_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cc)
  target_link_libraries(kelto_pch PRIVATE kelto_fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(kelto_pch PRIVATE ${KELTO_PCH_HEADERS})
  if(KELTO_TESTS)
    add_library(kelto_pch_test STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cc)
    target_link_libraries(kelto_pch_test PRIVATE kelto_fmt nlohmann_json::nlohmann_json Threads::Threads
                                                 GTest::gtest GTest::gmock)
    target_precompile_headers(kelto_pch_test PRIVATE ${KELTO_PCH_HEADERS} <gtest/gtest.h>
                              <gmock/gmock.h>)
  endif()
endif()

# kelto_use_pch(target [TEST]): `target` compiles with the shared headers.
function(kelto_use_pch target)
  if(NOT KELTO_PCH)
    return()
  endif()
  cmake_parse_arguments(P "TEST" "" "" ${ARGN})
  if(P_TEST)
    target_precompile_headers(${target} REUSE_FROM kelto_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM kelto_pch)
  endif()
endfunction()
