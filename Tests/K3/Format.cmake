# Trace descriptions, argument encoding and the argument formatter.
set(K3_PRIVATE_INCLUDE ${PROJECT_SOURCE_DIR}/Sources/Libraries/K3/Sources)

zelmar_add_gtest(K3FormatTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/FormatTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/FormatBoundsTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/TraceDescTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/FormatTestSupport.cpp
    LIBS K3
    LABELS K3)
target_include_directories(K3FormatTest PRIVATE ${K3_PRIVATE_INCLUDE})

# Fuzz target of the argument formatter (fuzz build only).
zelmar_add_fuzzer(K3FormatterFuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/FormatterFuzz.cpp LIBS K3
                  INCLUDES ${K3_PRIVATE_INCLUDE} SEEDS ${CMAKE_CURRENT_LIST_DIR}/FuzzSeeds/Formatter)
