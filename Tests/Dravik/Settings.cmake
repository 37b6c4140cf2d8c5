# The viewer's settings and sessions in a real configuration document, and the window's actions, tabs, layout,
# report export and counter dialog, over the telemetry fakes.
if(NOT TARGET DravikLib)
    return()
endif()

zelmar_add_gtest(DravikSettingsTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/Window/SettingsTest.cpp
                 LIBS DravikLib TelemetryFakes K3Fakes ZelmarEngine ZelmarGuiTestMain LABELS Dravik
                 ENV QT_QPA_PLATFORM=offscreen)

zelmar_add_gtest(DravikActionsTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/Window/ActionsTest.cpp
                 LIBS DravikLib TelemetryFakes K3Fakes ZelmarEngine ZelmarGuiTestMain LABELS Dravik
                 ENV QT_QPA_PLATFORM=offscreen)
# The built-in template supplies the default keys.
target_compile_definitions(DravikActionsTest PRIVATE
                           ZELMAR_TEMPLATE="${PROJECT_SOURCE_DIR}/Sources/Engine/Resources/Zelmar.xml")

# Stored limits and session names come from the configuration file (fuzz build only).
zelmar_add_fuzzer(SettingsTextFuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Window/SettingsTextFuzz.cpp
                  LIBS DravikLib ZelmarEngine SEEDS ${CMAKE_CURRENT_LIST_DIR}/FuzzSeeds/SettingsText)
