function K3_Telemetry_Push_Sample(t, v) end
function K3_Telemetry_Get_Report() return {} end
