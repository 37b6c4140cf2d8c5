# The counters tree and model: nodes, counter items, the item model with its sections and labels, checked with
# QAbstractItemModelTester, and the model under a render thread and a filling processor at once.
find_package(Qt5 COMPONENTS Test REQUIRED)
zelmar_add_gtest(DravikCountersTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/Counters/CounterTreeTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/Counters/CounterItemTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/Counters/CountersModelTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/Counters/CountersStressTest.cpp
    LIBS DravikLib TelemetryFakes ZelmarGuiTestMain Qt5::Test
    LABELS Dravik)
