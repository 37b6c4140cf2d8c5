# The graph: the render thread's queue, frames of the painter read pixel by pixel, the graph widget driven through
# QTest, the form, and the graph under a filling processor and a busy GUI at once.
find_package(Qt5 COMPONENTS Test REQUIRED)
zelmar_add_gtest(DravikGraphTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/RendererThreadTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/FrameTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/GraphWidgetTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/FormTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/GraphStressTest.cpp
    LIBS DravikLib TelemetryFakes ZelmarGuiTestMain Qt5::Test
    LABELS Dravik)
