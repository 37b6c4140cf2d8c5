# The shared telemetry fakes and the text trace channel on their own, without the viewer.
zelmar_add_gtest(DravikFakesTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/FakesTest.cpp
    LIBS TelemetryFakes K3Fakes
    LABELS Dravik)
