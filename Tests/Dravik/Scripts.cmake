# The script tools of the telemetry viewer: Lua highlighter, script editor, script library and help window.
zelmar_add_gtest(DravikScriptsTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/Scripting/HighlighterTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/Scripting/LibraryTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/Scripting/HelpTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/Scripting/EditorTest.cpp
    LIBS DravikLib ZelmarEngine ZelmarGuiTestMain
    LABELS Dravik)
set_target_properties(DravikScriptsTest PROPERTIES AUTOMOC ON)

# Takes the pictures of the search help page from the real window (run by hand, see its first lines); not a test.
find_package(Qt5 COMPONENTS Widgets REQUIRED)
add_executable(DravikHelpPictures ${CMAKE_CURRENT_LIST_DIR}/Scripting/HelpPictures.cpp)
target_link_libraries(DravikHelpPictures PRIVATE DravikLib TelemetryFakes ZelmarEngine Qt5::Widgets)
target_include_directories(DravikHelpPictures PRIVATE ${PROJECT_SOURCE_DIR}/Tests)

# Script files and typed samples come from the user: decoding, highlighting and sample reading get a fuzz target.
zelmar_add_fuzzer(ScriptTextFuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Scripting/ScriptTextFuzz.cpp LIBS DravikLib
                  SEEDS FuzzSeeds/ScriptText MAX_LEN 65536)
