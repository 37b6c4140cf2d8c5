# The headless engines of the telemetry viewer: integer predicates, the predicate search and the Lua script engine.
if(NOT TARGET DravikLib)
    return()
endif()

zelmar_add_gtest(DravikPredicateTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/PredicateTest.cpp
                 LIBS DravikLib LABELS Dravik)

# Predicate texts are typed by the user: the validation gets a libFuzzer target. Only the predicate unit is
# compiled into it (no Qt), instrumented for coverage.
if(ZELMAR_FUZZ)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        add_executable(PredicateFuzz ${CMAKE_CURRENT_LIST_DIR}/PredicateFuzz.cpp
                       ${PROJECT_SOURCE_DIR}/Sources/Plugins/Viewers/Dravik/Predicate.cpp)
        target_include_directories(PredicateFuzz PRIVATE ${PROJECT_SOURCE_DIR}/Sources/Plugins/Viewers/Dravik)
        target_compile_options(PredicateFuzz PRIVATE -fsanitize=fuzzer)
        target_link_options(PredicateFuzz PRIVATE -fsanitize=fuzzer)
        # A short bounded run keeps the target working; longer runs are started by hand.
        # New inputs go to a corpus in the build folder; the seeds in the source tree are only read.
        file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/PredicateCorpus)
        add_test(NAME PredicateFuzz.ShortRun
                 COMMAND PredicateFuzz -runs=50000 -max_len=512 -seed=1
                         ${CMAKE_CURRENT_BINARY_DIR}/PredicateCorpus ${CMAKE_CURRENT_LIST_DIR}/FuzzSeeds/Predicate)
        set_tests_properties(PredicateFuzz.ShortRun PROPERTIES LABELS Dravik TIMEOUT 300)
    else()
        message(STATUS "ZELMAR_FUZZ needs clang: the predicate fuzz target is not built")
    endif()
endif()

# The search walker runs on a thread of its own and reports through queued signals: it needs an event loop.
zelmar_add_gtest(DravikSearchTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/SearchTest.cpp
                 LIBS DravikLib TelemetryFakes ZelmarEngine ZelmarGuiTestMain LABELS Dravik
                 ENV QT_QPA_PLATFORM=offscreen)

# Counts every heap request of its program, so it stays a program of its own.
zelmar_add_gtest(DravikSearchAllocTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/SearchAllocTest.cpp
                 LIBS DravikLib TelemetryFakes LABELS Dravik)

# The Lua engine and its worker; the runaway scripts each take the engine's time budget.
zelmar_add_gtest(DravikScriptTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScriptTest.cpp
                 LIBS DravikLib TelemetryFakes K3Fakes LABELS Dravik)
