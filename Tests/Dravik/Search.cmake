# The viewer window's predicate search over the telemetry fakes: its error boxes, the history in the configuration
# node and its pop-up, the completer menu, hits centred in the graph and a cancelled walk; the Search page's
# screenshot DravikSearch.png lands in the build folder.
zelmar_add_gtest(DravikSearchWindowTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/Window/SearchWindowTest.cpp
    LIBS DravikLib TelemetryFakes ZelmarEngine ZelmarGuiTestMain
    LABELS Dravik
    ENV QT_QPA_PLATFORM=offscreen)
