# How every test of the tree is registered with CTest: a GoogleTest program with zelmar_add_gtest, any other command
# with zelmar_add_test. Both give each test what cmake/ZelmarTestProperties.cmake sets:
#   - a time-out of its own, so that a test that hangs fails and ctest ends without being told a --timeout: generous
#     for the sanitizer build on two busy cores, and larger for the known long tests (ZELMAR_LONG_TESTS);
#   - a home folder of its own under <build>/TestHomes (HOME and the XDG folders), so that no test writes to the
#     user's home or settings, nor meets what another test left there.
# Tests/Suite checks that every test CTest lists has both.

set(ZELMAR_TEST_TIMEOUT 300 CACHE STRING "Time-out of each test in seconds")
set(ZELMAR_LONG_TEST_TIMEOUT 1200 CACHE STRING "Time-out of the tests ZELMAR_LONG_TESTS names, in seconds")
set(ZELMAR_TEST_HOMES ${CMAKE_BINARY_DIR}/TestHomes)
# The tests that run for minutes in the sanitizer build on two busy cores, as regular expressions of their names.
set(ZELMAR_LONG_TESTS
    "^ProviderEndToEnd"
    "^NetworkTrace\\."
    "^NetworkProvider\\."
    "^DumpProvider\\.Large"
    "^Script\\."
    "^ScriptThread\\."
    "^ScriptsWindow\\."
    "^Editor\\.DebugRun"
    "^DravikLive\\."
    "^ViewersLimit\\."
    "^LiveRun"
    "^Tray\\."
)
# The tests that run alone, as no other test may share the cores with them: a thousand clients in one process, each
# with threads of its own, whose connections a core shared with another test starves until they drop and start over.
set(ZELMAR_SERIAL_TESTS
    "^ProviderEndToEndMany\\."
)

include(ZelmarTestProperties)

# zelmar_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [ENV <VAR=value...>]
#                  [LOCK <resource>])
# Builds one GoogleTest program and registers every test in it with CTest, each run alone with its own time-out and
# home. ENV adds to each test's environment. LOCK names a CTest resource lock that every test of the program takes
# (for tests sharing a fixed port or another machine-wide resource).
function(zelmar_add_gtest name)
    cmake_parse_arguments(ARG "" "LOCK" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    list(APPEND ARG_ENV ${ZELMAR_SANITIZER_TEST_ENV})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Tests)
    # The code under test keeps the build's optimisation; a test program's own code needs little, and -O3 on
    # GoogleTest's macro-heavy test bodies costs a quarter of an optimised build's time.
    target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O1>)
    set(props "")
    if(ARG_LABELS)
        list(APPEND props LABELS "${ARG_LABELS}")
    endif()
    if(ARG_LOCK)
        list(APPEND props RESOURCE_LOCK "${ARG_LOCK}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})

    # The tests are known only once the program is built and listed them; CTest reads this script after their list
    # (the directory's include files are read in order) and gives each its properties. A program that was not built
    # leaves a test that says so, which gets them too.
    set(environment "")
    foreach(variable IN LISTS ARG_ENV)
        string(APPEND environment " [==[${variable}]==]")
    endforeach()
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(CONFIGURE OUTPUT ${script} @ONLY CONTENT [=[
set(ZELMAR_TEST_HOMES [==[@ZELMAR_TEST_HOMES@]==])
set(ZELMAR_TEST_TIMEOUT @ZELMAR_TEST_TIMEOUT@)
set(ZELMAR_LONG_TEST_TIMEOUT @ZELMAR_LONG_TEST_TIMEOUT@)
set(ZELMAR_LONG_TESTS [==[@ZELMAR_LONG_TESTS@]==])
set(ZELMAR_SERIAL_TESTS [==[@ZELMAR_SERIAL_TESTS@]==])
include([==[@PROJECT_SOURCE_DIR@/cmake/ZelmarTestProperties.cmake]==])
if(DEFINED @name@_TESTS)
    foreach(test IN LISTS @name@_TESTS)
        zelmar_test_properties("${test}"@environment@)
    endforeach()
else()
    zelmar_test_properties(@name@_NOT_BUILT@environment@)
endif()
]=])
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# zelmar_add_test(NAME <name> COMMAND <command...> [ENV <VAR=value...>] [TIMEOUT <seconds>]
#                 [PROPERTIES <property> <value>...])
# Registers a test that is not a GoogleTest program's (a script, a program whose output is checked) with the same
# time-out and home as every other. ENV adds to its environment; TIMEOUT replaces the time-out, for a test whose
# length is set by its arguments.
function(zelmar_add_test)
    cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "COMMAND;ENV;PROPERTIES" ${ARGN})
    list(APPEND ARG_ENV ${ZELMAR_SANITIZER_TEST_ENV})
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_COMMAND})
    if(ARG_PROPERTIES)
        set_tests_properties(${ARG_NAME} PROPERTIES ${ARG_PROPERTIES})
    endif()
    zelmar_test_properties(${ARG_NAME} ${ARG_ENV})
    if(ARG_TIMEOUT)
        set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    endif()
endfunction()
