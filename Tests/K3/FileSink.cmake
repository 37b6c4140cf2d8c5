# Binary file sink: its pure rules, and the sink end to end through the client core.
zelmar_add_gtest(FileSinkRulesTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileSinkRulesTest.cpp
    LIBS K3
    LABELS K3)
target_include_directories(FileSinkRulesTest PRIVATE ${PROJECT_SOURCE_DIR}/Sources/Libraries/K3/Sources)

zelmar_add_gtest(FileSinkTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileSinkTest.cpp
    LIBS K3 K3FileReader
    LABELS K3)
target_include_directories(FileSinkTest PRIVATE ${PROJECT_SOURCE_DIR}/Sources/Libraries/K3/Sources)

zelmar_add_gtest(K3dReaderTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/K3dReaderTest.cpp
    LIBS K3FileReader
    LABELS K3)

zelmar_add_gtest(FileSinkTraceTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileSinkTraceTest.cpp
    LIBS K3 K3FileReader
    LABELS K3)

# The callers' per-thread rings of the file sink and the merger that numbers and orders their records, and the
# sinks' clock that every wait of a close asks.
zelmar_add_gtest(K3ThreadRingsTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ThreadRingsTest.cpp ${CMAKE_CURRENT_LIST_DIR}/SinkClockTest.cpp
    LIBS K3 K3FileReader
    LABELS K3)

# Every call answered FALSE, on every path of the sinks, is counted by Get_Info.
zelmar_add_gtest(K3RefusalCountTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/RefusalCountTest.cpp
    LIBS K3
    LABELS K3)
target_include_directories(K3RefusalCountTest PRIVATE ${PROJECT_SOURCE_DIR}/Sources/Libraries/K3/Sources)
