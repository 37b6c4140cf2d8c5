# The graph: the render thread's queue, frames of the painter read pixel by pixel, the graph widget driven through
# QTest, the form, and the graph under a filling processor and a busy GUI at once.
find_package(Qt5 COMPONENTS Test REQUIRED)
zelmar_add_gtest(DravikGraphTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/Graph/RendererThreadTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/Graph/FrameTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/Graph/GraphWidgetTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/Window/FormTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/Graph/GraphStressTest.cpp
    LIBS DravikLib TelemetryFakes ZelmarGuiTestMain Qt5::Test
    LABELS Dravik)
