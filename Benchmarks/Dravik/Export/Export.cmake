# CSV rows per second of the export worker beside a plain formatted-write loop of the same bytes.
if(TARGET DravikLib AND TARGET TelemetryFakes)
    zelmar_add_benchmark(DravikExportBenchmark SOURCES ${CMAKE_CURRENT_LIST_DIR}/DravikExportBenchmark.cpp
                         LIBS DravikLib TelemetryFakes)
endif()
