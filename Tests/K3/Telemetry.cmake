# Tests of the telemetry channel.
zelmar_add_gtest(K3TelemetryTests SOURCES TelemetryTest.cpp LIBS K3Fakes LABELS K3)
zelmar_add_gtest(K3TelemetryAllocTests SOURCES TelemetryAllocTest.cpp LIBS K3 LABELS K3)
