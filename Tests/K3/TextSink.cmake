# Text sink: the trace decoder, the line format, the console, file and syslog back-ends and the sink itself.
zelmar_add_gtest(K3TextDecoderTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/TxtChannelTest.cpp
                 LIBS K3TraceRecords ZelmarAllocCounter LABELS K3)
zelmar_add_gtest(K3TextLineFormatTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/TextLineFormatTest.cpp
                 LIBS K3TraceRecords LABELS K3)
zelmar_add_gtest(K3TextBackendsTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/TextBackendsTest.cpp
                 LIBS K3TraceRecords LABELS K3)

# A program that logs through a client made from its own command line, for the console comparisons.
add_executable(K3TextSinkChild ${CMAKE_CURRENT_LIST_DIR}/TextSinkChild.cpp)
target_link_libraries(K3TextSinkChild PRIVATE K3 Threads::Threads)
zelmar_add_gtest(K3TextSinkTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/TextSinkTest.cpp
                 LIBS K3TraceRecords LABELS K3)
target_compile_definitions(K3TextSinkTests PRIVATE K3_TEXT_SINK_CHILD="$<TARGET_FILE:K3TextSinkChild>")
add_dependencies(K3TextSinkTests K3TextSinkChild)

zelmar_add_gtest(K3TextDecoderRandomTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/TextDecoderRandomTest.cpp
                 LIBS K3TraceRecords LABELS K3)

# Fuzz targets (fuzz build only): record bytes into the trace channel decoder, and line formats with any fields.
zelmar_add_fuzzer(K3TextDecoderFuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/TextDecoderFuzz.cpp LIBS K3TraceRecords
                  SEEDS ${CMAKE_CURRENT_LIST_DIR}/FuzzSeeds/TextDecoder)
zelmar_add_fuzzer(K3LineFormatFuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/LineFormatFuzz.cpp LIBS K3TraceRecords
                  SEEDS ${CMAKE_CURRENT_LIST_DIR}/FuzzSeeds/LineFormat DICT ${CMAKE_CURRENT_LIST_DIR}/LineFormat.dict)
# The text file back-end's reading of "/K3.Roll=", checked against the binary file sink's reader.
zelmar_add_fuzzer(K3TextRollFuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/TextRollFuzz.cpp LIBS K3
                  SEEDS ${CMAKE_CURRENT_LIST_DIR}/FuzzSeeds/TextRoll MAX_LEN 4096)
