# The assembled viewer window over the telemetry fakes: conversions, assembly, counters, navigation, status and
# synchronisation.
zelmar_add_gtest(DravikWindowTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/Window/ViewerWindowTest.cpp
    LIBS DravikLib TelemetryFakes K3Fakes ZelmarGuiTestMain
    LABELS Dravik)
set_target_properties(DravikWindowTest PROPERTIES AUTOMOC ON)

# Typed times come from the user: any text gives a time or the format error (fuzz build only).
zelmar_add_fuzzer(TimeTextFuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Window/TimeTextFuzz.cpp LIBS DravikLib
                  SEEDS ${CMAKE_CURRENT_LIST_DIR}/FuzzSeeds/TimeText)
