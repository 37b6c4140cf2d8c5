# Script shells: the counters tree's script nodes with a test-side scripts manager over the fake stream objects;
# their workers run real scripts on threads of their own.
if(NOT TARGET DravikLib)
    return()
endif()

zelmar_add_gtest(DravikScriptShellTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/Scripting/ScriptShellTest.cpp
                 LIBS DravikLib TelemetryFakes K3Fakes ZelmarEngine ZelmarGuiTestMain LABELS Dravik
                 ENV QT_QPA_PLATFORM=offscreen)
