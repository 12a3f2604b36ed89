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
  # Labelled with the executable's name, so that `ctest -L` can pick executables.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 300 LABELS ${name})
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
