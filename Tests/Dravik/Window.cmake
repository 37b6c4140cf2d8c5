# The assembled viewer window over the telemetry fakes: conversions, assembly, counters, navigation, status and
# synchronisation.
zelmar_add_gtest(DravikWindowTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ViewerWindowTest.cpp
    LIBS DravikLib TelemetryFakes K3Fakes ZelmarGuiTestMain
    LABELS Dravik)
set_target_properties(DravikWindowTest PROPERTIES AUTOMOC ON)
