# The counter dialog offscreen, over a real counters model and script library; its colour dialog and library are
# answered from a timer.
if(NOT TARGET DravikLib)
    return()
endif()

zelmar_add_gtest(DravikCounterDialogTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/Window/CounterDialogTest.cpp
                 LIBS DravikLib TelemetryFakes K3Fakes ZelmarEngine ZelmarGuiTestMain LABELS Dravik
                 ENV QT_QPA_PLATFORM=offscreen)
