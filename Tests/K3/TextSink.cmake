# Text sink: the trace decoder, the line format, the console, file and syslog back-ends and the sink itself.
zelmar_add_gtest(K3TextDecoderTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/TxtChannelTest.cpp
                 LIBS K3TraceRecords LABELS K3)
zelmar_add_gtest(K3TextLineFormatTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/TextLineFormatTest.cpp
                 LIBS K3TraceRecords LABELS K3)
zelmar_add_gtest(K3TextBackendsTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/TextBackendsTest.cpp
                 LIBS K3TraceRecords LABELS K3)
