# The viewer window's scripting side and CSV export: report page, analysis window, editors, library, help and the
# export slots, over the telemetry fakes with real scripts, dialogs and export thread.
if(NOT TARGET DravikLib)
    return()
endif()

zelmar_add_gtest(DravikScriptsWindowTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/Window/ScriptsWindowTest.cpp
                 LIBS DravikLib TelemetryFakes K3Fakes ZelmarEngine ZelmarGuiTestMain LABELS Dravik
                 ENV QT_QPA_PLATFORM=offscreen)
