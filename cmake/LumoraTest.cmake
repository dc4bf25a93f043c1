# lumora_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable per library folder; every test case becomes its own CTest entry so
# that ctest -j runs them in parallel.
find_package(GTest REQUIRED)
include(GoogleTest)

function(lumora_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  lumora_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                        Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
