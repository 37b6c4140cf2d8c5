# Tests of the telemetry channel.
zelmar_add_gtest(K3TelemetryTests SOURCES TelemetryTest.cpp LIBS K3Fakes LABELS K3)
zelmar_add_gtest(K3TelemetryAllocTests SOURCES TelemetryAllocTest.cpp LIBS K3 ZelmarAllocCounter LABELS K3)

# A channel of another library copy: the whole-archive module of the core's export tests.
zelmar_add_gtest(K3TelemetryCrossCopyTests SOURCES TelemetryCrossCopyTest.cpp LIBS K3Fakes ${CMAKE_DL_LIBS}
                 LABELS K3)
target_compile_definitions(K3TelemetryCrossCopyTests PRIVATE K3_EXPORT_MODULE="$<TARGET_FILE:K3ExportModule>")
add_dependencies(K3TelemetryCrossCopyTests K3ExportModule)

# The channel on the real binary file sink and network sink.
zelmar_add_gtest(K3TelemetryEndToEndTests SOURCES TelemetryEndToEndTest.cpp LIBS K3FileReader K3ServerEnd LABELS K3)
