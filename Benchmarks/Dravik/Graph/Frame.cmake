# The graph frame benchmark builds its frames with the test fixtures' model over fake stream objects.
if(TARGET DravikLib AND TARGET TelemetryFakes)
    zelmar_add_benchmark(DravikFrameBenchmark SOURCES ${CMAKE_CURRENT_LIST_DIR}/DravikFrameBenchmark.cpp
                         LIBS DravikLib TelemetryFakes)
    target_include_directories(DravikFrameBenchmark PRIVATE ${PROJECT_SOURCE_DIR}/Tests)
endif()
