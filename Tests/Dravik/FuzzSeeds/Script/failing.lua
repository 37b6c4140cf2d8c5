function K3_Telemetry_Push_Sample(t, v) error("at " .. t, 0) end
