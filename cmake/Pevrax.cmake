# Precompiled headers: the third-party headers that nearly every file includes (the JSON
# library, fmt, GoogleTest) are parsed once per build instead of once per file. Two headers,
# made by the targets below and reused by the rest: one for the libraries and one for the test
# code. The test code's is always made; the libraries' only with PEVRAX_PCH (CMakeLists.txt).
set(PEVRAX_PCH_HEADERS <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory>
    <optional> <string> <string_view> <utility> <vector> <fmt/format.h> <nlohmann/json.hpp>)
set(PEVRAX_PCH_TEST_HEADERS ${PEVRAX_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)

# The test code (the test programs and the helpers under tests/) is not optimised in the
# optimised builds: code generation at -O2 is half of its build time, and what it tests, the
# program's own libraries, keeps the build's optimisation. With it the test code's precompiled
# header is safe in the developer build too: g++ 12 loses the warning suppressions of the
# standard headers in a precompiled header, which shows only in the optimiser's checks
# (-Warray-bounds at -O2, as errors).
set(PEVRAX_TEST_OPTIMIZATION $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O0>)

# pevrax_precompiled_headers(): the targets that make the precompiled headers.
function(pevrax_precompiled_headers)
  set(src ${PROJECT_BINARY_DIR}/pevrax_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Makes the precompiled headers.\n")
  add_library(pevrax_pch_test OBJECT ${src})
  target_link_libraries(pevrax_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
  target_compile_options(pevrax_pch_test PRIVATE ${PEVRAX_TEST_OPTIMIZATION})
  target_precompile_headers(pevrax_pch_test PRIVATE ${PEVRAX_PCH_TEST_HEADERS})
  if(PEVRAX_PCH)
    add_library(pevrax_pch OBJECT ${src})
    target_link_libraries(pevrax_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    target_precompile_headers(pevrax_pch PRIVATE ${PEVRAX_PCH_HEADERS})
  endif()
endfunction()

# pevrax_precompiled(<target> [TEST]): <target> compiles with the libraries' (or the test
# code's) precompiled header; TEST also gives it the test code's optimisation. It links what
# the header was made with, so that the definitions its users see (FMT_SHARED,
# GTEST_HAS_PTHREAD) are those it was made with.
function(pevrax_precompiled target)
  cmake_parse_arguments(P "TEST" "" "" ${ARGN})
  if(P_TEST)
    target_compile_options(${target} PRIVATE ${PEVRAX_TEST_OPTIMIZATION})
    target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
    target_precompile_headers(${target} REUSE_FROM pevrax_pch_test)
  elseif(PEVRAX_PCH)
    target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    target_precompile_headers(${target} REUSE_FROM pevrax_pch)
  endif()
endfunction()

# pevrax_module(<target> DEPS <libs...> TEST_DEPS <libs...>)
# One static library per folder from its *.cpp files; the folder's *_test.cpp files
# become one GoogleTest executable registered with CTest.
function(pevrax_module target)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
    if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/tests(/|$)")
      pevrax_precompiled(${target} TEST)
    else()
      pevrax_precompiled(${target})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  if(tests)
    pevrax_test(${target}_test SOURCES ${tests} DEPS ${target} ${M_TEST_DEPS})
  endif()
endfunction()

# pevrax_test(<name> SOURCES <files...> DEPS <libs...>)
function(pevrax_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  pevrax_precompiled(${name} TEST)
  # Labelled with the executable's name, so that `ctest -L` can pick executables. The time
  # limit only catches hangs: a test of 30 s took 290 s on a machine at load 40.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 900 LABELS ${name})
endfunction()

# pevrax_embed(<target> NAMESPACE <ns> ROOT <dir> PREFIX <path>)
# Compiles every file below ROOT into the library <target>, which defines
# pevrax::embedded::<ns>() returning the files as a util::EmbeddedFS keyed "<PREFIX>/<relative path>".
# A missing ROOT gives an empty tree, so the build works before the web UI is built.
function(pevrax_embed target)
  cmake_parse_arguments(E "" "NAMESPACE;ROOT;PREFIX" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${E_ROOT}/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT=${E_ROOT} -DPREFIX=${E_PREFIX} -DNS=${E_NAMESPACE} -DOUT=${out}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${E_PREFIX}")
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC pevrax_util)
endfunction()
