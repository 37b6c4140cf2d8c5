# The trace channel against a capturing sink.
zelmar_add_gtest(K3TraceTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/TraceTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/TraceCapture.cpp
            ${CMAKE_CURRENT_LIST_DIR}/FormatTestSupport.cpp
    LIBS K3
    LABELS K3)
target_include_directories(K3TraceTest PRIVATE ${PROJECT_SOURCE_DIR}/Sources/Libraries/K3/Sources)

# Counts the heap allocations of the calling thread, so it runs as a program of its own.
zelmar_add_gtest(K3TraceAllocTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/TraceAllocTest.cpp LIBS K3 LABELS K3)

# The trace channel on a sink with rings whose stream is described anew while a thread's stop waits.
zelmar_add_gtest(K3TraceRedescribeTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/TraceRedescribeTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/TraceCapture.cpp
    LIBS K3
    LABELS K3)
target_include_directories(K3TraceRedescribeTest PRIVATE ${PROJECT_SOURCE_DIR}/Sources/Libraries/K3/Sources)
