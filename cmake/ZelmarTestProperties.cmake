# What every test of the tree carries, read both when the tree is configured (zelmar_add_test) and by CTest itself,
# which reads it once a GoogleTest program's tests are found (zelmar_add_gtest): so one function gives each test the
# same properties however it was registered. Both callers set, before they call it:
#   ZELMAR_TEST_HOMES          the folder under which each test gets its home folder
#   ZELMAR_TEST_TIMEOUT        every test's time-out in seconds
#   ZELMAR_LONG_TEST_TIMEOUT   the time-out of the tests ZELMAR_LONG_TESTS names (regular expressions)
#   ZELMAR_SERIAL_TESTS        the tests that run alone (regular expressions)

# zelmar_test_properties(<test> [<VAR=value>...]): sets the test's time-out and its environment: the variables given,
# then HOME and the XDG folders in a home of the test's own, so that nothing the test or a library under it writes
# there (settings, caches, stored streams) reaches the user's home or another test.
function(zelmar_test_properties test)
    set(timeout ${ZELMAR_TEST_TIMEOUT})
    # A parameterised test's name begins with its instantiation's ("Clients/ProviderEndToEndMany.<test>/1000Clients"):
    # the patterns name suites, so they are matched without it.
    string(REGEX REPLACE "^[A-Za-z0-9_]+/" "" suite_test "${test}")
    foreach(pattern IN LISTS ZELMAR_LONG_TESTS)
        if(suite_test MATCHES "${pattern}")
            set(timeout ${ZELMAR_LONG_TEST_TIMEOUT})
        endif()
    endforeach()
    # The start of the test's name and a digest of the whole: paths in the home stay short, as the font library
    # (under Qt) loses memory for settings paths past about 100 characters.
    string(REGEX REPLACE "[^A-Za-z0-9._-]" "-" folder "${test}")
    string(SUBSTRING "${folder}" 0 16 folder)
    string(MD5 digest "${test}")
    string(SUBSTRING "${digest}" 0 10 digest)
    string(APPEND folder "-${digest}")
    set(home "${ZELMAR_TEST_HOMES}/${folder}")
    file(MAKE_DIRECTORY "${home}")
    set(environment ${ARGN})
    list(APPEND environment "HOME=${home}" "XDG_CONFIG_HOME=${home}/.config" "XDG_DATA_HOME=${home}/.local/share"
                            "XDG_CACHE_HOME=${home}/.cache" "XDG_STATE_HOME=${home}/.local/state")
    set_tests_properties("${test}" PROPERTIES TIMEOUT ${timeout} ENVIRONMENT "${environment}")
    foreach(pattern IN LISTS ZELMAR_SERIAL_TESTS)
        if(suite_test MATCHES "${pattern}")
            set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE)
        endif()
    endforeach()
endfunction()
