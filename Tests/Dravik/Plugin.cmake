# The built plug-in library loaded with dlopen, as the host loads it: its exports, failed creations and the
# viewer's life seen through Tz::IViewer. This program does not link the viewer's units itself.
zelmar_add_gtest(DravikPluginTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/Window/PluginTest.cpp
    LIBS TelemetryFakes K3Fakes PropertyTree ZelmarGuiTestMain ${CMAKE_DL_LIBS}
    LABELS Dravik)
target_compile_definitions(DravikPluginTest PRIVATE DRAVIK_PLUGIN_PATH="$<TARGET_FILE:Dravik>")
add_dependencies(DravikPluginTest Dravik)
