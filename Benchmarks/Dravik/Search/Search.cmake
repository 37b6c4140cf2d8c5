# The predicate search walk beside the bare read loop and the same test written by hand, over one computed stream.
if(TARGET DravikLib AND TARGET TelemetryFakes)
    zelmar_add_benchmark(DravikSearchBenchmark SOURCES ${CMAKE_CURRENT_LIST_DIR}/DravikSearchBenchmark.cpp
                         LIBS DravikLib TelemetryFakes)
endif()
