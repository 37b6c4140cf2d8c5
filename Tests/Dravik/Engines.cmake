# The headless engines of the telemetry viewer: integer predicates, the predicate search and the Lua script engine.
if(NOT TARGET DravikLib)
    return()
endif()

zelmar_add_gtest(DravikPredicateTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/Search/PredicateTest.cpp
                 LIBS DravikLib LABELS Dravik)

# Predicate texts are typed by the user: the validation and evaluation get a libFuzzer target (fuzz build only).
zelmar_add_fuzzer(PredicateFuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Search/PredicateFuzz.cpp LIBS DravikLib
                  SEEDS ${CMAKE_CURRENT_LIST_DIR}/FuzzSeeds/Predicate DICT ${CMAKE_CURRENT_LIST_DIR}/Predicate.dict
                  MAX_LEN 4096)

# The search walker runs on a thread of its own and reports through queued signals: it needs an event loop.
zelmar_add_gtest(DravikSearchTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/Search/SearchTest.cpp
                 LIBS DravikLib TelemetryFakes ZelmarEngine ZelmarGuiTestMain LABELS Dravik
                 ENV QT_QPA_PLATFORM=offscreen)

# Counts every heap request of its program, so it stays a program of its own.
zelmar_add_gtest(DravikSearchAllocTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/Search/SearchAllocTest.cpp
                 LIBS DravikLib TelemetryFakes ZelmarAllocCounter LABELS Dravik)

# The Lua engine and its worker; the runaway scripts each take the engine's time budget.
zelmar_add_gtest(DravikScriptTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/Scripting/ScriptTest.cpp
                 LIBS DravikLib TelemetryFakes K3Fakes LABELS Dravik)

# The CSV export worker; its cancel runs it on a thread of its own.
zelmar_add_gtest(DravikExportTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/Export/ExportTest.cpp
                 LIBS DravikLib TelemetryFakes ZelmarGuiTestMain LABELS Dravik
                 ENV QT_QPA_PLATFORM=offscreen)

# Script files come from the user: any text must give a report or an error text (fuzz build only).
zelmar_add_fuzzer(ScriptFuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Scripting/ScriptFuzz.cpp LIBS DravikLib
                  SEEDS ${CMAKE_CURRENT_LIST_DIR}/FuzzSeeds/Script MAX_LEN 4096)
