# Samples through a script worker beside a bare loop of Lua calls, over one computed stream.
if(TARGET DravikLib AND TARGET TelemetryFakes)
    zelmar_add_benchmark(DravikScriptBenchmark SOURCES ${CMAKE_CURRENT_LIST_DIR}/DravikScriptBenchmark.cpp
                         LIBS DravikLib TelemetryFakes)
endif()
