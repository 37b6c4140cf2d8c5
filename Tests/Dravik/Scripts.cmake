# The script tools of the telemetry viewer: Lua highlighter, script editor, script library and help window.
zelmar_add_gtest(DravikScriptsTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HighlighterTest.cpp
    LIBS DravikLib ZelmarGuiTestMain
    LABELS Dravik)
