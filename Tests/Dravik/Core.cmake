# The viewer's headless core linked directly: point store, accumulators, sample processor and the window's
# lifecycle pieces that need no plug-in boundary.
zelmar_add_gtest(DravikCoreTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/Graph/CurvesTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/Graph/CounterTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/Graph/ProcessorTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/Graph/ProcessorFixture.cpp
            ${CMAKE_CURRENT_LIST_DIR}/Window/WindowTest.cpp
    LIBS DravikLib TelemetryFakes K3Fakes ZelmarGuiTestMain
    LABELS Dravik)

# Every heap request of this program is counted per thread, so it has a program of its own.
zelmar_add_gtest(DravikAllocTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/Graph/ProcessorAllocTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/Graph/ProcessorFixture.cpp
    LIBS DravikLib TelemetryFakes K3Fakes ZelmarGuiTestMain ZelmarAllocCounter
    LABELS Dravik)
